/*
 * Serves the simulated target over RFC 2217 until an interrupt stops it. The options are checked
 * before the server listens, and a bad one ends the command with kExitSetup. g_server lets the
 * interrupt handler, a plain function, reach the server on runSim's stack; it is set before the
 * handler is installed and cleared when run returns, and the dump is written after that.
 */
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "platform/os/files.h"
#include "sim/rfc2217_server.h"

namespace cli {
namespace {
sim::Rfc2217Server* g_server = nullptr;
void stopServer() {
    if (g_server) g_server->stop();
}
}  // namespace

int runSim(const Options& options) {
    const SimServe& o = options.sim;
    sim::ServerOptions so;
    if (!sim::parseListen(o.listen, &so.host, &so.port)) {
        say("vesk-cli: --listen takes HOST:PORT, [IPv6]:PORT or PORT, not \"" + o.listen + "\"\n");
        return kExitSetup;
    }
    // Written as a negation so that NaN, which compares false with everything, is refused too.
    if (!(o.idleTimeout > 0)) {
        say("vesk-cli: --idle-timeout takes a number of seconds above 0\n");
        return kExitSetup;
    }
    so.idleTimeoutSeconds = o.idleTimeout;
    // The options are joined into one text for parseOptions: a baud model of 9600 and a latency of
    // 5 give "baud=9600,latency=5,".
    std::string spec;
    if (!o.baudModel.empty()) spec += "baud=" + o.baudModel + ",";
    if (o.latencyMs > 0) spec += "latency=" + std::to_string(o.latencyMs) + ",";
    for (const auto& f : o.faults) spec += f + ",";
    std::string why;
    if (!sim::parseOptions(spec, &so.sim, &why) || so.sim.baudFromPort) {
        say("vesk-cli: " + (why.empty() ? std::string("--baud-model takes a number") : why) + "\n");
        return kExitSetup;
    }
    // Checked before serving, so that a mistyped folder is reported at the start and not after the
    // session.
    if (!o.dump.empty()) {
        if (!platform::fileStatus(o.dump).directory) {
            say("vesk-cli: --dump needs an existing folder: " + o.dump + "\n");
            return kExitSetup;
        }
    }
    sim::Rfc2217Server server(so);
    if (!server.listen(&why)) {
        say("vesk-cli: cannot listen: " + why + "\n");
        return kExitSetup;
    }
    g_server = &server;
    catchInterrupts(stopServer);
    // An IPv6 address is written in brackets, so that the port stands apart.
    const std::string host = so.host.find(':') != std::string::npos ? "[" + so.host + "]" : so.host;
    out("listening on " + host + ":" + std::to_string(server.boundPort()) + "\n");
    // Anyone who reaches this machine can then use (and erase) the board.
    const bool loopback = so.host == "localhost" || so.host == "::1" || so.host.rfind("127.", 0) == 0;
    if (!loopback)
        say("vesk-cli: the simulated target is reachable from the network on " + host + ":" +
            std::to_string(server.boundPort()) + ", not only from this machine; --listen 127.0.0.1:" +
            std::to_string(server.boundPort()) + " keeps it to this machine\n");
    server.run();
    g_server = nullptr;
    if (!o.dump.empty() && !server.dump(o.dump, &why)) {
        say("vesk-cli: " + why + "\n");
        return kExitSetup;
    }
    return kExitOk;
}

}  // namespace cli
