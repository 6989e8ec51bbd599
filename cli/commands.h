// The subcommands of vesk-cli, one file each.
#pragma once

#include <string>
#include <vector>

#include "cli/mac_address.h"
#include "cli/session.h"

namespace cli {

int runDownload(const Options& o, const std::string& image);

// The MAC write inside a session (the address shown, the fields set, the job
// run); true when it was written and verified.
bool writeMac(Session& s, const Options& o, const Mac& mac);
// The next address of o.macSeries for this board; false with the exit code.
bool takeSeriesMac(Session& s, const Options& o, Mac* mac, int* exitCode);
// The board's line in the series journal.
void journalResult(Session& s, const Options& o, const Mac& mac, int code);
int runMac(const Options& o, const std::string& mac);
int runVerify(const Options& o, const std::string& image);
int runReset(const Options& o);
int runTerm(const Options& o);
int runPorts();

struct SimServe {
    std::string listen = "127.0.0.1:2217";
    std::string baudModel;
    double latencyMs = 0;
    double idleTimeout = 60;
    std::vector<std::string> faults;
    std::string dump;
};
int runSim(const SimServe& o);

}  // namespace cli
