// A program run to its end, on the per-system worker operations: its
// output read as it comes (so that a talkative program never blocks on a
// full pipe), ended when it takes too long.
#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/os/process.h"

namespace platform {
namespace {

constexpr size_t kKeep = 64 * 1024;  // what is kept of each stream
constexpr int kLookMs = 20;

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env, double timeoutSeconds,
                      const std::function<bool()>& stop) {
    ProgramRun run;
    ChildProcess child;
    // In a group of its own: a program that outlives its time is ended with
    // whatever it started (a shell script's commands).
    child.group = true;
    // Its input is a pipe closed at once: a program that reads it sees the
    // end, never what a scanner types into this process.
    if (!startProgram(program, args, env, &child, &run.why, true, true)) return run;
    closeFd(child.in);
    const auto started = std::chrono::steady_clock::now();
    bool outOpen = true, errOpen = true;
    run.ended = ProgramRun::Ended::Exited;
    // Past its time, or asked to stop: the program is ended where it is.
    auto givenUp = [&] {
        const bool late = secondsSince(started) > timeoutSeconds;
        if (!late && !(stop && stop())) return false;
        run.ended = late ? ProgramRun::Ended::TimedOut : ProgramRun::Ended::Stopped;
        killChild(child);
        return true;
    };
    char buf[4096];
    while (outOpen || errOpen) {
        if (givenUp()) break;
        std::vector<int> fds;
        if (outOpen) fds.push_back(child.out);
        if (errOpen) fds.push_back(child.err);
        std::vector<bool> ready;
        waitReadable(fds, kLookMs, &ready);
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!ready[i]) continue;
            const bool isOut = fds[i] == child.out;
            const long n = readSome(fds[i], buf, sizeof buf);
            if (n == 0) (isOut ? outOpen : errOpen) = false;
            if (n <= 0) continue;
            std::string& kept = isOut ? run.out : run.err;
            if (kept.size() < kKeep) kept.append(buf, std::min(static_cast<size_t>(n), kKeep - kept.size()));
        }
    }
    closeFd(child.out);
    closeFd(child.err);
    // Its streams closed: it has ended, or ends now (a program that closed
    // them and still runs is waited for within the same time).
    int status = -1;
    while (run.ended == ProgramRun::Ended::Exited && !reapChild(child, false, &status) && !givenUp())
        std::this_thread::sleep_for(std::chrono::milliseconds(kLookMs));
    if (run.ended != ProgramRun::Ended::Exited) reapChild(child, true, &status);
    run.status = status;
    return run;
}

}  // namespace platform
