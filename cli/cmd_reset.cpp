/*
 * Reads the target's banner through one JobRun, shows what came back with its control characters
 * escaped, and ends the run with success or a reason.
 */
#include "cli/commands.h"
#include "jobs/failure_text.h"

namespace cli {

int runReset(const Options& o) {
    JobRun run(o);
    if (!run.open()) return run.refused();
    std::string got;
    const jobs::Result r = jobs::ReadBanner(run.job(), &got);
    run.view().note(jobs::escapeForScreen(got) + (got.empty() || got.back() == '\n' ? "" : "\n"));
    if (r.ok()) {
        run.view().event({{"event", "banner"}, {"text", got}});
        return run.finish(r, "banner received");
    }
    // Only a plain failure gets the banner explanation; other outcomes finish without one.
    if (r.outcome != jobs::Outcome::Failed) return run.finish(r, "");
    return run.finish(r, "", got.empty() ? "no banner received: nothing came back (is the target powered, on this "
                                           "port, at this baud rate?)"
                                         : "no banner received; instead came \"" + jobs::escapeBytes(got) + "\"");
}

}  // namespace cli
