// Many boards at once: one worker process per port, each running the
// single-port job with --json, so that the core stays single-threaded and a
// fault, a hang or a vanished device on one port never stops or slows the
// others. The runner shows every port's progress and a summary at the end.
#pragma once

#include <string>
#include <vector>

#include "cli/session.h"

namespace cli {

// `command` is download, mac or verify; `jobArgs` are its own arguments
// (the image, the address, --series FILE ...), passed to every worker.
int runMany(const Options& o, const std::string& command, const std::vector<std::string>& jobArgs,
            const std::string& logDir);

// The usage error for ports that name the same device twice ("" when none).
std::string duplicatePorts(const std::vector<PortSpec>& ports);

}  // namespace cli
