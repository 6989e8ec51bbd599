/*
 * Refuses a run before any board is touched, and guards the files a run depends on against being
 * overwritten by its outputs. CheckBeforeSending() goes through the plan in order and returns the
 * first refusal: ports, image, database, address supply, log folder. The opened store is passed on
 * to the address count, so the database has to come before it. KeptFiles() builds the list that
 * OutputOverKeptFile() compares an output with, and the latter also looks at the output's own
 * contents. ProbeDevice() stands apart and does talk to a board.
 */
#include "run/checks.h"

#include <fstream>
#include <map>

#include "jobs/line.h"
#include "platform/os/files.h"
#include "platform/serial/line.h"
#include "platform/serial/port_state.h"
#include "platform/serial/rs232.h"
#include "records/store.h"
#include "run/mac_series.h"

namespace run {

// Paths beginning with "/" are made canonical first, so a link and its target collide in the map;
// other names are compared as they stand. The refusal quotes both names as the user typed them,
// then the device they share.
Verdict DuplicatePorts(const std::vector<PortName>& ports) {
    std::map<std::string, std::string> devices;  // device -> the port that named it
    for (const auto& p : ports) {
        std::string dev = p.device;
        if (dev == "sim" || dev.rfind("sim:", 0) == 0) continue;  // each its own board
        if (dev.rfind("/", 0) == 0) dev = platform::canonicalPath(dev);
        auto [it, fresh] = devices.emplace(dev, p.text);
        if (!fresh) return Verdict::Refused("port " + it->second + " and port " + p.text + " are the same device (" + dev + ")");
    }
    return Verdict::Ok();
}

Verdict ProbeDevice(const std::string& device, int port, long baud, const loader::ResetWiring& wiring) {
    if (jobs::OpenPort(port, device, baud, wiring) < 0)
        return Verdict::Refused("cannot open: " + platform::comOpenErrorDetail(port));
    // f_DL_RESET() takes no port argument, so the global nCOMPORT must be set to this port before
    // the call. A caller that relies on its old value has to set it again.
    nCOMPORT = port;
    const bool answered = f_DL_RESET() == 0;
    // Closed whether or not the board answered; only a port that failed to open returns earlier.
    CloseCom(port);
    return answered ? Verdict::Ok() : Verdict::Refused("no banner");
}

Verdict PrepareLogDir(const std::string& dir) {
    std::string why;
    if (!platform::makeDirectories(dir, &why)) return Verdict::Refused(why);
    // Checked after the folder is made, so success means that a folder really stands at this path.
    if (!platform::fileStatus(dir).directory) return Verdict::Refused("--log-dir needs a folder: " + dir);
    return Verdict::Ok();
}

Verdict CheckBeforeSending(const RunPlan& plan) {
    if (const Verdict dup = DuplicatePorts(plan.ports); !dup.ok()) return dup;
    if (!plan.image.empty()) {
        // Loaded only to learn whether it reads; the contents are dropped at the end of this
        // block.
        image::Image image;
        std::string why;
        if (!image::Load(plan.image, plan.imageOptions, &image, &why)) return Verdict::Refused(why);
    }
    const long long boards = static_cast<long long>(plan.ports.size());
    // Stays null when the plan has no database, and left() below is then given a null store.
    std::unique_ptr<records::Store> store;
    if (plan.database.kind != records::Location::Kind::None) {
        if (const records::Result r = records::Store::Open(plan.database, &store); !r.ok()) {
            Verdict v = Verdict::Of(r);
            v.why += "; --db none runs without records";
            return v;
        }
    }
    if (plan.mac && plan.mac->givesAddress()) {
        long long left = 0;
        const Verdict v = plan.mac->left(store.get(), &left);
        if (!v.ok()) return v;
        // A negative count is not compared, so the run goes on. A pool named "line" with 1 free
        // for 4 ports is refused as: the MAC address pool "line" has 1 free address, fewer than
        // the 4 ports of this run. As many addresses as ports is enough.
        if (left >= 0 && left < boards) {
            const bool pool = plan.mac->kind() == MacSource::Kind::Pool;
            const std::string what = pool ? "the MAC address pool \"" + plan.mac->name() + "\""
                                          : plan.mac->kind() == MacSource::Kind::Series ? "the series " + plan.mac->name()
                                                                                        : "one typed MAC address";
            return Verdict::Refused(what + " has " + std::to_string(left) + (pool ? " free" : "") + " address" +
                                    (left == 1 ? "" : "es") + (pool ? "" : " left") + ", fewer than the " +
                                    std::to_string(boards) + " ports of this run; nothing was sent");
        }
    }
    // Last because it can create something on disk: a run refused above leaves no new folder
    // behind.
    return plan.logDir.empty() ? Verdict::Ok() : PrepareLogDir(plan.logDir);
}

std::vector<KeptFile> KeptFiles(const records::Location& database, const std::vector<std::string>& seriesFiles,
                                const std::string& image) {
    std::vector<KeptFile> kept;
    // SQLite keeps its rollback journal, write-ahead log and shared memory in files named after
    // the database, and overwriting one can damage the data as surely as overwriting the database.
    if (database.kind == records::Location::Kind::Sqlite)
        for (const char* end : {"", "-journal", "-wal", "-shm"})
            kept.push_back({database.target + end, "the record database"});
    for (const auto& series : seriesFiles) {
        if (series.empty()) continue;
        kept.push_back({series, "a MAC address series file"});
        kept.push_back({series + ".journal", "a MAC address series' journal"});
    }
    if (!image.empty()) kept.push_back({image, "the image"});
    return kept;
}

Verdict OutputOverKeptFile(const std::string& output, const std::string& option, const std::vector<KeptFile>& kept) {
    if (output.empty()) return Verdict::Ok();
    for (const KeptFile& k : kept)
        if (platform::sameFile(output, k.path))
            return Verdict::Refused(option + " " + output + " is " + k.what + " (" + k.path +
                                    "): writing there would destroy it; name another file");
    // Whatever this run names: a record database or a series file by what
    // it holds (another line's, one named in the settings of another command).
    std::string head;
    // An output that does not exist yet leaves head empty, and both content tests below then fail.
    if (platform::fileStatus(output).regular) {
        std::ifstream f(output, std::ios::binary);
        head.resize(4096);
        f.read(&head[0], static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<size_t>(f.gcount()));
    }
    SeriesText series;
    // The length 16 keeps the zero byte that ends SQLite's header string. A series is tried only
    // when the read came back shorter than the buffer, which shows that the whole file is in head
    // and not a cut-off part of it.
    const char* what = head.compare(0, 16, std::string("SQLite format 3\0", 16)) == 0 ? "a SQLite database"
                       : !head.empty() && head.size() < 4096 && parseSeries(head, &series).ok()
                           ? "a MAC address series file"
                           : nullptr;
    if (what)
        return Verdict::Refused(option + " " + output + " is " + what + ": writing there would destroy it; name another file");
    return Verdict::Ok();
}

}  // namespace run
