// The record database's own commands: MAC address pools and the history of
// the boards.
#include <cctype>
#include <cstdio>

#include "cli/commands.h"
#include "cli/mac_series.h"
#include "cli/output.h"
#include "jobs/failure_text.h"
#include "records/store.h"

namespace cli {
namespace {

std::unique_ptr<records::Store> openStore(const Options& o, std::string* why) {
    const std::string where = o.db.empty() ? records::Store::DefaultPath() : o.db;
    if (where == "none") {
        *why = noDatabase(o, "this command");
        return nullptr;
    }
    return records::Store::Open(where, why);
}

std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

std::string cell(std::string s, size_t width) {
    if (s.size() > width) s = s.substr(0, width - 1) + "~";
    s.resize(width, ' ');
    return s;
}

}  // namespace

int runPool(const Options& o) {
    std::string why;
    const std::vector<std::string>& a = o.poolArgs;
    const std::string action = a.empty() ? "" : a[0];
    const size_t words = action == "add" ? 4 : action == "import" ? 3 : action == "list" ? 1 : 0;
    if (words == 0 || a.size() != words)
        return setupError(o, "pool takes add NAME FIRST LAST, list, or import NAME SERIES-FILE");
    auto store = openStore(o, &why);
    if (!store) return setupError(o, why);
    if (action == "add") {
        if (!store->addPool(a[1], a[2], a[3], o.allowAnyMac, &why)) return setupError(o, why);
        if (o.json) jsonLine({{"event", "result"}, {"ok", true}, {"exit", kExitOk}, {"done", "pool " + a[1] + " added"}});
        else if (!o.quiet) out("pool " + a[1] + ": " + a[2] + " to " + a[3] + " in " + store->database().name() + "\n");
        return kExitOk;
    }
    if (action == "import") {
        MacSeries series(a[2]);
        std::string first, last;
        std::vector<std::string> given;
        // The pool checked first: a pool that cannot be made leaves the series
        // as it was. The rest is then taken under the series' lock (a run may
        // have taken an address meanwhile: the range only shrinks).
        long long left = 0;
        if (!series.remaining(&left, &why, &first, &last)) return setupError(o, why);
        if (left == 0) return setupError(o, "the series " + a[2] + " is used up: nothing is left to move");
        if (!store->addPool(a[1], first, last, o.allowAnyMac, &why, true))
            return setupError(o, why + " (the series file is left as it was)");
        if (!series.retire(a[1], &first, &last, &given, &why)) return setupError(o, why);
        if (!store->addPool(a[1], first, last, o.allowAnyMac, &why))
            return setupError(o, why + " (the series file is used up now: its rest, " + first + " to " + last +
                                     ", is in its journal)");
        long spent = 0;
        for (const auto& mac : given) {
            if (!store->spend(a[1], mac, "given-by-series", &why)) return setupError(o, why);
            ++spent;
        }
        if (o.json) jsonLine({{"event", "result"}, {"ok", true}, {"exit", kExitOk}, {"done", "pool " + a[1] + " imported"}});
        else if (!o.quiet)
            out("pool " + a[1] + ": " + first + " to " + last + " from " + a[2] + " (" + std::to_string(spent) +
                " addresses its journal lists are spent); the series file is used up\n");
        return kExitOk;
    }
    std::vector<records::PoolInfo> pools;
    if (!store->listPools(&pools, &why)) return setupError(o, why);
    if (o.json) {
        Json list = Json::array();
        for (const auto& p : pools)
            list.push_back({{"name", p.name}, {"first", p.first}, {"last", p.last}, {"used", p.used},
                            {"spent", p.spent}, {"free", p.free}});
        jsonLine({{"event", "pools"}, {"pools", list}});
        jsonLine({{"event", "result"}, {"ok", true}, {"exit", kExitOk}});
        return kExitOk;
    }
    std::string t = cell("pool", 16) + cell("first", 19) + cell("last", 19) + cell("used", 8) + cell("spent", 8) + "free\n";
    for (const auto& p : pools)
        t += cell(p.name, 16) + cell(p.first, 19) + cell(p.last, 19) + cell(std::to_string(p.used), 8) +
             cell(std::to_string(p.spent), 8) + std::to_string(p.free) + "\n";
    if (pools.empty()) t += "(no pools: vesk-cli pool add NAME FIRST LAST)\n";
    out(t);
    return kExitOk;
}

// "2026-12-15", "2026-12-15T08", "2026-12-15T08:00", "2026-12-15T08:00:00":
// the start of a record's time, compared as text.
bool timePrefix(const std::string& t) {
    static const std::string shape = "0000-00-00T00:00:00";
    if (t.size() < 10 || t.size() > shape.size() || t.size() == 11 || t.size() == 14 || t.size() == 17) return false;
    for (size_t i = 0; i < t.size(); ++i)
        if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
    return true;
}

int runHistory(const Options& o) {
    std::string why;
    if (!o.since.empty() && !timePrefix(o.since))
        return setupError(o, "--since takes a UTC time such as 2026-12-15 or 2026-12-15T08:00, not \"" + o.since + "\"");
    auto store = openStore(o, &why);
    if (!store) return setupError(o, why);
    records::Query q;
    q.mac = o.mac;
    q.port = o.portFrom == "--port" ? o.ports.front().text() : "";
    q.station = o.stationName;
    q.result = o.result;
    q.since = o.since;
    std::vector<records::Board> boards;
    if (!store->history(q, &boards, &why)) return setupError(o, why);
    if (o.json) {
        for (const auto& b : boards)
            jsonLine({{"event", "board"},        {"id", b.id},
                      {"started", b.started},    {"ended", b.ended},
                      {"station", b.station},    {"port", b.port},
                      {"device", b.device},      {"usb_serial", b.usbSerial},
                      {"command", b.command},    {"image", b.imageName},
                      {"image_format", b.imageFormat}, {"image_size", b.imageSize},
                      {"image_sha256", b.imageSha256}, {"bank_crcs", b.bankCrcs},
                      {"mac", b.mac},            {"pool", b.pool},
                      {"result", b.result},      {"failed_step", b.failedStep},
                      {"sent", b.sent},          {"received", b.received},
                      {"expected", b.expected},  {"hint", b.hint},
                      {"duration_ms", b.durationMs}, {"tool_version", b.toolVersion}});
        jsonLine({{"event", "result"}, {"ok", true}, {"exit", kExitOk}, {"records", boards.size()}});
        return kExitOk;
    }
    if (o.csv) {
        std::string t = "id,started,ended,station,port,device,usb_serial,command,image,image_format,image_size,"
                        "image_sha256,bank_crcs,mac,pool,result,failed_step,sent,received,expected,hint,duration_ms,"
                        "tool_version\n";
        for (const auto& b : boards) {
            const std::vector<std::string> f = {std::to_string(b.id), b.started, b.ended, b.station, b.port, b.device,
                                                b.usbSerial, b.command, b.imageName, b.imageFormat,
                                                b.imageSize < 0 ? "" : std::to_string(b.imageSize), b.imageSha256,
                                                b.bankCrcs, b.mac, b.pool, b.result, b.failedStep,
                                                jobs::escapeBytes(b.sent, b.sent.size() + 1), jobs::escapeBytes(b.received, b.received.size() + 1), b.expected,
                                                b.hint, std::to_string(b.durationMs), b.toolVersion};
            for (size_t i = 0; i < f.size(); ++i) t += (i ? "," : "") + csvField(f[i]);
            t += "\n";
        }
        out(t);
        return kExitOk;
    }
    std::string t = cell("started", 25) + cell("station", 12) + cell("port", 14) + cell("command", 9) +
                    cell("MAC", 19) + cell("result", 12) + cell("image", 24) + "failing step\n";
    for (const auto& b : boards)
        t += cell(b.started, 25) + cell(b.station, 12) + cell(b.port, 14) + cell(b.command, 9) + cell(b.mac, 19) +
             cell(b.result, 12) + cell(b.imageName.empty() ? "" : b.imageName + " " + b.imageSha256.substr(0, 8), 24) +
             b.failedStep + "\n";
    if (boards.empty()) t += "(no records)\n";
    out(t);
    return kExitOk;
}

}  // namespace cli
