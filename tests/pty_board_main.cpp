// pty_board: the simulated board behind a pseudo-terminal, as a program of
// its own, for a tool in another process (vesk-cli.exe under Wine, on a COM
// port mapped to the pseudo-terminal). A pseudo-terminal carries no DTR: the
// board follows the DTR lines of the tool's --trace file instead.
//
//   pty_board --trace FILE [--baud N] [--dump DIR]
//
// Prints "slave PATH" once ready; runs until its standard input closes (or
// SIGTERM), then writes every bank it holds as DIR/bank-XX.bin.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support.h"

namespace {
std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }
}  // namespace

int main(int argc, char** argv) {
    std::string trace, dump;
    long baud = 115200;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--trace") trace = argv[i + 1];
        else if (opt == "--baud") baud = std::strtol(argv[i + 1], nullptr, 10);
        else if (opt == "--dump") dump = argv[i + 1];
    }
    if (trace.empty() || baud <= 0) {
        std::fprintf(stderr, "usage: pty_board --trace FILE [--baud N] [--dump DIR]\n");
        return 2;
    }
    signal(SIGTERM, onSignal);
    signal(SIGPIPE, SIG_IGN);
    auto board = std::make_shared<sim::SimTarget>();
    test::PtyBoard pty(board, baud, false);
    std::printf("slave %s\n", pty.slave().c_str());
    std::fflush(stdout);

    // Follows the trace as it grows, a whole line at a time.
    std::FILE* f = nullptr;
    std::string partial;
    while (!g_stop) {
        pollfd in{0, POLLIN, 0};
        if (poll(&in, 1, 1) > 0) {
            char b[64];
            if (read(0, b, sizeof b) <= 0) break;
        }
        if (!f) f = std::fopen(trace.c_str(), "rb");
        if (!f) continue;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            partial.append(buf, n);
            for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
                const std::string line = partial.substr(0, nl);
                if (line.find(" DTR set") != std::string::npos) pty.setDtr(true);
                if (line.find(" DTR clear") != std::string::npos) pty.setDtr(false);
                if (line.find(" RTS set") != std::string::npos) pty.setRts(true);
                if (line.find(" RTS clear") != std::string::npos) pty.setRts(false);
            }
        }
        std::clearerr(f);
    }
    if (f) std::fclose(f);
    std::string why;
    if (!dump.empty() && !board->writeBanks(dump, &why)) {
        std::fprintf(stderr, "pty_board: %s\n", why.c_str());
        return 1;
    }
    return 0;
}
