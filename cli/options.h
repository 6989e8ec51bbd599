// Every option of the command line, defined once: the parser is set up from
// this table, the search for the command word skips the options that take a
// value, and the argument vector of a worker is derived from it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "image/image.h"
#include "jobs/line.h"
#include "config/settings.h"
#include "loader/loader.h"
#include "run/plant.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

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

// A released job as a station runs it: read from the record database and
// checked (not retired, its image the one released).
struct ReleasedJob {
    std::string name, revision, part;
    std::string imageName, image;  // the image file's name and bytes
    std::string serialPattern;     // "" for any
    long long cycleLimit = 0;      // boards that may pass under it (0: no limit)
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
    std::vector<std::string> actionArgs;  // pool ACTION ARGS..., job ACTION FILE
    std::string result, since, until;  // history filters
    std::string trailHead;             // records verify --head: the trail's head as noted, "SEQ:HASH"
    long poolLow = 20;      // report, station: a pool with this many free addresses or fewer is running low
    long limit = 1000;      // history: the latest this many records (0: all)
    bool all = false;       // history: every record
    bool csv = false;       // history, report as CSV
    bool scans = false;     // history: the refused and lost scans
    std::string reportImage, reportPool;  // report filters: an image (name or SHA-256), a pool
    std::string job;        // station: the released job to run; history, report: only its boards
    std::string part;       // history, report: only the boards of this part number
    ReleasedJob released;   // station --job: the job as released (name empty otherwise)
    std::string html;       // report: the HTML page's file
    bool against = false;   // report: beside the period before
    std::vector<std::string> shifts;  // report: the shifts, "06:00-14:00" or "early=06:00-14:00"
    std::string listenAddress;      // station: where its status page listens ("" for nowhere)
    unsigned short listenPort = 0;
    std::string table;      // report --csv: only this table
    run::PlantLinks plant;  // unit reports, the MES's --ask and --tell
    // history: the filters the command line gave (the settings file's
    // station and port name this station, not what to show)
    bool stationGiven = false, portGiven = false;
    bool allowAnyMac = false;
    bool finishBoards = false;  // station: the first stop request lets the boards in progress finish
    bool reprogram = false;  // station: a serial that passed before is programmed again
    bool reuseMac = false;   // a typed address on another board's record is written all the same
    double lockWait = 30;   // seconds to wait for a series file that another run holds
    double stallTimeout = 25;  // several ports: seconds of silence after which a worker is hung
    bool imageOnly = false;  // verify: only the image's own bytes
    bool verifyWhere = false;  // verify --where: the first differing byte of each bank that differs
    bool skipUnchanged = false;  // download, mac: a bank that holds it already is not written
    int retries = 0;         // a failed bank tried again, this many more times
    bool retryCrc = false;   // ... also when its CRC differs after a whole stream
    loader::ResetWiring wiring;  // --reset-line, --reset-invert, --reset, --reset-wait, --reply-wait
    bool termReset = false;   // term --reset-first
    bool termHoldReset = false;  // term --hold-reset: the board stays held in reset
    bool termFilter = false;  // term: escape the target's control characters
    bool termTimestamp = false;  // the time of day before each received line (term) or log line (a job)
    bool logAppend = false;      // add to the log file instead of replacing it
    bool termEcho = false;       // term: show what is typed
    std::string termImap, termOmap;  // term: line end mappings
    jobs::LineFormat termFormat;     // term: --databits, --parity, --stopbits, --flow
    bool termHex = false;            // term: what arrives as a hex view
    bool termLineEdit = false;       // term: a line edited here, sent on Enter
    std::string termSend;            // term: a file sent as if typed
    bool verbose = false;     // what each step sends and receives
    bool noRun = false;       // download: no run command after the last bank
    std::string check;        // mac --check: the address to look for
    unsigned char eraseBank = 0;  // erase: the bank
    bool probe = false;       // ports --probe
    double termIdle = 0.5;
    SimServe sim;
};

// The command line's options, made from the one table of settings
// (config/keys.h): the parser is set up from it, the search for the command
// word skips the options that take a value, and the argument vector of a
// worker is derived from it. What the command line gives, the environment
// and the settings file are resolved together, checked by each key's type
// and range, into the Options.
class OptionTable {
public:
    explicit OptionTable(Options* o);
    // The subcommands and their options, positionals and help texts.
    void setUp(CLI::App* app);
    // Resolves what was parsed with the environment and the settings file,
    // checks every value and fills the Options; false with why (naming
    // where the value came from).
    bool finish(const config::Settings& settings, std::string* why);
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
    // "usage: vesk-cli download [-p PORT] ... IMAGE".
    static std::string usageLine(const std::string& command);
    // The commands, a line each: what a bare vesk-cli (or /?) shows.
    static std::string shortHelp();
    // The settings in effect, once finish() has run.
    const config::Resolved& resolved() const { return resolved_; }
    // What the command line gave for a key ("" when it did not): the
    // settings file to read is known before the rest.
    std::string given(const std::string& key) const;

private:
    // What the parser fills for one key: a text, several, or a flag.
    struct Slot {
        const config::Key* key = nullptr;
        std::string text;
        std::vector<std::string> list;
        bool flag = false;
        std::vector<CLI::Option*> parsed;  // its option in each (sub)command's parser
        bool given() const;
    };
    Options* o_;
    std::string bankText_;  // erase BANK
    std::vector<Slot> slots_;
    config::Resolved resolved_;
};

}  // namespace cli
