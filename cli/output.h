// Standard output and standard error of the command line. A reader that goes
// away (a closed pipe, `| head`) never stops a job: writes to that stream
// stop and the job goes on to its end and its own exit status.
#pragma once

#include <string>

#include "cli/json.h"

namespace cli {

// Broken pipes become write errors instead of a fatal signal.
void ignoreBrokenPipes();

// Writes to standard output (or error) and flushes; nothing once it failed.
void out(const std::string& text);
void err(const std::string& text);
// One event of the --json stream, a line of its own.
void jsonLine(const Json& event);

bool stdoutBroken();

}  // namespace cli
