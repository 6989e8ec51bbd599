// The subcommands of vesk-cli, one file each.
#pragma once

#include <string>
#include <vector>

#include "cli/session.h"

namespace cli {

int runDownload(const Options& o, const std::string& image);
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
