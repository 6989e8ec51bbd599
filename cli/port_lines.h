// How the runner shows its ports: a line a port redrawn on a terminal, a
// line for each change in a pipe, and the table at the end.
#pragma once

#include <string>
#include <vector>

#include "run/port_state.h"
#include "run/worker_events.h"

namespace cli {

// One port's line on the terminal, at most `width` columns (0: no limit).
// A station's line keeps its counts and the last board's PASS or FAIL with
// its step first, so that a narrow terminal cuts what it is doing now, not
// how the boards went; `colour` marks FAIL in red.
std::string portLine(const run::PortModel& p, size_t labelWidth, double seconds, int width, bool colour);

// The line a change prints in a pipe ("[sim#2] bank 40: erase ok"); ""
// when the change prints none.
std::string changeLine(const run::PortModel& p, const run::Applied& a);

// The table at the end of a run of jobs, and of a station (with totals,
// the yield and the failures by step).
std::string jobSummary(const std::vector<run::PortModel>& ports, const std::vector<double>& seconds,
                       size_t labelWidth, bool leadingBlank);
std::string stationSummary(const std::vector<run::PortModel>& ports, size_t labelWidth, bool leadingBlank,
                           const std::string& howEnded);

// "interrupted", "HUNG", ...: a worker's end in a word.
std::string endWord(const run::PortModel& p);

}  // namespace cli
