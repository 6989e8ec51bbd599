// vesk-cli job check FILE: what a job file would have a station do, and
// whether its image is the one it was packed with.
#include <string>

#include "cli/commands.h"
#include "cli/output.h"
#include "config/job_file.h"
#include "image/image.h"
#include "jobs/job.h"
#include "platform/digest/sha256.h"
#include "platform/os/files.h"

namespace cli {
namespace {

// A setting of the job, as it shows: "mac-pool line-a (line 7)".
std::string settingText(const config::JobFile& job, const std::string& key) {
    const config::Value* v = job.settings.find(key);
    if (!v) return "";
    std::string text = key;
    if (v->texts.empty()) text += v->flag ? "" : " false";
    for (const std::string& t : v->texts) text += " " + t;
    return text + " (line " + std::to_string(v->line) + ")";
}

int check(const Options& o, const std::string& path) {
    std::string why;
    config::JobFile job;
    if (!config::ReadJob(path, &job, &why)) return setupError(o, why);

    // The image as the job reads it: its base and fill, if it says them.
    image::ReadOptions read;
    if (const config::Value* base = job.settings.find("base")) {
        read.base = config::AddressOf(base->texts.front());
        read.baseGiven = true;
    }
    if (const config::Value* fill = job.settings.find("fill"))
        read.fill = static_cast<unsigned char>(config::AddressOf(fill->texts.front()));
    std::string file;
    if (!platform::readSmallFile(job.imagePath, static_cast<size_t>(image::kMaxElfFile), &file, &why))
        return setupError(o, "the job's image: " + why);
    const std::string sha = platform::Sha256(file);
    if (sha != job.sha256)
        return setupError(o, "the job's image " + job.imagePath + " has SHA-256 " + sha + ", the job says " +
                                 job.sha256 + ": the file changed since the job was packed");
    image::Image img;
    if (!image::Parse(job.imagePath, file, read, &img, &why)) return setupError(o, why);

    std::string text = "job " + job.name + " revision " + job.revision + ", part " + job.part + " (" + path + ")\n";
    text += "  image " + image::Describe(img) + "\n";
    text += "  the image file's SHA-256 is the one the job was packed with\n";
    std::string banks;
    for (const auto& b : jobs::SplitImage(img.size()))
        banks += std::string(banks.empty() ? "" : " and ") + image::Hex(b.bank, 2).substr(2);
    const config::Value* pool = job.settings.find("mac-pool");
    text += "  each board: banks " + banks + " erased, written and checked" +
            (pool ? ", a MAC address from pool " + pool->texts.front() : std::string()) + "\n";
    text += job.serialPattern.empty() ? "  serial numbers: any\n"
                                      : "  serial numbers must match " + job.serialPattern + "\n";
    if (job.cycleLimit > 0) text += "  at most " + std::to_string(job.cycleLimit) + " boards\n";
    for (const std::string& key : config::JobSettingKeys())
        if (const std::string s = settingText(job, key); !s.empty()) text += "  setting " + s + "\n";
    if (!o.quiet) out(text);
    return kExitOk;
}

}  // namespace

int runJob(const Options& o) {
    const std::vector<std::string>& a = o.actionArgs;
    if (a.size() == 2 && a[0] == "check") return check(o, a[1]);
    return setupError(o, "job takes check FILE");
}

}  // namespace cli
