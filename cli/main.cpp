// vesk-cli: the programming jobs and the terminal without a window, for
// scripts, CI and the production line. This file parses the command line and
// hands each subcommand to its own file; the jobs drive the same panel
// callbacks as the window, through the headless user-interface back end.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/multi_port.h"
#include "cli/output.h"
#include "platform/clock/clock.h"
#include "platform/serial/line.h"

namespace {

const char* const kCommands[] = {"download", "mac", "verify", "reset", "term", "ports", "sim", "version"};

// Options that take a value, so that the search for the subcommand skips it.
const std::set<std::string> kValued = {"-p", "--port", "-b", "--baud", "--trace", "--idle",
                                       "--listen", "--baud-model", "--latency", "--fault", "--dump",
                                       "--idle-timeout", "--series", "--mac-series", "--log-dir"};

size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t prev = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cur = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, prev + (a[i - 1] == b[j - 1] ? 0 : 1)});
            prev = cur;
        }
    }
    return row[b.size()];
}

// The first word that is not an option: it must name a subcommand. Returns
// an error text for an unknown one (with the closest match), "" otherwise.
std::string checkSubcommand(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") return "";
        if (a.size() > 1 && a[0] == '-') {
            if (a.find('=') == std::string::npos && kValued.count(a)) ++i;
            continue;
        }
        for (const char* c : kCommands)
            if (a == c) return "";
        std::string best;
        size_t bestDistance = 3;  // suggest only what is close
        for (const char* c : kCommands) {
            size_t d = editDistance(a, c);
            if (d < bestDistance || (std::string(c).rfind(a, 0) == 0 && !a.empty())) {
                bestDistance = std::min(d, bestDistance);
                best = c;
            }
        }
        return "unknown command \"" + a + "\"" + (best.empty() ? "" : " (did you mean " + best + "?)") +
               "; see vesk-cli --help";
    }
    return "";
}

std::string footer(const std::string& example) {
    return "\nExit status: 0 done (every bank verified), 1 the job failed (standard error names the\n"
           "step and what the target said), 2 usage or set-up error (nothing was sent),\n"
           "130 interrupted.\n\nExample:\n  " + example + "\n";
}

int usage(const std::string& why) {
    cli::err("vesk-cli: " + why + "\n");
    return cli::kExitSetup;
}

}  // namespace

int main(int argc, char** argv) {
    // Test hook: the built-in simulated target on a virtual clock, so that
    // the command-line tests run without the real pauses.
    static platform::VirtualClock virtualClock;
    cli::ignoreBrokenPipes();
    if (const char* c = std::getenv("VESK_TEST_VIRTUAL_CLOCK"); c && std::string(c) == "1")
        platform::setClock(&virtualClock);

    if (std::string why = checkSubcommand(argc, argv); !why.empty()) return usage(why);

    CLI::App app{"Vesk: programs a target board's flash through its ROM loader.\n"
                 "Options may stand before or after the command."};
    app.set_version_flag("--version", std::string("vesk-cli ") + VESK_VERSION);
    app.require_subcommand(1);
    app.footer(footer("vesk-cli download --port " + platform::osExampleDevice() + " --baud 115200 firmware.bin"));

    cli::Options o;
    std::vector<std::string> portTexts;
    std::string baudText;
    // The options of the line and of the output, taken before the command
    // (by the main parser) or after it (by the command's own).
    auto addCommon = [&](CLI::App* a) {
        a->add_option("-p,--port", portTexts,
                      "port number (1-256) through the port table, device path, sim[:options] or "
                      "rfc2217://host:port; a list (1,3,sim) or a range (1-8) for several boards "
                      "(env VESK_PORT, default 1)")
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        a->add_option("-b,--baud", baudText, "baud rate (env VESK_BAUD, default 115200)");
        a->add_option("--trace", o.trace, "write a timestamped transcript of the line to FILE");
        a->add_flag("--json", o.json, "JSON lines on standard output");
        a->add_flag("-q,--quiet", o.quiet, "show only errors and the result");
    };
    addCommon(&app);
    std::string image, mac, logDir;
    auto* dl = app.add_subcommand("download", "program a firmware image into bank 40 (and 41)");
    dl->add_option("IMAGE", image, "raw binary image, 1 to 131072 bytes")->required();
    dl->add_option("--mac-series", o.macSeries,
                   "first write the next MAC address of this series file (then the image)");
    dl->add_flag("--allow-any-mac", o.allowAnyMac, "with --mac-series: also broadcast, multicast, all-zero");
    dl->footer(footer("vesk-cli download -p sim firmware.bin"));
    auto* vf = app.add_subcommand("verify", "check that a board holds an image (CRC of each bank), writing nothing");
    vf->add_option("IMAGE", image, "raw binary image, 1 to 131072 bytes")->required();
    vf->footer(footer("vesk-cli verify -p " + platform::osExampleDevice() + " firmware.bin"));
    auto* mc = app.add_subcommand("mac", "write a MAC address into bank 45");
    mc->add_option("MAC", mac, "six hex bytes, e.g. 02:00:5E:10:00:01");
    mc->add_option("--series", o.macSeries,
                   "take the next address of this series file (lines \"next ADDR\" and \"last ADDR\")");
    mc->add_flag("--allow-any-mac", o.allowAnyMac, "also write broadcast, multicast and all-zero addresses");
    mc->footer(footer("vesk-cli mac -p " + platform::osExampleDevice() + " 02:00:5E:10:00:01"));
    auto* rs = app.add_subcommand("reset", "pulse the target's reset and show its banner");
    rs->footer(footer("vesk-cli reset -p sim"));
    auto* tm = app.add_subcommand("term", "serial terminal: what you type goes to the target, what it sends is shown");
    tm->add_flag("--reset", o.termReset, "pulse the reset (and show the banner) before the session");
    std::string idleText = "0.5";
    tm->add_option("--idle", idleText,
                   "with input from a pipe: after its end, wait until the target has been quiet this "
                   "many seconds (default 0.5)");
    tm->footer("\nKeys: Ctrl-T then r (pulse reset), d (toggle DTR), q (quit), h (help).\n" +
               footer("printf 'B40\\n' | vesk-cli term -p sim --reset"));
    auto* ps = app.add_subcommand("ports", "list serial ports and the port number table");
    ps->footer(footer("vesk-cli ports"));
    cli::SimServe so;
    auto* sv = app.add_subcommand("sim", "serve the simulated target as an RFC 2217 network port");
    sv->add_option("--listen", so.listen, "HOST:PORT, [IPv6]:PORT, or PORT on loopback")->capture_default_str();
    sv->add_option("--baud-model", so.baudModel, "line speed of the model, bytes at baud/10");
    std::string latencyText, idleTimeoutText;
    sv->add_option("--latency", latencyText, "reply latency in milliseconds");
    sv->add_option("--fault", so.faults,
                   "nobanner, stray, drop=K, corrupt=K, bank=HEX, wrongcrc, badecho, noask, erase=S, "
                   "silent=N, vanish=N, vanishload=K (repeatable)")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    sv->add_option("--dump", so.dump, "write the banks (and the last session's bytes) into this folder on exit");
    sv->add_option("--idle-timeout", idleTimeoutText,
                   "drop a client that sends nothing for this many seconds (default 60)");
    sv->footer(footer("vesk-cli sim --listen 127.0.0.1:2217"));
    auto* ver = app.add_subcommand("version", "print the version");
    for (auto* sub : {dl, vf, mc}) {
        sub->add_option("--log-dir", logDir, "with several ports: keep each port's message log in DIR/PORT.log");
        sub->add_option("--log-file", o.logFile, "keep the message log in FILE")->group("");
    }
    for (auto* sub : {dl, vf, mc, rs, tm}) addCommon(sub);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int r = app.exit(e);
        return r == 0 ? 0 : cli::kExitSetup;
    }
    if (ver->parsed()) {
        cli::out(std::string("vesk-cli ") + VESK_VERSION + "\n");
        return cli::kExitOk;
    }

    // The port and baud rate: options, else the environment, else the defaults.
    std::string why;
    long baud = 115200;
    if (!baudText.empty()) {
        if (!cli::parseNumber(baudText, 50, 4000000, "--baud", &baud, &why)) return usage(why);
    } else if (const char* b = std::getenv("VESK_BAUD"); b && *b) {
        if (!cli::parseNumber(b, 50, 4000000, "VESK_BAUD", &baud, &why)) return usage(why);
    }
    o.baud = baud;
    if (portTexts.empty()) {
        if (const char* p = std::getenv("VESK_PORT"); p && *p) {
            portTexts.push_back(p);
            o.portFrom = "VESK_PORT";
        } else {
            portTexts.push_back("1");
            o.portFrom = "";  // the default
        }
    } else {
        o.portFrom = "--port";
    }
    o.ports.clear();
    for (const auto& t : portTexts) {
        std::vector<cli::PortSpec> some;
        if (!cli::parsePorts(t, &some, &why))
            return usage(o.portFrom == "VESK_PORT" ? "VESK_PORT: " + why : why);
        o.ports.insert(o.ports.end(), some.begin(), some.end());
    }
    if (tm->parsed()) {
        double idle = std::strtod(idleText.c_str(), nullptr);
        if (idleText.empty() || idleText.find_first_not_of("0123456789.") != std::string::npos || idle > 3600)
            return usage("--idle takes a number of seconds (0 to 3600), not \"" + idleText + "\"");
        o.termIdle = idle;
    }
    if (sv->parsed()) {
        long v = 0;
        if (!latencyText.empty()) {
            if (!cli::parseNumber(latencyText, 0, 60000, "--latency", &v, &why)) return usage(why);
            so.latencyMs = static_cast<double>(v);
        }
        if (!idleTimeoutText.empty()) {
            if (!cli::parseNumber(idleTimeoutText, 1, 86400, "--idle-timeout", &v, &why)) return usage(why);
            so.idleTimeout = static_cast<double>(v);
        }
        return cli::runSim(so);
    }
    if (ps->parsed()) return cli::runPorts();
    if (o.ports.size() > 1 && (dl->parsed() || vf->parsed() || mc->parsed())) {
        if (std::string dup = cli::duplicatePorts(o.ports); !dup.empty()) return usage(dup);
        if (!o.trace.empty()) return usage("--trace takes one port; with several, --log-dir keeps each port's log");
        std::vector<std::string> jobArgs;
        if (!o.macSeries.empty()) jobArgs = {dl->parsed() ? "--mac-series" : "--series", o.macSeries};
        if (mc->parsed() && o.macSeries.empty())
            return usage("one MAC address cannot go to several boards; use --series FILE");
        if (dl->parsed() || vf->parsed()) {
            std::string why;
            if (!cli::checkImage(image, &why)) return usage(why);
            jobArgs.push_back(image);
        }
        if (!logDir.empty()) {
            std::string why;
            if (!cli::prepareLogDir(logDir, &why)) return usage(why);
        }
        return cli::runMany(o, dl->parsed() ? "download" : vf->parsed() ? "verify" : "mac", jobArgs, logDir);
    }
    if (o.ports.size() != 1) return usage("this command takes one port (" + std::to_string(o.ports.size()) + " given)");
    if (!logDir.empty()) return usage("--log-dir is for several ports; with one, --log-file FILE");
    if (dl->parsed()) return cli::runDownload(o, image);
    if (mc->parsed()) {
        if (mac.empty() == o.macSeries.empty()) return usage("mac takes an address or --series FILE (one of them)");
        return cli::runMac(o, mac);
    }
    if (vf->parsed()) return cli::runVerify(o, image);
    if (rs->parsed()) return cli::runReset(o);
    if (tm->parsed()) return cli::runTerm(o);
    return cli::kExitSetup;
}
