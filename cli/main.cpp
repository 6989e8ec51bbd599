// vesk-cli: the programming jobs and the terminal without a window, for
// scripts, CI and the production line. This file parses the command line and
// hands each command to its own file; the jobs are the same job core that
// the window calls.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/multi_port.h"
#include "config/suggest.h"
#include "cli/options.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "records/store.h"
#include "platform/clock/clock.h"
#include "platform/os/system.h"
#include "platform/serial/line.h"
#include "sim/sim_target.h"

namespace {

// The first word that is not an option must name a command, and every
// long option must be one of ours. Returns an error text for an unknown one
// (with the closest match), "" otherwise; *command is the command word's
// place in argv (0 when there is none).
std::string checkCommand(int argc, char** argv, const cli::OptionTable& table, int* command) {
    const auto& commands = cli::OptionTable::commands();
    const std::vector<std::string> valued = table.valuedNames(), known = table.allNames();
    *command = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") return "";
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            const std::string name = a.substr(0, a.find('='));
            if (std::find(known.begin(), known.end(), name) == known.end()) {
                const std::string best = config::Closest(name, known);
                return "unknown option " + name + (best.empty() ? "" : " (did you mean " + best + "?)") +
                       "; see vesk-cli --help";
            }
        }
        // A short option: known ones only ("-B" is no "-b").
        if (a.size() == 2 && a[0] == '-' && a[1] != '-' && !std::isdigit(static_cast<unsigned char>(a[1])) &&
            std::find(known.begin(), known.end(), a) == known.end()) {
            std::string best;
            for (const auto& k : known)
                if (k.size() == 2 && std::tolower(static_cast<unsigned char>(k[1])) == std::tolower(static_cast<unsigned char>(a[1])))
                    best = k;
            return "unknown option " + a + (best.empty() ? "" : " (did you mean " + best + "?)") + "; see vesk-cli --help";
        }
        if (a.size() > 1 && a[0] == '-') {
            if (a.find('=') == std::string::npos && std::find(valued.begin(), valued.end(), a) != valued.end()) ++i;
            continue;
        }
        if (*command) continue;  // a positional argument of the command
        *command = i;
        if (std::find(commands.begin(), commands.end(), a) != commands.end()) continue;
        const std::string best = config::Closest(a, commands);
        return "unknown command \"" + a + "\"" + (best.empty() ? "" : " (did you mean " + best + "?)") +
               "; see vesk-cli --help";
    }
    return "";
}

// A usage error found before the options are parsed: said on standard
// error with the command's usage line, and as the JSON result when --json
// is among the arguments.
int usage(int argc, char** argv, const std::string& why, const std::string& command = "") {
    cli::Options o;
    for (int i = 1; i < argc; ++i) o.json = o.json || std::string(argv[i]) == "--json";
    const int code = cli::setupError(o, why);
    if (!o.json) cli::err(cli::OptionTable::usageLine(command) + "\n");
    return code;
}

// What the parser found wrong, in the tool's own words.
std::string parseError(const CLI::ParseError& e, const std::string& command) {
    std::string what = e.what();
    for (const std::string unexpected : {"The following arguments were not expected: ",
                                          "The following argument was not expected: "}) {
        if (what.rfind(unexpected, 0) != 0) continue;
        const std::string words = what.substr(unexpected.size());
        // A port given as a word ("term /dev/ttyUSB0"): the option it needs.
        const std::string word = words.substr(0, words.find(' '));
        if (!command.empty() && (platform::isOsDeviceName(word) || word == "sim" || word.rfind("sim:", 0) == 0 ||
                                 word.rfind("rfc2217://", 0) == 0))
            return command + " does not take " + words + " (a port is given with -p: vesk-cli " + command + " -p " + word +
                   ")";
        return (command.empty() ? std::string("unexpected arguments: ") : command + " does not take ") + words +
               " (options may stand before or after the command; see vesk-cli " + command + " --help)";
    }
    if (const auto at = what.find(" is required"); at != std::string::npos) {
        const std::string name = what.substr(0, at);
        if (name == "ACTION" && command == "job")
            return "job needs an action: check FILE, release FILE, list, show NAME, or retire NAME";
        if (name == "ACTION" && command == "records") return "records needs an action: verify or head";
        if (name == "ACTION") return "pool needs an action: add NAME FIRST LAST, list, or import NAME SERIES-FILE";
        if (name == "IMAGE") return command + " needs an image file (raw binary, Intel HEX, S-record or ELF)";
        if (name == "BANK") return "erase needs the bank to erase: 40, 41 or 45";
        return command + " needs " + name;
    }
    if ((what.find("requires") != std::string::npos && what.find("argument") != std::string::npos) ||
        (what.find(" required ") != std::string::npos && what.find(" missing") != std::string::npos)) {
        const auto dash = what.find("--");
        const std::string option = dash == std::string::npos ? "an option" : what.substr(dash, what.find_first_of(" :", dash) - dash);
        return option + " needs a value";
    }
    return what;
}

// Several ports at once: everything that would fail every worker is refused
// before any starts.
int runSeveral(const cli::Options& o, const cli::OptionTable& table) {
    if (!o.trace.empty())
        return cli::setupError(o, "--trace takes one port; with several, --log-dir keeps each port's log");
    if (!o.logFile.empty())
        return cli::setupError(o, "--log-file takes one port; with several, --log-dir keeps each port's log");
    if (o.command == "mac" && o.macSeries.empty() && o.macPool.empty())
        return cli::setupError(o, "one MAC address cannot go to several boards; use --series FILE or --mac-pool NAME");
    if (const run::Verdict v = cli::checkBeforeWorkers(o); !v.ok()) return cli::setupError(o, v.why);
    return cli::runMany(o, table);
}

}  // namespace

int main(int argc, char** argv) {
    // Test hook: the built-in simulated target on a virtual clock, so that
    // the command-line tests run without the real pauses.
    static platform::VirtualClock virtualClock;
    cli::ignoreBrokenPipes();
    if (const char* c = std::getenv("VESK_TEST_VIRTUAL_CLOCK"); c && std::string(c) == "1")
        platform::setClock(&virtualClock);

    cli::Options o;
    cli::OptionTable table(&o);
    // No command, or the Windows habit of asking for help: the short help.
    const std::string first = argc > 1 ? argv[1] : "";
    if (argc == 1 || first == "/?" || first == "-?") {
        cli::out(cli::OptionTable::shortHelp());
        return argc == 1 ? cli::kExitSetup : cli::kExitOk;
    }
    // "help download" is "download --help"; "help" alone the short help.
    std::vector<char*> asked(argv, argv + argc);
    static char helpFlag[] = "--help";
    if (first == "help") {
        if (argc == 2) {
            cli::out(cli::OptionTable::shortHelp());
            return cli::kExitOk;
        }
        asked = {argv[0], argv[2], helpFlag};
        argc = 3;
        argv = asked.data();
    }
    int command = 0;
    if (std::string why = checkCommand(argc, argv, table, &command); !why.empty())
        return usage(argc, argv, why, command ? argv[command] : "");
    // Options may stand before the command: the command word goes first, so
    // that every option is the command's.
    std::vector<char*> args(argv, argv + argc);
    if (command > 1) std::rotate(args.begin() + 1, args.begin() + command, args.begin() + command + 1);
    argv = args.data();

    CLI::App app{"Vesk: programs a target board's flash through its ROM loader.\n"
                 "Options may stand before or after the command.",
                 "vesk-cli"};
    app.set_version_flag("--version", std::string("vesk-cli ") + VESK_VERSION);
    table.setUp(&app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        const std::string name = command ? argv[1] : "";
        return usage(argc, argv, parseError(e, name), name);
    }
    for (const CLI::App* sub : app.get_subcommands()) o.command = sub->get_name();
    if (o.command == "version") {
        cli::out(std::string("vesk-cli ") + VESK_VERSION + "\n");
        return cli::kExitOk;
    }
    std::string why;
    config::Settings settings;
    if (!config::Load(table.given("config"), &settings, &why)) return cli::setupError(o, why);
    if (!settings.notice.empty()) cli::err("vesk-cli: " + settings.notice + "\n");
    if (!table.finish(settings, &why)) return cli::setupError(o, why);
    if (o.command == "station" && !o.job.empty() && !cli::LoadReleasedJob(&o, &table, settings, &why))
        return cli::setupError(o, why);
    // A worker's port as its runner's summary names it.
    if (const char* label = std::getenv("VESK_PORT_LABEL"); label && *label) o.portLabel = label;
    if (o.command == "config") return cli::runConfig(o, table, settings);
    sim::registerBackend();
    // The built-in simulated board keeps its flash between commands (a
    // download can be verified by the next command), in the user's state
    // folder; sim:fresh is a blank one.
    if (const std::string state = platform::userStateFolder(); !state.empty())
        sim::keepBoards(state + "/sim", o.portLabel);
    struct KeepBoards {
        ~KeepBoards() {
            std::string why;
            if (!sim::saveBoards(&why)) cli::err("vesk-cli: the simulated board's flash was not kept: " + why + "\n");
        }
    } keepBoards;
    // A manual reset's wait ends at Ctrl-C too.
    o.wiring.stop = cli::interrupted;

    if (o.command == "sim") return cli::runSim(o);
    if (o.command == "ports") return cli::runPorts(o);
    if (o.command == "image") return cli::runImage(o);
    if (o.command == "pool") return cli::runPool(o);
    if (o.command == "job") return cli::runJob(o);
    if (o.command == "records") return cli::runRecords(o);
    if (o.command == "history") return cli::runHistory(o);
    if (o.command == "report") return cli::runReport(o);
    if (o.command == "station") return cli::runStation(o, table);
    const bool job = o.command == "download" || o.command == "verify" || o.command == "mac";
    if (o.ports.size() > 1 && job) return runSeveral(o, table);
    if (o.ports.size() != 1)
        return cli::setupError(o, "this command takes one port (" + std::to_string(o.ports.size()) + " given)");
    if (!cli::resolveAutoPort(&o, &why)) return cli::setupError(o, why);
    if (o.command == "download") return cli::runDownload(o);
    if (o.command == "mac") {
        const int sources = !o.mac.empty() + !(o.macSeries.empty() && o.macPool.empty()) + !o.check.empty();
        if (sources != 1)
            return cli::setupError(o, "mac takes an address, --series FILE, --mac-pool NAME or --check ADDRESS (one "
                                      "of them)");
        return cli::runMac(o);
    }
    if (o.command == "erase") return cli::runErase(o);
    if (o.command == "verify") return cli::runVerify(o);
    if (o.command == "reset") return cli::runReset(o);
    if (o.command == "term") return cli::runTerm(o);
    return cli::kExitSetup;
}
