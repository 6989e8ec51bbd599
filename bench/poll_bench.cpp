// How long a spent poll budget lasts on each back end: a bounded wait of
// 65536 polls, and the CRC check's shared countdown of 4096, for bytes that
// never come, on a pseudo-terminal (the OS back end), an RFC 2217 port served
// by the simulated target, and the built-in simulated target. Also the CPU
// time those waits take.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/main_panel.h"
#include "loader/link.h"
#include "platform/serial/rs232.h"
#include "sim/rfc2217_server.h"
#include "sim/sim_target.h"

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Waits for bytes that never come, with a budget of `start` + 1 polls.
void measure(const char* name, int port, unsigned short start) {
    nCOMPORT = port;
    FlushInQ(port);
    const int rounds = 5;
    double wall = 0, cpu = 0;
    for (int i = 0; i < rounds; ++i) {
        unsigned short countdown = start;
        double c0 = cpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        loader::WaitForBytes(1000, &countdown);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += cpuSeconds() - c0;
    }
    std::printf("%s_%u_ms=%.2f %s_%u_cpu_ratio=%.3f\n", name, start + 1u, wall / rounds * 1000, name,
                start + 1u, cpu / wall);
}

}  // namespace

int main() {
    sim::registerBackend();
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    if (OpenComConfig(3, ptsname(master), 115200, 0, 8, 1, 512, 512) < 0) return 1;

    sim::ServerOptions so;
    sim::Rfc2217Server server(so);
    std::string err;
    if (!server.listen(&err)) return 1;
    std::thread serving([&] { server.run(); });
    std::string url = "rfc2217://127.0.0.1:" + std::to_string(server.boundPort());
    if (OpenComConfig(4, url.c_str(), 115200, 0, 8, 1, 512, 512) < 0) return 1;
    if (OpenComConfig(5, "sim:nobanner", 115200, 0, 8, 1, 512, 512) < 0) return 1;

    for (unsigned short start : {0xFFFF, 0x0FFF}) {
        measure("pty", 3, start);
        measure("rfc2217", 4, start);
        measure("sim", 5, start);
    }
    CloseCom(3);
    CloseCom(4);
    CloseCom(5);
    server.stop();
    serving.join();
    close(master);
    return 0;
}
