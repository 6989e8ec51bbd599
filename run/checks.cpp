#include "run/checks.h"

#include <map>

#include "platform/os/files.h"
#include "records/store.h"

namespace run {

std::string DuplicatePorts(const std::vector<PortName>& ports) {
    std::map<std::string, std::string> devices;  // device -> the port that named it
    for (const auto& p : ports) {
        std::string dev = p.device;
        if (dev == "sim" || dev.rfind("sim:", 0) == 0) continue;  // each its own board
        if (dev.rfind("/", 0) == 0) dev = platform::canonicalPath(dev);
        auto [it, fresh] = devices.emplace(dev, p.text);
        if (!fresh) return "port " + it->second + " and port " + p.text + " are the same device (" + dev + ")";
    }
    return "";
}

Verdict PrepareLogDir(const std::string& dir) {
    std::string why;
    if (!platform::fileStatus(dir).exists && !platform::makeDirectory(dir, &why)) return Verdict::Refused(why);
    if (!platform::fileStatus(dir).directory) return Verdict::Refused("--log-dir needs a folder: " + dir);
    return Verdict::Ok();
}

Verdict CheckBeforeSending(const RunPlan& plan) {
    if (std::string dup = DuplicatePorts(plan.ports); !dup.empty()) return Verdict::Refused(dup);
    const long long boards = static_cast<long long>(plan.ports.size());
    std::unique_ptr<records::Store> store;
    if (plan.database.kind != records::Location::Kind::None) {
        std::string why;
        bool unavailable = false;
        store = records::Store::Open(plan.database, &why, &unavailable);
        if (!store)
            return unavailable ? Verdict::Unavailable(why + "; --db none runs without records")
                               : Verdict::Refused(why + "; --db none runs without records");
    }
    if (plan.mac && plan.mac->givesAddress()) {
        long long left = 0;
        const Verdict v = plan.mac->left(store.get(), &left);
        if (!v.ok()) return v;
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
    return plan.logDir.empty() ? Verdict::Ok() : PrepareLogDir(plan.logDir);
}

}  // namespace run
