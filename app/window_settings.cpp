/*
 * Turns the settings file and environment into the window's start state, and keeps a small memory
 * of its last choices between runs. LoadWindowSettings resolves the values, hands the records, MAC
 * source and plant links to the window_records functions, and stores the rest in one shared object
 * that the accessors read. Until a load gets that far, the accessors return defaults. The memory
 * has no cached copy: remembering an image or opening the dialog reads its file afresh.
 */
#include "app/window_settings.h"

#include <algorithm>
#include <sstream>

#include "app/window_records.h"
#include "config/settings.h"
#include "run/settings.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
#include "platform/ui/ui.h"

namespace {
WindowSettings g_settings;
}  // namespace

// Works on a copy, so the caller's `stop` never ends up in the shared settings.
loader::ResetWiring WindowWiring(std::function<bool()> stop) {
    loader::ResetWiring w = CurrentWindowSettings().wiring;
    w.stop = std::move(stop);
    return w;
}

const WindowSettings& CurrentWindowSettings() { return g_settings; }
const image::ReadOptions& WindowImageOptions() { return g_settings.image; }

// Values gather in a local and replace the shared settings only at the end, so a refused value
// leaves the earlier ones in force. A notice from the file also gives false with why, but by then
// everything has been applied.
bool LoadWindowSettings(std::string* why) {
    config::Settings file;
    if (!config::Load("", &file, why)) return false;
    // The environment wins over the file, as for the command line.
    const config::Resolved r = config::Resolve(file);
    WindowSettings w;
    const auto& port = r.get("port");
    if (!port.texts.empty()) w.port = port.texts.front();
    run::BoardSettings b;
    if (const run::Verdict v = run::ResolveBoardSettings(r, false, &b); !v.ok()) return *why = v.why, false;
    // The window keeps the baud rate it was left at unless a setting names one.
    w.baud = b.baudSet ? b.baud : 0;
    w.wiring = b.wiring;
    w.image = b.image;
    w.skipUnchanged = b.skipUnchanged;
    SetWindowDatabase(b.db, b.station);
    // A pool wins when both a pool and a series are named; with neither, the source is the default
    // one.
    SetWindowMacSource(!b.macPool.empty()     ? run::MacSource::Pool(b.macPool)
                       : !b.macSeries.empty() ? run::MacSource::Series(b.macSeries)
                                              : run::MacSource());
    SetWindowPlant(b.plant);
    if (!file.notice.empty()) *why = file.notice;
    g_settings = w;
    return file.notice.empty();
}

namespace {

constexpr size_t kRecentImages = 6;

// Empty when there is no user folder; loading then gives the defaults and saving does nothing.
std::string MemoryPath() {
    const std::string folder = platform::userConfigFolder();
    return folder.empty() ? "" : folder + "/window-memory.txt";
}

}  // namespace

WindowMemory LoadWindowMemory() {
    WindowMemory m;
    const std::string path = MemoryPath();
    std::string text, why;
    if (path.empty() || !platform::readSmallFile(path, 64 * 1024, &text, &why)) return m;
    // One "key=value" a line; anything else (a file from another version,
    // cut short) is passed over: the memory is a convenience, never a
    // reason to refuse to start.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Splits at the first '=' only, so a path may hold more of them: "image=/a=b.bin" gives
        // the value "/a=b.bin".
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        char* end = nullptr;
        if (key == "port") {
            const long n = std::strtol(value.c_str(), &end, 10);
            // The whole value must be a number: "3x" stops at the 'x' and is refused. An empty
            // value parses as 0, which the range check turns away.
            if (end && *end == '\0' && n >= 1 && n <= 256) m.port = static_cast<int>(n);
        } else if (key == "baud") {
            const long n = std::strtol(value.c_str(), &end, 10);
            if (end && *end == '\0' && n > 0) m.baud = n;
        } else if (key == "device") {
            m.device = value;
        } else if (key == "image" && !value.empty() && m.recentImages.size() < kRecentImages) {
            m.recentImages.push_back(value);
        }
    }
    return m;
}

void SaveWindowMemory(const WindowMemory& m) {
    const std::string path = MemoryPath();
    if (path.empty()) return;
    std::string text;
    if (m.port > 0) text += "port=" + std::to_string(m.port) + "\n";
    if (!m.device.empty()) text += "device=" + m.device + "\n";
    if (m.baud > 0) text += "baud=" + std::to_string(m.baud) + "\n";
    for (const auto& image : m.recentImages) text += "image=" + image + "\n";
    std::string why;
    const std::string folder = platform::folderOf(path);
    // The folder may not exist before the first save, so it is made before the file is replaced.
    if (!platform::makeDirectories(folder, &why)) return;
    platform::replaceFileDurably(path, text, &why);
}

void RememberImage(const std::string& path) {
    // A line break in the path would split its entry in the line-based file, so such a path is not
    // remembered.
    if (path.empty() || path.find_first_of("\r\n") != std::string::npos) return;
    WindowMemory m = LoadWindowMemory();
    // Removing the path first keeps it from appearing twice. A seventh image pushes out the
    // oldest, and the port, device and baud rate loaded with the list are written back unchanged.
    m.recentImages.erase(std::remove(m.recentImages.begin(), m.recentImages.end(), path), m.recentImages.end());
    m.recentImages.insert(m.recentImages.begin(), path);
    if (m.recentImages.size() > kRecentImages) m.recentImages.resize(kRecentImages);
    SaveWindowMemory(m);
}

std::string ImageDialogStart() {
    const WindowMemory m = LoadWindowMemory();
    for (const auto& image : m.recentImages)
        if (platform::fileStatus(image).regular) return image;
    // Reached only when none of the remembered images is a regular file any more.
    for (const auto& image : m.recentImages) {
        const std::string folder = platform::folderOf(image);
        if (platform::fileStatus(folder).directory) return folder;
    }
    return "";
}

bool ChooseImage(const char* title, std::string* path) {
    char chosen[MAX_PATHNAME_LEN] = "";
    if (FileSelectPopup(ImageDialogStart().c_str(), kImagePatterns, "*.bin", title, 3, 0, 0, 1, 0, chosen) <= 0)
        return false;
    *path = chosen;
    RememberImage(*path);
    return true;
}
