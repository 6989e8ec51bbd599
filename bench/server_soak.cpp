// Memory of the simulated target served over RFC 2217 under a long run: a
// `vesk-cli sim --listen` child fed SESSIONS sessions of BYTES bytes each
// (data with resets among it), its resident memory read from /proc before,
// during and after.
//
//   server_soak VESK_CLI [SESSIONS [BYTES]]     (default 1000 sessions of 100 kB)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The key carries its colon, as in "VmRSS:", and must begin the line. strtol skips the padding
// after it and stops before the unit. The result is -1 when no line matches, as when the process
// is gone.
long statusKib(pid_t pid, const char* key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
    return -1;
}

// Sends `bytes` through one connection, reading whatever comes back.
bool session(int port, size_t bytes) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return false;
    }
    // Data (command lines and noise) with a reset pulse every 4 kB.
    const unsigned char dtrOn[] = {255, 250, 44, 5, 8, 255, 240}, dtrOff[] = {255, 250, 44, 5, 9, 255, 240};
    std::string chunk;
    // The pattern is 12 characters, so i % 12 never reaches its terminating NUL. 4096 = 341 * 12 +
    // 4, so the data ends on a whole "Z40\r" before the two control sequences, making a chunk of
    // 4110 bytes.
    for (int i = 0; i < 4096; ++i) chunk.push_back(static_cast<char>("Z40\rB41\rxyz\r"[i % 12]));
    chunk.append(reinterpret_cast<const char*>(dtrOn), sizeof dtrOn);
    chunk.append(reinterpret_cast<const char*>(dtrOff), sizeof dtrOff);
    size_t sent = 0, at = 0;
    char buf[65536];
    while (sent < bytes) {
        pollfd p{s, POLLIN | POLLOUT, 0};
        // Waits for both directions, so replies are taken while data goes out. Five seconds
        // without either ends the session early.
        if (poll(&p, 1, 5000) <= 0) break;
        if (p.revents & POLLIN) {
            if (recv(s, buf, sizeof buf, 0) <= 0) break;
        }
        if (p.revents & POLLOUT) {
            // MSG_NOSIGNAL turns a closed peer into an error return here, where SIGPIPE would end
            // the whole run.
            ssize_t w = send(s, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += static_cast<size_t>(w);
            // A short write resumes where it stopped: 4000 of 4110 bytes leave at = 4000, the next
            // send offers 110, and at wraps to 0.
            at = (at + static_cast<size_t>(w)) % chunk.size();
        }
    }
    // Closes only the sending side, then reads until the peer closes or fails, so its last replies
    // are still consumed.
    shutdown(s, SHUT_WR);
    while (recv(s, buf, sizeof buf, 0) > 0) {
    }
    close(s);
    return sent >= bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: server_soak VESK_CLI [SESSIONS [BYTES]]\n");
        return 2;
    }
    const int sessions = argc > 2 ? std::atoi(argv[2]) : 1000;
    const size_t bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
    int out[2];
    if (pipe(out) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(argv[1], argv[1], "sim", "--listen", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    // With the parent's write end closed, the read below returns 0 if the child exits without
    // printing, and does not wait forever.
    close(out[1]);
    char line[128] = {0};
    ssize_t n = read(out[0], line, sizeof line - 1);
    std::string l(line, n > 0 ? static_cast<size_t>(n) : 0);
    // Takes the number after the last colon of the child's first output; empty output gives 0 and
    // ends the run.
    const int port = std::atoi(l.substr(l.rfind(':') + 1).c_str());
    if (port <= 0) return 1;
    usleep(100000);
    const long before = statusKib(pid, "VmRSS:");
    long at10 = 0;
    int ok = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < sessions; ++i) {
        ok += session(port, bytes) ? 1 : 0;
        // With 1000 sessions this is read after the 100th; with fewer than 10 it stays 0.
        if (i + 1 == sessions / 10) at10 = statusKib(pid, "VmRSS:");
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Must come before the kill, since the figures vanish with the process.
    const long after = statusKib(pid, "VmRSS:"), peak = statusKib(pid, "VmHWM:");
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::printf("sessions=%d ok=%d mb=%.1f seconds=%.1f rss_before_kib=%ld rss_after_tenth_kib=%ld "
                "rss_after_kib=%ld peak_kib=%ld\n",
                sessions, ok, sessions * static_cast<double>(bytes) / 1e6, secs, before, at10, after, peak);
    return 0;
}
