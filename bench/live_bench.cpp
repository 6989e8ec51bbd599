// What watching a station costs it.
//
//   live_bench                       the server's CPU per scrape of /metrics,
//                                    /status.json and / (a 32-port station)
//   live_bench VESK_CLI IMAGE        and a station's board on the real clock
//                                    (a two-bank image into the simulated
//                                    target), alone and with a scraper and
//                                    five status pages asking every second
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "live/listener.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One GET on a connection of its own; the answer's size (0 for none).
size_t fetch(unsigned short port, const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(fd), 0;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    size_t got = 0;
    char buf[65536];
    for (long n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(n);
    close(fd);
    return got;
}

// A 32-port station in the middle of a shift.
void fill(live::Status& status) {
    for (size_t i = 0; i < 32; ++i) {
        run::PortModel m;
        m.label = "/dev/ttyUSB" + std::to_string(i);
        for (int b = 1; b <= 40; ++b) {
            for (const std::string& line :
                 {R"({"event":"station","state":"programming","board":)" + std::to_string(b) + "}",
                  std::string(R"({"event":"pool","pool":"line","free":5000})"),
                  std::string(b % 9 ? R"({"event":"result","ok":true,"exit":0})"
                                    : R"({"event":"step_failed","bank":64,"step":"CRC check","step_key":"crc_check"})"),
                  std::string(b % 9 ? R"({"event":"station","state":"remove"})" : R"({"event":"result","ok":false,"exit":1})")}) {
                const auto e = nlohmann::ordered_json::parse(line);
                const run::Applied a = run::applyEvent(m, e);
                status.event(i, m, e, a);
            }
        }
    }
}

void serverCost() {
    std::vector<std::string> labels;
    for (int i = 0; i < 32; ++i) labels.push_back("/dev/ttyUSB" + std::to_string(i));
    live::Status status("line-3", labels, 20);
    fill(status);
    live::Listener listener;
    std::string why;
    if (!listener.start(status, "127.0.0.1", 0, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::exit(1);
    }
    const unsigned short port = listener.port();
    for (const auto& [path, key] : {std::pair<const char*, const char*>{"/metrics", "metrics"}, {"/status.json", "json"},
                                    {"/", "page"}}) {
        const int n = 2000;
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const auto t0 = Clock::now();
        // The client in a process of its own: this one's CPU is the server's.
        const pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < n; ++i)
                if (fetch(port, path) == 0) _exit(1);
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        // key=value, as bench/run reads it; % of a core at one request a second.
        std::printf("%s_bytes=%zu %s_cpu_ms=%.3f %s_core_percent=%.4f %s_wall_ms=%.2f %s_ok=%d\n", key,
                    fetch(port, path), key, cpu / n * 1000, key, cpu / n * 100, key, wall / n * 1000, key,
                    WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 1 : 0);
    }
}

// The seconds a station takes for one board (a two-bank image, the real
// clock), with `pages` clients asking for the status page's JSON and one
// for the metrics, each once a second.
double stationBoard(const char* cli, const char* image, int pages) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    const unsigned short port = ntohs(a.sin_port);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        execl(cli, cli, "station", "-p", "sim", "--boards", "1", "--db", "none", "-q", "--listen", listen.c_str(), image,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int i = 0; pages > 0 && i <= pages; ++i)
        clients.emplace_back([&, i] {
            while (!done) {
                fetch(port, i == 0 ? "/metrics" : "/status.json");
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
    int st = 0;
    waitpid(pid, &st, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    for (auto& t : clients) t.join();
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
    serverCost();
    if (argc == 3) {
        const double alone = stationBoard(argv[1], argv[2], 0);
        const double watched = stationBoard(argv[1], argv[2], 5);
        std::printf("station_alone_s=%.3f station_watched_s=%.3f station_ratio=%.4f\n", alone, watched, watched / alone);
    }
    return 0;
}
