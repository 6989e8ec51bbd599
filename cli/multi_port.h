// Many boards at once: one worker process per port, each running the
// single-port job with --json, so that the core stays single-threaded and a
// fault, a hang or a vanished device on one port never stops or slows the
// others. The runner shows every port's progress and a summary at the end.
// A worker that shows no sign of progress for longer than any step can take
// is stopped and reported as hung; a second Ctrl-C stops every worker at once.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"

namespace cli {

int runMany(const Options& o, const OptionTable& table);

// What would fail every worker, found before any starts: ports that name
// one device twice, an image that does not read, a MAC series or pool with
// fewer addresses than the run has ports, a log folder that cannot be made.
// False with why.
bool checkBeforeWorkers(const Options& o, std::string* why);

// The usage error for ports that name the same device twice ("" when none).
std::string duplicatePorts(const std::vector<PortSpec>& ports);

}  // namespace cli
