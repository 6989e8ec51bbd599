// Many boards at once: one worker process per port, each running the
// single-port job with --json, so that the core stays single-threaded and a
// fault, a hang or a vanished device on one port never stops or slows the
// others. The runner shows every port's progress and a summary at the end.
// A worker that shows no sign of progress for longer than any step can take
// is stopped and reported as hung; a second Ctrl-C stops every worker at once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"
#include "run/verdict.h"

namespace cli {

// Runs a worker for each port, each with `env` (and its own label and the
// record database) in its environment.
int runMany(const Options& o, const OptionTable& table, std::vector<std::pair<std::string, std::string>> env = {});

// What would fail every worker, found before any starts: ports that name
// one device twice, an image that does not read, a MAC series or pool with
// fewer addresses than the run has ports, a record database that does not
// answer, a log folder that cannot be made.
run::Verdict checkBeforeWorkers(const Options& o);

}  // namespace cli
