// Every option of the command line, defined once: the parser is set up from
// this table, the search for the command word skips the options that take a
// value, and the argument vector of a worker is derived from it.
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "image/image.h"
#include "config/settings.h"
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
    std::string command;  // download, verify, mac, reset, term, ports, sim, image, config, version
    std::string configFile;  // --config: the settings file
    std::vector<PortSpec> ports{PortSpec{1, ""}};
    std::string portLabel;  // a worker's port as the runner's summary names it ("sim#2")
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
    std::string macPool;    // take the MAC address from this pool of the record database
    std::string db;         // the record database: a SQLite file, postgresql://..., or "none"
    std::string stationName;  // the station named in every record (default: this machine's name)
    std::string next = "auto";  // station: how the next board is noticed (auto, key)
    long boards = 0;        // station: stop after this many boards a port (0: until stopped)
    std::string serial;     // the board's own serial number, for its record
    std::vector<std::string> poolArgs;  // pool ACTION ARGS...
    std::string result, since, until;  // history filters
    long limit = 1000;      // history: the latest this many records (0: all)
    bool all = false;       // history: every record
    bool csv = false;       // history as CSV
    // history: the filters the command line gave (the settings file's
    // station and port name this station, not what to show)
    bool stationGiven = false, portGiven = false;
    bool allowAnyMac = false;
    double lockWait = 30;   // seconds to wait for a series file that another run holds
    double stallTimeout = 25;  // several ports: seconds of silence after which a worker is hung
    bool imageOnly = false;  // verify: only the image's own bytes
    int retries = 0;         // a failed bank tried again, this many more times
    bool retryCrc = false;   // ... also when its CRC differs after a whole stream
    loader::ResetWiring wiring;  // --reset-line, --reset-invert, --reset, --reset-wait
    bool termReset = false;   // term --reset-first
    bool termHoldReset = false;  // term --hold-reset: the board stays held in reset
    bool termFilter = false;  // term: escape the target's control characters
    bool probe = false;       // ports --probe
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
    // Every option's names, as typed ("-p", "--port", ...).
    std::vector<std::string> allNames() const;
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
        std::string shownDefault;  // what it is when nothing sets it, for `vesk-cli config`
        std::vector<CLI::Option*> parsed;  // its option in each (sub)command's parser
        // The long name without "--": its key in the settings file ("" for a positional).
        std::string key() const {
            const auto at = names.rfind("--");
            return at == std::string::npos ? "" : names.substr(at + 2);
        }
        bool given() const {
            for (const CLI::Option* o : parsed)
                if (o->count() > 0) return true;
            return false;
        }
    };
    const std::vector<Def>& defs() const { return defs_; }

    // Takes what the settings file sets for every option that the command
    // line does not (nor, for the port and baud rate, the environment).
    void applySettings(const config::Settings& settings);
    // Each key, its value as it stands and where it came from ("command
    // line", "VESK_BAUD", "vesk.toml line 3", "default").
    struct Effective {
        std::string key, value, source;
    };
    std::vector<Effective> effective() const;
    // A reason of finish() about a value the settings file gave, with the
    // file, line and key in front.
    std::string withSource(const std::string& why) const;

private:
    Options* o_;
    std::vector<Def> defs_;
    std::map<std::string, std::string> sources_;  // key -> where its value came from
    std::vector<std::string> portTexts_;
    std::string baudText_, idleText_, latencyText_, idleTimeoutText_, lockWaitText_, stallText_, baseText_,
        fillText_, resetLineText_, resetModeText_, resetWaitText_,
        retriesText_, boardsText_, limitText_;
    bool resetInvert_ = false;
};

}  // namespace cli
