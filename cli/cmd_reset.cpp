#include <chrono>

#include "cli/commands.h"
#include "cli/failure_report.h"
#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/output.h"
#include "loader/diagnosis.h"
#include "loader/loader.h"
#include "platform/serial/rs232.h"
#include "platform/ui/ui.h"

namespace cli {
namespace {

// Every byte, zero bytes written as \x00 so that they are seen.
std::string showZeros(const std::string& bytes) {
    std::string s;
    for (char c : bytes) s += c == '\0' ? std::string("\\x00") : std::string(1, c);
    return s;
}

}  // namespace

int runReset(const Options& o) {
    Session s(o);
    if (!s.open()) return kExitSetup;
    const int port = s.port();
    InstallComCallback(port, 0, 0, 0, nullptr, nullptr);  // every byte read here
    const bool banner = f_DL_RESET() == 0;
    std::string got = loader::LastFailure().received;
    // What follows the banner's first part, until the target is quiet.
    using Clock = std::chrono::steady_clock;
    auto quietSince = Clock::now();
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end && Clock::now() - quietSince < std::chrono::milliseconds(300) && !interrupted()) {
        int n = GetInQLen(port);
        if (n > 0) {
            std::string more(static_cast<size_t>(n), '\0');
            int r = ComRd(port, more.data(), more.size());
            if (r > 0) got.append(more, 0, static_cast<size_t>(r));
            quietSince = Clock::now();
        }
        Delay(0.01);
    }
    if (!o.json && !o.quiet) out(showZeros(got) + (got.empty() || got.back() == '\n' ? "" : "\n"));
    if (interrupted()) return s.finish(false);
    if (banner) {
        if (o.json) jsonLine("\"event\":\"banner\",\"text\":" + jsonString(got));
        return s.finish(true, "banner received");
    }
    std::string why = got.empty() ? "no banner received: nothing came back (is the target powered, on this "
                                    "port, at this baud rate?)"
                                  : "no banner received; instead came \"" + escapeBytes(got) + "\"";
    err(why + "\n");
    if (o.json)
        jsonLine("\"event\":\"result\",\"ok\":false,\"exit\":1,\"reason\":" + jsonString(why));
    return kExitJobFailed;
}

}  // namespace cli
