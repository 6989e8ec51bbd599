// Worker processes of the command line: this program started again with
// other arguments, its standard output and error read through pipes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct ChildProcess {
    int pid = -1;
    int in = -1;   // its standard input, to write (when asked for; else it shares ours)
    int out = -1;  // its standard output, to read
    int err = -1;  // its standard error, to read
    intptr_t handle = 0;  // the system's handle for it, where it has one
    intptr_t stop = 0;    // what asks it to stop, where that is not a signal
    // Set before it starts: it runs in a process group of its own (a job
    // object on Windows), which killChild ends whole, whatever it started.
    bool group = false;
    intptr_t job = 0;  // Windows: the job object that holds it and its children
};

// Starts this program with `args` (argv[1..]) and, besides this process's
// environment, the variables `env`: what must not show in a process list
// (a password) goes there, never into the arguments. With `pipeInput` its
// standard input is a pipe that this process writes (child->in); else it
// reads this process's own. False with why.
bool startSelf(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
               ChildProcess* child, std::string* why, bool pipeInput = false);
// The same for another program, by its path (a front end that is not the
// command line starts the command line's workers). With withoutOwnVariables
// the child gets none of this process's VESK_* variables (a program of the
// plant's, which must not see the record database's address and password).
bool startProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env, ChildProcess* child, std::string* why,
                  bool pipeInput = false, bool withoutOwnVariables = false);
// The program a command names: a name with a folder in it as it is, a bare
// name looked up along PATH (and, on Windows, with .exe added). "" when
// none is found.
std::string findProgram(const std::string& name);

// A program run to its end: what it printed and how it ended.
struct ProgramRun {
    enum class Ended { Exited, TimedOut, Stopped, NotStarted } ended = Ended::NotStarted;
    int status = -1;       // its exit status, when it exited
    std::string out, err;  // what it printed (the first 64 KB of each)
    std::string why;       // why it did not start
};
// Runs `program` with `args` and the variables `env` (and none of this
// process's VESK_*), its input closed, for at most timeoutSeconds; a
// program still running then, or when `stop` says so, is ended.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env, double timeoutSeconds,
                      const std::function<bool()>& stop = {});
// Writes all of `text` to a child's input: false once the child has closed it.
bool writeAll(int fd, const std::string& text);
// Waits up to timeoutMs until one of the descriptors has something to read
// (or has ended); marks each that has.
void waitReadable(const std::vector<int>& fds, int timeoutMs, std::vector<bool>* ready);
// Reads what is there: bytes read, 0 at the end, -1 when nothing yet.
long readSome(int fd, char* buf, size_t n);
void closeFd(int fd);
// Asks the child to stop at its next safe point (as Ctrl-C would).
void interruptChild(const ChildProcess& child);
// Ends the child at once, wherever it is (a worker that hangs).
void killChild(const ChildProcess& child);
// Collects a child that has ended: true with its exit status (128 + signal
// for a child killed by a signal); false while it runs (or with wait, after
// it ended).
bool reapChild(const ChildProcess& child, bool wait, int* status);

// This process's id, and whether the process with that id still runs (a
// worker that outlives its runner stops).
long processId();
bool processAlive(long pid);

}  // namespace platform
