// An unchanged image downloaded again: `vesk-cli download --skip-unchanged`
// into a simulated board (served over RFC 2217, on the real clock) that
// holds it already, from the command to the board restarted, against the
// first download that wrote it.
//
//   skip_bench VESK_CLI IMAGE
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs the command (its output to /dev/null); its wall time, -1 when it failed.
double timed(const std::vector<std::string>& args) {
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: skip_bench VESK_CLI IMAGE\n");
        return 2;
    }
    const std::string cli = argv[1], image = argv[2];
    int out[2];
    if (pipe(out) != 0) return 1;
    const pid_t sim = fork();
    if (sim == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(cli.c_str(), cli.c_str(), "sim", "--listen", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    for (char c; line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1;) line += c;
    const std::string url = "rfc2217://127.0.0.1:" + line.substr(line.rfind(':') + 1, line.find('\n') - line.rfind(':') - 1);
    const double first = timed({cli, "download", "--db", "none", "-p", url, image});
    const double again = timed({cli, "download", "--db", "none", "--skip-unchanged", "-p", url, image});
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    std::printf("written_s=%.3f unchanged_s=%.3f speedup=%.1f\n", first, again, again > 0 ? first / again : 0.0);
    return first > 0 && again > 0 ? 0 : 1;
}
