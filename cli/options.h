// Every option of the command line, defined once: the parser is set up from
// this table, the search for the command word skips the options that take a
// value, and the argument vector of a worker is derived from it.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "image/image.h"
#include "loader/loader.h"

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitJobFailed = 1;
constexpr int kExitSetup = 2;
constexpr int kExitInterrupted = 130;

// The simulated target served as a network port (vesk-cli sim).
struct SimServe {
    std::string listen = "127.0.0.1:2217";
    std::string baudModel;
    double latencyMs = 0;
    double idleTimeout = 60;
    std::vector<std::string> faults;
    std::string dump;
};

// What the command line was asked, typed.
struct Options {
    std::string command;  // download, verify, mac, reset, term, ports, sim, version
    std::vector<PortSpec> ports{PortSpec{1, ""}};
    std::string portFrom;  // "--port", "VESK_PORT", or "" for the default
    long baud = 115200;
    std::string trace;
    bool json = false;
    bool quiet = false;
    std::string logFile;  // keep the message log in this file
    std::string logDir;   // several ports: a log file a port in this folder
    std::string image;    // download, verify, image
    image::ReadOptions imageOptions;  // --base, --fill
    std::string imageOut;  // image --out: the raw image written here
    std::string mac;      // mac: the address as typed
    std::string macSeries;  // take the MAC address from this series file
    bool allowAnyMac = false;
    double lockWait = 30;   // seconds to wait for a series file that another run holds
    double stallTimeout = 25;  // several ports: seconds of silence after which a worker is hung
    bool imageOnly = false;  // verify: only the image's own bytes
    loader::ResetWiring wiring;  // --reset-line, --reset-invert, --reset, --reset-wait
    bool termReset = false;   // term --reset-first
    bool termHoldReset = false;  // term --hold-reset: the board stays held in reset
    bool termFilter = false;  // term: escape the target's control characters
    double termIdle = 0.5;
    SimServe sim;
};

// The option table bound to one Options; the raw texts of the options that
// are checked after parsing (numbers, ports) are kept here until then.
class OptionTable {
public:
    explicit OptionTable(Options* o);
    // The subcommands and their options, positionals and help texts.
    void setUp(CLI::App* app);
    // Checks and converts what was parsed (numbers, the port list, the
    // environment's defaults); false with why.
    bool finish(std::string* why);
    // The options that take a value, as typed (to skip their value when
    // looking for the command word).
    std::vector<std::string> valuedNames() const;
    // Worker of a multi-port run: this run's job options for one port, as
    // arguments of this program (--json, -p PORT, and what each worker takes).
    std::vector<std::string> workerArgs(const std::string& port, const std::string& logFile) const;
    // The names of the commands, for the suggestion of a misspelt one.
    static const std::vector<std::string>& commands();

    // One option (or positional argument) and where it is taken.
    struct Def {
        std::string names;                  // "-p,--port", or "IMAGE" for a positional
        std::string help;
        std::vector<std::string> commands;  // "" is the main command line
        std::string* text = nullptr;        // an option with one value
        std::vector<std::string>* list = nullptr;  // an option that may repeat
        bool* flag = nullptr;               // an option without value
        bool required = false;
        bool toWorker = false;  // a worker of a multi-port run gets it as it was given
    };
    const std::vector<Def>& defs() const { return defs_; }

private:
    Options* o_;
    std::vector<Def> defs_;
    std::vector<std::string> portTexts_;
    std::string baudText_, idleText_, latencyText_, idleTimeoutText_, lockWaitText_, stallText_, baseText_,
        fillText_, resetLineText_, resetModeText_, resetWaitText_;
    bool resetInvert_ = false;
};

}  // namespace cli
