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
// Text from outside (a file's, a port's or a station's name, what a file
// or an environment variable holds) made safe for a terminal: line breaks
// and tabs as they are, every other control character (escape sequences, the
// bell) and every byte that is not UTF-8 text as \xHH, so that it cannot act
// on the terminal.
std::string safe(const std::string& text);
// A message on standard error that may hold such text: err(safe(text)).
void say(const std::string& text);
// One event of the --json stream, a line of its own.
void jsonLine(const Json& event);

bool stdoutBroken();

}  // namespace cli
