// vesk-cli: the programming jobs and the terminal without a window, for
// scripts, CI and the production line. This file parses the command line and
// hands each command to its own file; the jobs are the same job core that
// the window calls.
#include <CLI/CLI.hpp>
#include <algorithm>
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
#include "sim/sim_target.h"

namespace {

// The closest of `names` to `word`, when it is close enough to suggest.
std::string closest(const std::string& word, const std::vector<std::string>& names) {
    std::string best;
    size_t bestDistance = 3;  // suggest only what is close
    for (const auto& c : names) {
        size_t d = config::EditDistance(word, c);
        if (d < bestDistance || (c.rfind(word, 0) == 0 && !word.empty())) {
            bestDistance = std::min(d, bestDistance);
            best = c;
        }
    }
    return best;
}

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
                const std::string best = closest(name, known);
                return "unknown option " + name + (best.empty() ? "" : " (did you mean " + best + "?)") +
                       "; see vesk-cli --help";
            }
        }
        if (a.size() > 1 && a[0] == '-') {
            if (a.find('=') == std::string::npos && std::find(valued.begin(), valued.end(), a) != valued.end()) ++i;
            continue;
        }
        if (*command) continue;  // a positional argument of the command
        *command = i;
        if (std::find(commands.begin(), commands.end(), a) != commands.end()) continue;
        const std::string best = closest(a, commands);
        return "unknown command \"" + a + "\"" + (best.empty() ? "" : " (did you mean " + best + "?)") +
               "; see vesk-cli --help";
    }
    return "";
}

// A usage error found before the options are parsed: said on standard
// error, and as the JSON result when --json is among the arguments.
int usage(int argc, char** argv, const std::string& why) {
    cli::Options o;
    for (int i = 1; i < argc; ++i) o.json = o.json || std::string(argv[i]) == "--json";
    return cli::setupError(o, why);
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
    int command = 0;
    if (std::string why = checkCommand(argc, argv, table, &command); !why.empty()) return usage(argc, argv, why);
    // Options may stand before the command: the command word goes first, so
    // that every option is the command's.
    std::vector<char*> args(argv, argv + argc);
    if (command > 1) std::rotate(args.begin() + 1, args.begin() + command, args.begin() + command + 1);
    argv = args.data();

    CLI::App app{"Vesk: programs a target board's flash through its ROM loader.\n"
                 "Options may stand before or after the command."};
    app.set_version_flag("--version", std::string("vesk-cli ") + VESK_VERSION);
    table.setUp(&app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        return usage(argc, argv, e.what());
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
    // A worker's port as its runner's summary names it.
    if (const char* label = std::getenv("VESK_PORT_LABEL"); label && *label) o.portLabel = label;
    if (o.command == "config") return cli::runConfig(o, table, settings);
    sim::registerBackend();
    // A manual reset's wait ends at Ctrl-C too.
    o.wiring.stop = cli::interrupted;

    if (o.command == "sim") return cli::runSim(o);
    if (o.command == "ports") return cli::runPorts(o);
    if (o.command == "image") return cli::runImage(o);
    if (o.command == "pool") return cli::runPool(o);
    if (o.command == "history") return cli::runHistory(o);
    if (o.command == "station") return cli::runStation(o, table);
    const bool job = o.command == "download" || o.command == "verify" || o.command == "mac";
    if (o.ports.size() > 1 && job) return runSeveral(o, table);
    if (o.ports.size() != 1)
        return cli::setupError(o, "this command takes one port (" + std::to_string(o.ports.size()) + " given)");
    if (!cli::resolveAutoPort(&o, &why)) return cli::setupError(o, why);
    if (o.command == "download") return cli::runDownload(o);
    if (o.command == "mac") {
        if (o.mac.empty() == (o.macSeries.empty() && o.macPool.empty()))
            return cli::setupError(o, "mac takes an address, --series FILE or --mac-pool NAME (one of them)");
        return cli::runMac(o);
    }
    if (o.command == "verify") return cli::runVerify(o);
    if (o.command == "reset") return cli::runReset(o);
    if (o.command == "term") return cli::runTerm(o);
    return cli::kExitSetup;
}
