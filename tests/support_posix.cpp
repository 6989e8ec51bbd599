// Test fixtures that need POSIX: child processes, pseudo-terminals, a TCP
// relay, the simulated board behind a pseudo-terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "app/main_panel.h"
#include "platform/ui/ui.h"
#include "tests/support.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

namespace test {

Child::Child(const std::string& program, std::vector<std::string> args, bool withInput) {
    int pipeFd[2], inFd[2] = {-1, -1};
    if (pipe(pipeFd) != 0) return;
    if (withInput && pipe(inFd) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(pipeFd[1], 1);
        close(pipeFd[0]);
        close(pipeFd[1]);
        if (withInput) {
            dup2(inFd[0], 0);
            close(inFd[0]);
            close(inFd[1]);
        }
        execProgram(program, args);
    }
    close(pipeFd[1]);
    out_ = pipeFd[0];
    if (withInput) {
        close(inFd[0]);
        in_ = inFd[1];
    }
}

Child::~Child() {
    closeInput();
    if (status_ < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

bool Child::write(const std::string& text) {
    size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return in_ >= 0;
}

void Child::closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

std::string Child::readLine(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (buffered_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) break;
        buffered_.append(buf, static_cast<size_t>(n));
    }
    auto nl = buffered_.find('\n');
    if (nl == std::string::npos) return "";
    std::string line = buffered_.substr(0, nl);
    buffered_.erase(0, nl + 1);
    return line;
}

int Child::wait(double seconds) {
    if (status_ >= 0) return status_;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            break;
        }
        // What it still writes is taken in (kept for readLine): a child whose
        // output pipe is full could not write its last words, nor end.
        pollfd p{out_, POLLIN, 0};
        if (out_ >= 0 && poll(&p, 1, 10) > 0) {
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n > 0) buffered_.append(buf, static_cast<size_t>(n));
            else usleep(10000);
        } else if (out_ < 0) {
            usleep(10000);
        }
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return status_;
}

void Child::terminate() {
    if (pid_ > 0 && status_ < 0) kill(pid_, SIGTERM);
}

int openPty(std::string* slave) {
    // Not inherited by the programs a test starts: a pty whose master lives
    // on in a child never hangs up.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    *slave = ptsname(master);
    return master;
}

std::string binDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self(buf, static_cast<size_t>(n > 0 ? n : 0));
    return self.substr(0, self.rfind('/'));
}

std::string sourceDir() { return VESK_TEST_SOURCE_DIR; }

}  // namespace test

namespace test {

namespace {
using SteadyClock = std::chrono::steady_clock;

struct Chunk {
    SteadyClock::time_point due;
    std::string bytes;
};

// Sends whole chunks that are due; false when the peer is gone.
bool deliver(int fd, std::deque<Chunk>& q) {
    while (!q.empty() && q.front().due <= SteadyClock::now()) {
        const std::string& b = q.front().bytes;
        size_t done = 0;
        while (done < b.size()) {
            ssize_t w = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (w > 0) {
                done += static_cast<size_t>(w);
            } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 10);
            } else {
                return false;
            }
        }
        q.pop_front();
    }
    return true;
}
}  // namespace

DelayProxy::DelayProxy(int targetPort, std::chrono::milliseconds delay)
    : target_(targetPort), delay_(delay) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

DelayProxy::~DelayProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listen_);
}

void DelayProxy::run() {
    while (!stop_) {
        pollfd lp{listen_, POLLIN, 0};
        if (poll(&lp, 1, 50) <= 0) continue;
        int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target_));
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(server);
            close(client);
            continue;
        }
        std::deque<Chunk> up, down;  // client to server, server to client
        bool open = true;
        while (!stop_ && (open || !up.empty() || !down.empty())) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            int ms = 2;
            poll(p, open ? 2 : 0, ms);
            for (int i = 0; i < 2 && open; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                (i == 0 ? up : down).push_back({SteadyClock::now() + delay_, std::string(buf, static_cast<size_t>(n))});
            }
            if (!deliver(server, up) || !deliver(client, down)) break;
            if (!open) break;
        }
        close(server);
        close(client);
    }
}

PtyBoard::PtyBoard(std::shared_ptr<sim::SimTarget> board, long baud, bool traceDtr) : traceDtr_(traceDtr) {
    master_ = openPty(&slave_);
    // Neither side of the board's loop may block while it holds the lock.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    keep_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(keep_, &t);
    cfmakeraw(&t);
    tcsetattr(keep_, TCSANOW, &t);
    platform::LineModel m;
    m.baud = baud;
    m.txCapacity = 16;  // a UART's receive FIFO: the board takes bytes at line speed
    m.recordWire = false;
    board_ = board;
    line_ = std::make_unique<platform::MemLine>(std::move(board), m);
    if (traceDtr_) {
        platform::setComTrace([this](int, char dir, const char* data, size_t) {
            if (dir == 'D') setDtr(data[0] == '1');
            if (dir == 'S') setRts(data[0] == '1');
        });
    }
    thread_ = std::thread([this] { run(); });
}

void PtyBoard::setDtr(bool on) { lineChanged(false, on); }
void PtyBoard::setRts(bool on) { lineChanged(true, on); }

void PtyBoard::lineChanged(bool rts, bool on) {
    const sim::ResetWiring w = board_->faults().reset;
    const bool wired = rts ? w == sim::ResetWiring::Rts || w == sim::ResetWiring::RtsInverted
                           : w == sim::ResetWiring::Dtr || w == sim::ResetWiring::DtrInverted;
    // A UART's drain returns once the bytes are on the wire; a pseudo-
    // terminal's returns once they wait in the master, which this thread
    // has yet to pass to the board at line speed. So the edge waits here
    // (outside the lock, which the board's thread needs to take them) until
    // the board has taken what was written before it, as the wire would
    // have delivered it, however late the board's thread runs.
    if (wired) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            bool pending = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                int inMaster = 0;
                if (ioctl(master_, FIONREAD, &inMaster) < 0) inMaster = 0;
                pending = inMaster > 0 || line_->outQueued() > 0;
            }
            if (!pending) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // On its reset line, the board loses what it had not taken yet.
    if (wired) tcflush(master_, TCIFLUSH);
    if (rts)
        line_->setRts(on);
    else
        line_->setDtr(on);
}

PtyBoard::~PtyBoard() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (traceDtr_) platform::setComTrace(nullptr);
    close(keep_);
    close(master_);
}

void PtyBoard::run() {
    while (!stop_) {
        // Wait outside the lock, then look again inside it: a reset line
        // change (lineChanged) may flush the master's input in between, and
        // a read after a poll that no longer holds would block with the lock
        // held, and with it every later line change.
        pollfd wait{master_, POLLIN, 0};
        poll(&wait, 1, 1);
        std::lock_guard<std::mutex> lock(mutex_);
        pollfd p{master_, POLLIN, 0};
        poll(&p, 1, 0);
        long room = static_cast<long>(line_->model().txCapacity) - line_->outQueued();
        if (room > 0 && (p.revents & POLLIN)) {
            uint8_t buf[64];
            ssize_t n = read(master_, buf, std::min(sizeof buf, static_cast<size_t>(room)));
            if (n > 0) line_->write(buf, static_cast<size_t>(n), platform::Nanos(0));
        }
        uint8_t out[512];
        long got = line_->read(out, sizeof out, platform::Nanos(0));
        if (got > 0) toTool_.append(reinterpret_cast<const char*>(out), static_cast<size_t>(got));
        if (!toTool_.empty()) {
            ssize_t w = write(master_, toTool_.data(), toTool_.size());
            if (w > 0) toTool_.erase(0, static_cast<size_t>(w));
        }
    }
}

}  // namespace test

namespace test {

std::string cliPath() { return binDir() + "/vesk-cli"; }

void execProgram(const std::string& program, std::vector<std::string> args) {
    std::vector<char*> argv;
    std::string prog = program;
    argv.push_back(prog.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
}

std::string readFile(const std::string& path) {
    // A file that fails while it is read (a process's /proc file once the
    // process has ended) reads as empty rather than end the test program.
    try {
        std::ifstream f(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return "";
    }
}



CliRun runCli(std::vector<std::string> args, const std::string& input, bool virtualClock,
              const std::function<void()>& whileRunning) {
    int inPipe[2], outPipe[2], errPipe[2];
    EXPECT_EQ(pipe(inPipe), 0);
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
        if (virtualClock) setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
        execProgram(cliPath(), args);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (!input.empty()) {
        ssize_t w = write(inPipe[1], input.data(), input.size());
        (void)w;
    }
    // Standard input closes once the helper (the far end) has done its part.
    std::atomic<bool> helperDone{!whileRunning};
    std::thread helper;
    if (whileRunning) helper = std::thread([&] {
        whileRunning();
        helperDone = true;
    });
    CliRun r;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    bool inputClosed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (!inputClosed && helperDone) {
            close(inPipe[1]);
            inputClosed = true;
        }
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    if (helper.joinable()) helper.join();
    if (!inputClosed) close(inPipe[1]);
    if (open > 0) kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    close(outPipe[0]);
    close(errPipe[0]);
    return r;
}


}  // namespace test
