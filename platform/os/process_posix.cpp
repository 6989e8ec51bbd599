#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/os/process.h"

extern char** environ;

namespace platform {

bool startSelf(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
               ChildProcess* child, std::string* why, bool pipeInput) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        *why = "cannot find this program's own file";
        return false;
    }
    // readlink writes no terminating zero; the byte held back from its size leaves room for this
    // one.
    self[n] = '\0';
    return startProgram(self, args, env, child, why, pipeInput);
}

namespace {

// The child's environment, made before it is forked (nothing is allocated
// between fork and exec): this process's, without what `env` replaces and,
// when asked, without this tool's own variables; then `env`.
std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& env,
                                          bool withoutOwnVariables) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        // An entry without '=' makes find return npos, so the whole entry counts as the name.
        const std::string name = entry.substr(0, entry.find('='));
        if (withoutOwnVariables && name.rfind("VESK_", 0) == 0) continue;
        bool replaced = false;
        for (const auto& kv : env) replaced = replaced || kv.first == name;
        if (!replaced) out.push_back(entry);
    }
    // Added last, after the inherited entries of the same names were dropped: with "A=1" inherited
    // and {"A", "2"} given, the child sees just "A=2".
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

// A name with a slash is checked as a path and PATH is not searched. "" means not found.
std::string findProgram(const std::string& name) {
    if (name.empty()) return "";
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t at = 0;
    // The test is <= so that an empty last entry is still looked at. An empty entry means the
    // current folder: "/a::/b" tries "/a", "." and "/b", and "/bin:" tries "/bin" and then ".".
    while (at <= dirs.size()) {
        const size_t colon = std::min(dirs.find(':', at), dirs.size());
        const std::string dir = dirs.substr(at, colon - at);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        at = colon + 1;
    }
    return "";
}

bool startProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env, ChildProcess* child, std::string* why,
                  bool pipeInput, bool withoutOwnVariables) {
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || (pipeInput && pipe2(in, O_CLOEXEC) != 0)) {
        *why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    // A child that ended closes its input: writing to it is then an error
    // to handle, not a signal that ends this process.
    if (pipeInput) signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> ptrs;
    for (auto& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    std::vector<std::string> environment = childEnvironment(env, withoutOwnVariables);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        *why = "cannot start " + program + ": " + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        if (child->group) setpgid(0, 0);
        if (pipeInput) dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(program.c_str(), ptrs.data(), envp.data());
        _exit(127);
    }
    // Set on both sides, so that the group exists whichever runs first.
    if (child->group) setpgid(pid, pid);
    close(out[1]);
    close(err[1]);
    if (pipeInput) close(in[0]);
    child->in = in[1];
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    child->pid = pid;
    child->out = out[0];
    child->err = err[0];
    return true;
}

void waitReadable(const std::vector<int>& fds, int timeoutMs, std::vector<bool>* ready) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    ready->assign(fds.size(), false);
    // On a timeout or an error, a signal's interruption included, nothing is marked ready and the
    // caller simply looks again.
    if (poll(p.data(), p.size(), timeoutMs) <= 0) return;
    // A hangup or error counts as ready too, so that the caller reads and learns of the end.
    for (size_t i = 0; i < p.size(); ++i) (*ready)[i] = (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Returns the bytes read, 0 at the end or on a lasting error, and -1 when there is nothing for
// now. This differs from read: a caller closes the stream on 0 and tries again on -1.
long readSome(int fd, char* buf, size_t n) {
    ssize_t r = read(fd, buf, n);
    if (r < 0) return (errno == EAGAIN || errno == EINTR) ? -1 : 0;
    return static_cast<long>(r);
}

// Goes on after partial writes and interruptions. On false, part of the text may already have gone
// out.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void closeFd(int fd) {
    if (fd >= 0) close(fd);
}

void interruptChild(const ChildProcess& child) {
    // The guard matters: kill takes 0 as this process's own group and -1 as every process it may
    // signal.
    if (child.pid > 0) kill(child.pid, SIGINT);
}

void killChild(const ChildProcess& child) {
    if (child.pid <= 0) return;
    // A child in a group of its own goes with everything it started (a
    // hook's shell and the program it waits for).
    if (child.group) kill(-child.pid, SIGKILL);
    kill(child.pid, SIGKILL);  // a stopped process too
}

// False leaves *status alone: the child still runs (without `wait`) or waitpid failed. An exit
// code of 3 gives 3; an end by SIGKILL gives 128 + 9 = 137. After true the system may reuse the
// pid, so it must not be signalled again.
bool reapChild(const ChildProcess& child, bool wait, int* status) {
    int st = 0;
    pid_t r = waitpid(child.pid, &st, wait ? 0 : WNOHANG);
    if (r != child.pid) return false;
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return true;
}

long processId() { return static_cast<long>(getpid()); }

bool processAlive(long pid) {
    if (pid <= 0) return false;
    // Signal 0 sends nothing and just checks the pid. EPERM means that the process exists but
    // belongs to someone else.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // A process that ended but is not reaped yet (a zombie) is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program's name stands in parentheses and may hold some itself, so the last ')' counts.
    // In "12 (a) b) Z 1" the state is two characters after it.
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace platform
