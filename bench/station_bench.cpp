// A station waiting for boards: `vesk-cli station` on PORTS pseudo-terminals
// with no board behind them (an empty fixture) for SECONDS, then Ctrl-C. The
// CPU time of the runner and its workers over that time, per port.
//
//   station_bench VESK_CLI IMAGE SECONDS PORTS
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: station_bench VESK_CLI IMAGE SECONDS PORTS\n");
        return 2;
    }
    const double seconds = std::atof(argv[3]);
    const int ports = std::atoi(argv[4]);
    std::vector<int> masters;
    std::vector<std::string> args = {argv[1], "station", "--db", "none", "-q", argv[2]};
    for (int i = 0; i < ports; ++i) {
        int master = -1, slave = -1;
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return 1;
        close(slave);
        masters.push_back(master);
        args.push_back("-p");
        args.push_back(name);
    }
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argvv;
        for (auto& a : args) argvv.push_back(a.data());
        argvv.push_back(nullptr);
        execv(argvv[0], argvv.data());
        _exit(127);
    }
    // The far ends take what the tool sends (a CR a second) and say nothing.
    long taken = 0;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds) {
        std::vector<pollfd> p;
        for (int m : masters) p.push_back({m, POLLIN, 0});
        if (poll(p.data(), p.size(), 100) > 0)
            for (auto& x : p)
                if (x.revents & POLLIN) {
                    char buf[256];
                    const ssize_t n = read(x.fd, buf, sizeof buf);
                    if (n > 0) taken += n;
                }
    }
    kill(pid, SIGINT);
    int st = 0;
    waitpid(pid, &st, 0);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    const double cpu = children.ru_utime.tv_sec + children.ru_stime.tv_sec +
                       (children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
    std::printf("ports=%d wall=%.1f cpu=%.3f cpu_percent_per_port=%.3f bytes_sent=%ld exit=%d\n", ports, wall, cpu,
                100.0 * cpu / wall / ports, taken, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    return 0;
}
