// Files as the tool needs them, with the system's own reasons in the errors:
// what a path is, whether two names are one file, whole-file reads that notice
// a file changing under them, durable replacement and appends, and a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct FileStatus {
    bool exists = false;
    bool regular = false;
    bool directory = false;
    long long size = 0;
    unsigned links = 0;    // names the file has (hard links)
    bool writable = false; // it has a write permission bit at all (0444 has none)
    int mode = 0;          // its permission bits
    std::string error;     // the system's reason when it does not exist or cannot be looked at
    bool notFound = false; // ... and that reason is "no such file"
};
FileStatus fileStatus(const std::string& path);

// True when both names lead to the same file (not compared by name).
bool sameFile(const std::string& a, const std::string& b);
// The path with links and ".." resolved; the path itself when that fails.
std::string canonicalPath(const std::string& path);
// The last part of a path (after its last / or \\), and the folder before
// it ("" when the path names no folder).
std::string fileName(const std::string& path);
std::string folderOf(const std::string& path);
// The folder of the running program.
std::string executableDirectory();
bool makeDirectory(const std::string& path, std::string* why);
// The folder and every folder above it that is missing (as mkdir -p).
bool makeDirectories(const std::string& path, std::string* why);
void setEnvironment(const std::string& name, const std::string& value);

// Reads exactly n bytes, the whole file, through one open handle. 0, or
// -3 cannot open (the system's reason in *why, or not a regular file), -4
// short or unreadable, FILE_CHANGED (-5) when its size or time of change
// moved during the read or a second read differs. What is not a regular
// file (a FIFO, a device, a folder) is refused without waiting on it.
constexpr int kFileChanged = -5;
int readWholeFile(const std::string& path, void* buffer, size_t n, std::string* why = nullptr);
// Reads a small file whole; false with why: it cannot be read (the
// system's reason), it is not a regular file (refused without waiting on a
// FIFO or a device), or it holds more than max bytes (refused by its size,
// before it is read).
bool readSmallFile(const std::string& path, size_t max, std::string* out, std::string* why);

// Replaces a file's content so that a crash leaves the old or the new one,
// never a mix: a new file made beside it under a name of its own (created
// exclusively, never through a link), written and synced, given the old
// file's permissions, renamed over the old one, the folder synced. The path
// must name the file itself, not a link to it. False with why.
bool replaceFileDurably(const std::string& path, const std::string& content, std::string* why);
// Appends and syncs. False with why.
bool appendDurably(const std::string& path, const std::string& text, std::string* why);
// Makes a new file for writing where no file (nor link) of that name is:
// 1 with *out open, 0 when the name is taken already, -1 with why.
int createNewFile(const std::string& path, FILE** out, std::string* why);

// Output files (what, path) must not be any of the inputs, under whatever
// name: writing them would destroy the input. False with why.
bool outputsApart(const std::vector<std::string>& inputs,
                  const std::vector<std::pair<std::string, std::string>>& outputs, std::string* why);

// How long a lock is waited for, and what may stop the wait.
struct LockWait {
    double seconds = -1;                  // at most this long; below 0: for ever
    std::function<bool()> cancel;         // true stops the wait (Ctrl-C)
    // Called once when the lock is held elsewhere and the wait begins, with
    // who holds it ("process 1234"), where that is known.
    std::function<void(const std::string& holder)> onBusy;
};

// An exclusive lock on a lock file (made if missing, a link never followed),
// held for the object's lifetime. The holder's process number is kept in
// the file, so that one who waits can be told who holds it.
class FileLock {
public:
    FileLock(const std::string& path, const LockWait& wait = {});
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return handle_ != -1; }
    bool timedOut() const { return timedOut_; }
    bool cancelled() const { return cancelled_; }
    // Why it is not held ("cannot lock ...", or who held it too long).
    const std::string& error() const { return error_; }

private:
    intptr_t handle_ = -1;  // a descriptor or a HANDLE
    bool timedOut_ = false, cancelled_ = false;
    std::string error_;
};

}  // namespace platform
