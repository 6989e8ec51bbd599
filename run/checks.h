// What is checked before anything is sent to any board of a run: ports that
// name one device twice, a MAC address source with fewer addresses than the
// run has boards, a record database that does not answer, a log folder that
// cannot be made. A run that would fail every board is refused at once.
#pragma once

#include <string>
#include <vector>

#include "records/database.h"
#include "run/mac_source.h"
#include "run/verdict.h"

namespace run {

struct PortName {
    std::string text;    // as the user named it ("3", "/dev/ttyUSB0", "sim")
    std::string device;  // the device it leads to
};
// "port 1 and port /dev/ttyS0 are the same device (/dev/ttyS0)"; "" when
// every port is a device of its own (each simulated board is).
std::string DuplicatePorts(const std::vector<PortName>& ports);

struct RunPlan {
    std::vector<PortName> ports;
    const MacSource* mac = nullptr;  // null: no address
    records::Location database;
    std::string logDir;              // "" for none
};
Verdict CheckBeforeSending(const RunPlan& plan);

// Makes a log folder when it is missing; refused when it is no folder.
Verdict PrepareLogDir(const std::string& dir);

}  // namespace run
