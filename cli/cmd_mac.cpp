#include "cli/commands.h"

namespace cli {

// mac --check: whether bank 45 holds the address, nothing written.
int checkMac(const Options& o) {
    const auto mac = jobs::parseMac(o.check);
    if (!mac) return setupError(o, "--check: " + jobs::macRefusal(o.check));
    std::string why;
    run::MacSource none;
    if (!checkOutputsApart(o, {}, none, &why)) return setupError(o, why);
    JobRun run(o);
    if (!run.open()) return run.refused();
    std::optional<jobs::Mac> taken;
    int code = kExitSetup;
    if (!run.prepare(none, &taken, &code)) return code;
    const jobs::Result r = jobs::CheckBytes(run.job(), BANK_MAC, mac->data(), jobs::kMacLength);
    const std::string shown = jobs::formatMac(*mac);
    std::string differs;
    if (r.outcome == jobs::Outcome::Differs && !r.banks.empty())
        differs = "differs: the board does not hold " + shown + " (bank 45's CRC " + jobs::CrcText(r.banks[0].targetCrc) +
                  ", the address's " + jobs::CrcText(r.banks[0].imageCrc) + ")";
    return run.finish(r, "bank 45 holds " + shown, differs);
}

int runMac(const Options& o) {
    if (!o.check.empty()) return checkMac(o);
    jobs::Mac typed{};
    const bool fromSource = !o.macSeries.empty() || !o.macPool.empty();
    if (!fromSource) {
        auto parsed = jobs::parseMac(o.mac);
        if (!parsed) return setupError(o, jobs::macRefusal(o.mac));
        typed = *parsed;
        if (std::string why = jobs::unusualMac(typed); !why.empty() && !o.allowAnyMac)
            return setupError(o, why + "; --allow-any-mac writes it all the same");
    }
    std::string why;
    run::MacSource source = macSourceOf(o, fromSource ? nullptr : &typed);
    if (!checkOutputsApart(o, {}, source, &why)) return setupError(o, why);
    JobRun run(o);
    if (!run.open()) return run.refused();
    return runBoard(run, o, run::Command::Mac, source);
}

}  // namespace cli
