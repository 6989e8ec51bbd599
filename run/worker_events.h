// A worker's JSON events (docs/json-events.md) read into the port model
// that a front end draws (the command line's lines, a window, a page).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "run/port_state.h"

namespace run {

// A worker's exit status (its result event's "exit") for a board refused
// before anything was sent to it.
constexpr int kWorkerRefused = 2;
// ... and for a board stopped by its operator (Ctrl-C) while it was programmed.
constexpr int kWorkerInterrupted = 130;

// What an event changed, for a display that prints a line per change.
enum class Change {
    None,
    Step,          // a step ended (ok or failed)
    Verify,        // a bank's CRC was compared: match, target and image below
    StationState,  // the station's state or its reason changed
    BoardEnded,    // a station's board passed or failed
    Record,        // a board's record waits for the database, or no longer
    Result,        // the worker's (or a job's) result
    CodeRefused,   // the worker refused a scanned code: code and reason below
    PoolLow,       // the pool its address came from is running low
};

struct Applied {
    Change change = Change::None;
    bool ok = false;     // Step, Verify, BoardEnded: how it went
    bool notProgrammed = false;  // BoardEnded: refused before anything was sent
    bool interrupted = false;    // BoardEnded: stopped by its operator, neither passed nor failed
    std::string target, image;  // Verify: the two CRCs
    bool stationEvent = false;  // a station's state came (changed or not)
    std::string code, reason;   // CodeRefused
};

// Applies one event to the model of its port.
Applied applyEvent(PortModel& port, const nlohmann::ordered_json& e);

}  // namespace run
