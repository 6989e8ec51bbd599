// Real-clock measurements of a download into the simulated target: wall time
// against the pacing floor, CPU time, the 1 ms pause, the longest stretch
// without event processing, and the peak memory of vesk-cli.
//
//   bench_download download [--baud-model [BAUD]] [--size N]
//                                            one in-process download (two banks
//                                            of 131072 bytes unless told),
//                                            through a line model at BAUD
//   bench_download pause                     10000 pauses of 1 ms
//   bench_download peak VESK_CLI IMAGE       peak memory of a vesk-cli download
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/floor.h"
#include "bench/quiet_panel.h"
#include "jobs/jobs.h"
#include "platform/clock/clock.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_headless.h"
#include "sim/sim_target.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}


int download(long baud, long size) {
    const bool baudModel = baud > 0;
    std::vector<unsigned char> image(size);
    for (long i = 0; i < size; ++i) image[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + 3);
    char path[] = "/tmp/vesk-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, image.data(), image.size()) != static_cast<ssize_t>(size)) return 1;
    close(fd);

    platform::HeadlessUi ui;
    if (!SetUpQuietPanel(ui, baudModel ? "sim:baud=port" : "sim")) return 1;
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
    SetCtrlVal(nMainPanel, PANEL_BAUD, static_cast<int>(baudModel ? baud : 115200));
    ui.commit(nMainPanel, PANEL_PORT_BUTTON);
    platform::setFileSelectHook([&](std::string* p) {
        *p = path;
        return 1;
    });

    // Stretches between two event-processing points of the job: within a
    // bank's byte stream (every 200 bytes), and the one between the banks,
    // where the job verifies bank 40 and prepares bank 41 with redraws only.
    double longestInStream = 0, betweenBanks = 0;
    Clock::time_point last{};
    ui.setEventHook([&] {
        auto now = Clock::now();
        if (last != Clock::time_point{}) {
            double gap = std::chrono::duration<double>(now - last).count();
            // Longer than a second is the stretch between the banks.
            if (gap > 1.0) betweenBanks = std::max(betweenBanks, gap);
            else longestInStream = std::max(longestInStream, gap);
        }
        last = now;
    });

    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    ui.commit(nMainPanel, PANEL_DOWNLOAD);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    unlink(path);
    if (DownloadSuccess != 1) {
        std::fprintf(stderr, "download failed\n");
        return 1;
    }
    const long banks = size > 65536 ? 2 : 1;
    double floor = downloadFloor(size);
    // On a line model the stream takes 10/baud s a byte; the pauses overlap
    // it, the resets, the erase and the restart do not.
    double wire = size * 10.0 / (baudModel ? baud : 1) + banks * (5 * 0.51 + 1.0 + 3 * 0.01) + 1.0;
    double bound = baudModel ? std::max(floor, wire) : floor;
    if (belowFloor(wall, floor)) return 1;
    std::printf("wall=%.3f floor=%.3f bound=%.3f ratio=%.4f cpu=%.3f cpu_ratio=%.4f "
                "stream_event_gap_ms=%.2f between_banks_gap_ms=%.1f\n",
                wall, floor, bound, wall / bound, cpu, cpu / wall, longestInStream * 1000,
                betweenBanks * 1000);
    return 0;
}

int pauses() {
    platform::RealClock c;
    const int n = 10000;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) Sleep(1);
    double mean = std::chrono::duration<double>(Clock::now() - t0).count() / n;
    std::printf("pause_mean_ms=%.4f\n", mean * 1000);
    return 0;
}

int peak(const char* cli, const char* image) {
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", 1);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl(cli, cli, "download", "--port", "sim", image, static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    rusage u{};
    wait4(pid, &st, 0, &u);
    std::printf("peak_rss_kib=%ld exit=%d\n", u.ru_maxrss, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "download") {
        long baud = 0, size = 131072;
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], "--baud-model") == 0) {
                baud = 115200;
                if (i + 1 < argc && argv[i + 1][0] != '-') baud = std::atol(argv[++i]);
            } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
                size = std::atol(argv[++i]);
            }
        }
        if (baud < 0 || size < 1 || size > 131072) return 2;
        return download(baud, size);
    }
    if (mode == "pause") return pauses();
    if (mode == "peak" && argc == 4) return peak(argv[2], argv[3]);
    std::fprintf(stderr, "usage: bench_download download [--baud-model] | pause | peak CLI IMAGE\n");
    return 2;
}
