#include "cli/commands.h"

namespace cli {

int runMac(const Options& o) {
    jobs::Mac typed{};
    const bool fromSource = !o.macSeries.empty() || !o.macPool.empty();
    if (!fromSource) {
        auto parsed = jobs::parseMac(o.mac);
        if (!parsed)
            return setupError(o, "\"" + o.mac + "\" is not a MAC address (expected six hex bytes like "
                                 "02:00:5E:10:00:01)");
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
