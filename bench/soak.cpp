// Soak: many downloads in a row in one process against the simulated target
// (virtual clock), each between an open and a close of the port as on a
// production line. Fails when memory or open files grow. Built with the
// sanitizers by bench/soak, so LeakSanitizer checks the exit too.
//
//   soak [COUNT]
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/quiet_panel.h"
#include "jobs/jobs.h"
#include "platform/clock/clock.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_headless.h"
#include "sim/sim_target.h"

namespace {

long residentKiB() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int openFiles() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

std::string writeImage(size_t size, int seed) {
    std::vector<unsigned char> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<unsigned char>(i * 13 + seed);
    std::string path = "/tmp/vesk-soak-" + std::to_string(getpid()) + "-" + std::to_string(size) + ".bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()),
                                                 static_cast<std::streamsize>(v.size()));
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    platform::VirtualClock clock;
    platform::setClock(&clock);
    platform::HeadlessUi ui;
    if (!SetUpQuietPanel(ui, "sim")) return 1;
    const std::string images[] = {writeImage(1000, 1), writeImage(70000, 2), writeImage(131072, 3)};
    std::string chosen;
    platform::setFileSelectHook([&chosen](std::string* p) {
        *p = chosen;
        return 1;
    });

    long rssAt = 0;
    int fdsAt = 0, failures = 0;
    const int settle = count / 10;  // allocators and caches warm up first
    for (int i = 0; i < count; ++i) {
        ui.commit(nMainPanel, PANEL_PORT_BUTTON);
        chosen = images[i % 3];
        ui.commit(nMainPanel, PANEL_DOWNLOAD);
        if (DownloadSuccess != 1) ++failures;
        ui.commit(nMainPanel, PANEL_PORT_BUTTON);
        if (i == settle) {
            rssAt = residentKiB();
            fdsAt = openFiles();
        }
    }
    long rss = residentKiB();
    int fds = openFiles();
    DiscardPanel(nMainPanel);
    platform::setUiBackend(nullptr);
    for (const auto& p : images) unlink(p.c_str());
    std::printf("downloads=%d failures=%d rss_kib_after_%d=%ld rss_kib_end=%ld fds_after_%d=%d fds_end=%d\n",
                count, failures, settle, rssAt, rss, settle, fdsAt, fds);
    bool grew = rss > rssAt + 1024 || fds != fdsAt;
    if (grew) std::printf("GROWTH\n");
    return (failures || grew) ? 1 : 0;
}
