// Measurements of the Windows build, run under Wine by bench/run-windows.
//
//   windows_bench sleep                 Sleep(1) after timeBeginPeriod(1), and
//                                       the clock's own 1 ms pause (mean of each)
//   windows_bench polls COMn            65536 ClearCommError calls on a port,
//                                       then a spent budget of 65536 polls
//   windows_bench download [--size N]   an in-process download into the
//                                       simulated target: wall against floor
#include <windows.h>
#include <timeapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/floor.h"
#include "bench/quiet_panel.h"
#include "jobs/jobs.h"
#include "platform/clock/clock.h"
#include "platform/os/files.h"
#include "platform/serial/line.h"
#include "platform/serial/rs232.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int sleeps() {
    timeBeginPeriod(1);
    const int n = 2000;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) SleepEx(1, FALSE);  // Sleep(1), named apart from the panel's Sleep
    const double sleepMean = since(t0) / n;
    platform::RealClock c;
    t0 = Clock::now();
    for (int i = 0; i < 5 * n; ++i) c.sleepFor(std::chrono::milliseconds(1));
    const double pauseMean = since(t0) / (5 * n);
    std::printf("sleep1_mean_ms=%.4f pause_mean_ms=%.4f\n", sleepMean * 1000, pauseMean * 1000);
    return 0;
}

int polls(const char* port) {
    platform::OpenResult r = platform::openOsLine(port, platform::LineSettings{});
    if (!r.line) {
        std::fprintf(stderr, "%s\n", r.error.c_str());
        return 1;
    }
    auto t0 = Clock::now();
    long sum = 0;
    for (int i = 0; i < 65536; ++i) sum += r.line->inQueued();
    const double raw = since(t0);
    r.line.reset();
    // The same port through the serial operations: each poll is paced to
    // kPollCost, so a spent budget lasts about 0.33 s however fast the call.
    platform::setEnvironment("VESK_COM12", port);
    if (OpenComConfig(12, "", 115200, 0, 8, 1, 512, 512) < 0) return 1;
    t0 = Clock::now();
    for (int i = 0; i < 65536; ++i) sum += GetInQLen(12);
    const double budget = since(t0);
    CloseCom(12);
    std::printf("clearcommerror_65536_s=%.3f budget_65536_ms=%.1f queued=%ld\n", raw, budget * 1000, sum);
    return 0;
}


int download(long size) {
    std::string data(static_cast<size_t>(size), '\0');
    for (long i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<char>(i * 7 + 3);
    const char* tmp = std::getenv("TEMP");
    const std::string path = std::string(tmp ? tmp : ".") + "\\vesk-bench.bin";
    std::string why;
    if (!platform::replaceFileDurably(path, data, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    platform::HeadlessUi ui;
    if (!SetUpQuietPanel(ui, "sim")) return 1;
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
    SetCtrlVal(nMainPanel, PANEL_BAUD, 115200);
    ui.commit(nMainPanel, PANEL_PORT_BUTTON);
    platform::setFileSelectHook([&](std::string* p) {
        *p = path;
        return 1;
    });
    auto t0 = Clock::now();
    ui.commit(nMainPanel, PANEL_DOWNLOAD);
    const double wall = since(t0);
    DeleteFileA(path.c_str());
    if (DownloadSuccess != 1) {
        std::fprintf(stderr, "download failed\n");
        return 1;
    }
    const double floor = downloadFloor(size);
    if (belowFloor(wall, floor)) return 1;
    std::printf("wall=%.3f floor=%.3f ratio=%.4f\n", wall, floor, wall / floor);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "sleep") return sleeps();
    if (what == "polls" && argc > 2) return polls(argv[2]);
    if (what == "download") {
        long size = 131072;
        if (argc > 3 && std::string(argv[2]) == "--size") size = std::strtol(argv[3], nullptr, 10);
        return download(size);
    }
    std::fprintf(stderr, "usage: windows_bench sleep | polls COMn | download [--size N]\n");
    return 2;
}
