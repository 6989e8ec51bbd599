// Many simulated boards in one vesk-cli download, on the real clock: the wall
// time of the whole command, the CPU time per board, and the mean length of
// the 1 ms pauses inside the workers under that load.
//
//   multi_board VESK_CLI IMAGE BOARDS
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/floor.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: multi_board VESK_CLI IMAGE BOARDS\n");
        return 2;
    }
    const int boards = std::atoi(argv[3]);
    std::string ports = "sim";
    for (int i = 1; i < boards; ++i) ports += ",sim";
    // The boards' records go to a database of the measurement's own (their
    // cost measured with them), never the user's; removed at the end.
    char data[] = "/tmp/vesk-multi-board-XXXXXX";
    if (!mkdtemp(data)) return 1;
    int out[2];
    if (pipe(out) != 0) return 1;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        setenv("VESK_REPORT_PAUSES", "1", 1);
        setenv("XDG_DATA_HOME", data, 1);
        execl(argv[1], argv[1], "download", "--json", "-q", "-p", ports.c_str(), argv[2], static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    int st = 0;
    rusage u{};
    wait4(pid, &st, 0, &u);
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    const double cpu = children.ru_utime.tv_sec + children.ru_stime.tv_sec +
                       (children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
    // Each worker's result event carries its mean pause.
    double pauseSum = 0;
    int pauseCount = 0;
    for (size_t at = 0; (at = text.find("\"pause_mean_ms\":", at)) != std::string::npos; ++at) {
        pauseSum += std::strtod(text.c_str() + at + 16, nullptr);
        ++pauseCount;
    }
    // Every board's download runs at once: the command takes at least one
    // board's pacing.
    struct stat st_image {};
    if (stat(argv[2], &st_image) == 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0 &&
        belowFloor(wall, downloadFloor(static_cast<long>(st_image.st_size))))
        return 1;
    std::printf("boards=%d exit=%d wall=%.3f cpu_per_board=%.3f pause_mean_ms=%.4f reports=%d\n", boards,
                WIFEXITED(st) ? WEXITSTATUS(st) : -1, wall, cpu / boards, pauseCount ? pauseSum / pauseCount : 0.0,
                pauseCount);
    return 0;
}
