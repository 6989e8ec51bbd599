// vesk-cli: the programming jobs and the terminal without a window, for
// scripts, CI and the production line. This file parses the command line and
// hands each subcommand to its own file; the jobs drive the same panel
// callbacks as the window, through the headless user-interface back end.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/output.h"
#include "platform/clock.h"

int main(int argc, char** argv) {
    // Test hook: the built-in simulated target on a virtual clock, so that
    // the command-line tests run without the real pauses.
    static platform::VirtualClock virtualClock;
    cli::ignoreBrokenPipes();
    if (const char* c = std::getenv("VESK_TEST_VIRTUAL_CLOCK"); c && std::string(c) == "1")
        platform::setClock(&virtualClock);

    CLI::App app{"Vesk: programs a target board's flash through its ROM loader"};
    app.require_subcommand(1);
    cli::Options o;
    if (const char* p = std::getenv("VESK_PORT"); p && *p) o.port = p;
    else o.port = "1";
    if (const char* b = std::getenv("VESK_BAUD"); b && *b) o.baud = std::atol(b);
    std::string image, mac;

    auto addLine = [&](CLI::App* c) {
        c->add_option("--port", o.port,
                      "port number, device path, 'sim' or rfc2217://host:port (env VESK_PORT)")
            ->capture_default_str();
        c->add_option("--baud", o.baud, "baud rate (env VESK_BAUD)")
            ->capture_default_str()
            ->check(CLI::PositiveNumber);
        c->add_option("--trace", o.trace, "write a timestamped transcript of the line to FILE");
    };
    auto* dl = app.add_subcommand("download", "program a firmware image into bank 40 (and 41)");
    addLine(dl);
    dl->add_flag("--json", o.json, "JSON lines on standard output");
    dl->add_option("IMAGE", image, "raw binary image, 1 to 131072 bytes")->required();
    auto* mc = app.add_subcommand("mac", "write a MAC address into bank 45");
    addLine(mc);
    mc->add_flag("--json", o.json, "JSON lines on standard output");
    mc->add_option("MAC", mac, "six hex bytes, e.g. 00:11:22:33:44:55")->required();
    auto* rs = app.add_subcommand("reset", "pulse the target's reset and show its banner");
    addLine(rs);
    auto* tm = app.add_subcommand("term", "terminal: stdin lines go out with CR, received text to stdout");
    addLine(tm);
    auto* ps = app.add_subcommand("ports", "list serial ports and the port number table");
    cli::SimServe so;
    auto* sv = app.add_subcommand("sim", "serve the simulated target as an RFC 2217 network port");
    sv->add_option("--listen", so.listen, "HOST:PORT, or PORT on loopback")->capture_default_str();
    sv->add_option("--baud-model", so.baudModel, "line speed of the model, bytes at baud/10");
    sv->add_option("--latency", so.latencyMs, "reply latency in milliseconds")->check(CLI::NonNegativeNumber);
    sv->add_option("--fault", so.faults,
                   "nobanner, stray, drop=K, corrupt=K, bank=HEX, wrongcrc, badecho, noask, erase=S, silent=N, "
                   "vanish=N, vanishload=K (repeatable)");
    sv->add_option("--dump", so.dump, "write the banks (and the last session's bytes) into this folder on exit");
    sv->add_option("--idle-timeout", so.idleTimeout, "drop a client that sends nothing for this many seconds")
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int r = app.exit(e);
        return r == 0 ? 0 : cli::kExitSetup;
    }
    if (o.port.empty()) {
        std::fprintf(stderr, "vesk-cli: --port must not be empty\n");
        return cli::kExitSetup;
    }
    if (dl->parsed()) return cli::runDownload(o, image);
    if (mc->parsed()) return cli::runMac(o, mac);
    if (rs->parsed()) return cli::runReset(o);
    if (tm->parsed()) return cli::runTerm(o);
    if (ps->parsed()) return cli::runPorts();
    if (sv->parsed()) return cli::runSim(so);
    return cli::kExitSetup;
}
