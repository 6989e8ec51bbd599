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

// The command word's place in argv (0 when there is none): the first word
// that is neither an option nor an option's value. Options may stand before
// the command, so it is found before CLI11 parses: CLI11 takes a command's
// options only after it.
int commandWord(int argc, char** argv, const cli::OptionTable& table) {
    const std::vector<std::string> valued = table.valuedNames();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") return 0;
        if (a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1]))) {
            if (a.find('=') == std::string::npos && std::find(valued.begin(), valued.end(), a) != valued.end()) ++i;
            continue;
        }
        return i;
    }
    return 0;
}

// A usage error: said on standard error with the command's usage line, and
// as the JSON result when --json is among the arguments.
int usage(int argc, char** argv, const std::string& why, const std::string& command = "") {
    cli::Options o;
    for (int i = 1; i < argc; ++i) o.json = o.json || std::string(argv[i]) == "--json";
    const int code = cli::setupError(o, why);
    if (!o.json) cli::err(cli::OptionTable::usageLine(command) + "\n");
    return code;
}

// An option word as the user typed it, without its value ("--db=none").
std::string optionOf(const std::string& word) { return word.substr(0, word.find('=')); }
bool isOptionWord(const std::string& w) {
    return w.size() > 1 && w != "--" && w[0] == '-' && !std::isdigit(static_cast<unsigned char>(w[1]));
}

// What CLI11 left over (app->allow_extras()), in the tool's words: an
// option that is no one's (with the closest), an option of another command,
// or words the command does not take. "" when nothing was left.
std::string leftOver(std::vector<std::string> extras, const std::string& command, const cli::OptionTable& table) {
    extras.erase(std::remove(extras.begin(), extras.end(), "--"), extras.end());  // the end of the options
    const std::vector<std::string> known = table.allNames();
    for (const std::string& w : extras) {
        if (!isOptionWord(w)) continue;
        const std::string option = optionOf(w);
        if (std::find(known.begin(), known.end(), option) != known.end()) continue;
        std::string best;
        if (option.size() == 2) {  // "-B" is no "-b"
            for (const auto& k : known)
                if (k.size() == 2 && std::tolower(static_cast<unsigned char>(k[1])) ==
                                         std::tolower(static_cast<unsigned char>(option[1])))
                    best = k;
        } else {
            best = config::Closest(option, known);
        }
        return "unknown option " + option + (best.empty() ? "" : " (did you mean " + best + "?)") +
               "; see vesk-cli --help";
    }
    // An option of another command ("reset --db none"): named as the option
    // it is, not as a word.
    for (const std::string& w : extras)
        if (isOptionWord(w))
            return command + " does not take " + optionOf(w) + " (see vesk-cli " + command +
                   " --help for the options it takes)";
    if (extras.empty()) return "";
    std::string words;
    for (const std::string& w : extras) words += (words.empty() ? "" : " ") + w;
    // A port given as a word ("term /dev/ttyUSB0"): the option it needs.
    const std::string& word = extras.front();
    if (platform::isOsDeviceName(word) || word == "sim" || word.rfind("sim:", 0) == 0 ||
        word.rfind("rfc2217://", 0) == 0)
        return command + " does not take " + words + " (a port is given with -p: vesk-cli " + command + " -p " + word +
               ")";
    return command + " does not take " + words + " (options may stand before or after the command; see vesk-cli " +
           command + " --help)";
}

// A positional argument the command needs and was not given.
std::string missing(const std::string& name, const std::string& command) {
    if (name == "ACTION" && command == "job")
        return "job needs an action: check FILE, release FILE, list, show NAME, or retire NAME";
    if (name == "ACTION" && command == "records") return "records needs an action: verify or head";
    if (name == "ACTION") return "pool needs an action: add NAME FIRST LAST, list, or import NAME SERIES-FILE";
    if (name == "IMAGE") return command + " needs an image file (raw binary, Intel HEX, S-record or ELF)";
    if (name == "BANK") return "erase needs the bank to erase: 40, 41 or 45";
    return command + " needs " + name;
}

// The option whose value is missing: the last valued option given with
// nothing after it, or with another option after it.
std::string withoutValue(const std::vector<char*>& args, const cli::OptionTable& table) {
    const std::vector<std::string> valued = table.valuedNames();
    std::string found = "an option";
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string a = args[i];
        if (isOptionWord(a) && a.back() == '=') found = a.substr(0, a.size() - 1);  // "--port="
        if (a.find('=') != std::string::npos || std::find(valued.begin(), valued.end(), a) == valued.end()) continue;
        if (i + 1 == args.size() || isOptionWord(args[i + 1])) found = a;
        else ++i;
    }
    // The long name, as every message names an option.
    if (found.size() == 2)
        for (const config::Key& k : config::Keys())
            if (k.shortName == found) return "--" + k.name;
    return found;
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
    const int command = commandWord(argc, argv, table);
    const std::string name = command ? argv[command] : "";
    const auto& commands = cli::OptionTable::commands();
    if (command && std::find(commands.begin(), commands.end(), name) == commands.end()) {
        // An unknown option before it may have taken the command as its
        // value ("--retry 2 download"): the option is the mistake.
        std::vector<std::string> before;
        for (int i = 1; i < command; ++i)
            if (isOptionWord(argv[i])) before.push_back(argv[i]);
        if (const std::string why = leftOver(before, "", table); why.rfind("unknown option ", 0) == 0)
            return usage(argc, argv, why);
        const std::string best = config::Closest(name, commands);
        return usage(argc, argv,
                     "unknown command \"" + name + "\"" + (best.empty() ? "" : " (did you mean " + best + "?)") +
                         "; see vesk-cli --help");
    }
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
    // What CLI11 would refuse in its own words is left to us: words and
    // options it does not know are kept as extras, and a command's missing
    // arguments are looked for after the parse.
    app.allow_extras();
    std::vector<std::pair<CLI::App*, CLI::Option*>> needed;
    for (CLI::App* sub : app.get_subcommands({})) {
        sub->allow_extras();
        for (CLI::Option* opt : sub->get_options())
            if (opt->get_positional() && opt->get_required()) {
                opt->required(false);
                needed.emplace_back(sub, opt);
            }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {  // --help, --version: the help shows what is needed
            for (const auto& [sub, opt] : needed) opt->required(true);
            return app.exit(e);
        }
        if (dynamic_cast<const CLI::ArgumentMismatch*>(&e))
            return usage(argc, argv, withoutValue(args, table) + " needs a value", name);
        if (!command) return usage(argc, argv, "no command given; see vesk-cli --help");
        return usage(argc, argv, e.what(), name);
    }
    if (const std::string why = leftOver(app.remaining(true), name, table); !why.empty())
        return usage(argc, argv, why, name);
    for (const auto& [sub, opt] : needed)
        if (sub->parsed() && opt->count() == 0) return usage(argc, argv, missing(opt->get_name(), name), name);
    for (const CLI::App* sub : app.get_subcommands()) o.command = sub->get_name();
    if (o.command == "version") {
        cli::out(std::string("vesk-cli ") + VESK_VERSION + "\n");
        return cli::kExitOk;
    }
    std::string why;
    config::Settings settings;
    if (!config::Load(table.given("config"), &settings, &why)) return cli::setupError(o, why);
    if (!settings.notice.empty()) cli::say("vesk-cli: " + settings.notice + "\n");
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
            if (!sim::saveBoards(&why)) cli::say("vesk-cli: the simulated board's flash was not kept: " + why + "\n");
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
