// A worker's JSON events (docs/json-events.md) read into the port model
// that the runner draws.
#pragma once

#include <string>

#include "cli/json.h"
#include "run/port_state.h"

namespace cli {

// What an event changed, for a display that prints a line per change.
enum class Change {
    None,
    Step,          // a step ended (ok or failed)
    Verify,        // a bank's CRC was compared: match, target and image below
    StationState,  // the station's state or its reason changed
    BoardEnded,    // a station's board passed or failed
    Record,        // a board's record waits for the database, or no longer
    Result,        // the worker's (or a job's) result
};

struct Applied {
    Change change = Change::None;
    bool ok = false;     // Step, Verify, BoardEnded: how it went
    bool notProgrammed = false;  // BoardEnded: refused before anything was sent
    std::string target, image;  // Verify: the two CRCs
};

// Applies one event to the model of its port.
Applied applyEvent(run::PortModel& port, const Json& e);

}  // namespace cli
