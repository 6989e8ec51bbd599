// What is checked before anything is sent to any board of a run: ports that
// name one device twice, an image that does not read, a MAC address source with fewer addresses than the
// run has boards, a record database that does not answer, a log folder that
// cannot be made. A run that would fail every board is refused at once.
#pragma once

#include <string>
#include <vector>

#include "image/image.h"
#include "loader/loader.h"
#include "records/database.h"
#include "run/mac_source.h"
#include "run/verdict.h"

namespace run {

struct PortName {
    std::string text;    // as the user named it ("3", "/dev/ttyUSB0", "sim")
    std::string device;  // the device it leads to
};
// Refused: "port 1 and port /dev/ttyS0 are the same device (/dev/ttyS0)";
// Ok when every port is a device of its own (each simulated board is).
Verdict DuplicatePorts(const std::vector<PortName>& ports);

struct RunPlan {
    std::vector<PortName> ports;
    std::string image;               // the image every board gets ("" for none: a MAC address alone)
    image::ReadOptions imageOptions;
    const MacSource* mac = nullptr;  // null: no address
    records::Location database;
    std::string logDir;              // "" for none
};
Verdict CheckBeforeSending(const RunPlan& plan);

// A file that a run reads or keeps, and what it is to the run ("the record
// database", "the series file", "the image").
struct KeptFile {
    std::string path;
    std::string what;
};
// The files a run with these settings reads or keeps: a SQLite database and
// its journals, a series file and its journal, the image.
std::vector<KeptFile> KeptFiles(const records::Location& database, const std::vector<std::string>& seriesFiles,
                                const std::string& image);
// An output (a log, a trace, a report) that would write over one of them,
// the same file by any name or link, is refused: "--log-file v4.db is the
// record database; ...".
Verdict OutputOverKeptFile(const std::string& output, const std::string& option, const std::vector<KeptFile>& kept);

// A look for a board behind `device`, opened as port number `port` with the
// board's baud rate and wiring: a reset, the loader's banner looked for, the
// line closed again. Ok when the banner answers; refused "no banner", or
// "cannot open: " and the system's reason.
Verdict ProbeDevice(const std::string& device, int port, long baud, const loader::ResetWiring& wiring);

// Makes a log folder when it is missing; refused when it is no folder.
Verdict PrepareLogDir(const std::string& dir);

}  // namespace run
