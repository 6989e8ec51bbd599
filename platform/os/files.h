// Files as the tool needs them, with the system's own reasons in the errors:
// what a path is, whether two names are one file, whole-file reads that notice
// a file changing under them, durable replacement and appends, and a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct FileStatus {
    bool exists = false;
    bool regular = false;
    bool directory = false;
    long long size = 0;
    std::string error;     // the system's reason when it does not exist or cannot be looked at
    bool notFound = false; // ... and that reason is "no such file"
};
FileStatus fileStatus(const std::string& path);

// True when both names lead to the same file (not compared by name).
bool sameFile(const std::string& a, const std::string& b);
// The path with links and ".." resolved; the path itself when that fails.
std::string canonicalPath(const std::string& path);
// The folder of the running program.
std::string executableDirectory();
bool makeDirectory(const std::string& path, std::string* why);
void setEnvironment(const std::string& name, const std::string& value);

// Reads exactly n bytes, the whole file, through one open handle. 0, or
// -3 cannot open, -4 short or unreadable, FILE_CHANGED (-5) when its size or
// time of change moved during the read or a second read differs.
constexpr int kFileChanged = -5;
int readWholeFile(const std::string& path, void* buffer, size_t n);
// Reads at most max bytes of a small file; false with why.
bool readSmallFile(const std::string& path, size_t max, std::string* out, std::string* why);

// Replaces a file's content so that a crash leaves the old or the new one,
// never a mix: a new file written and synced, renamed over the old, the folder
// synced. False with why.
bool replaceFileDurably(const std::string& path, const std::string& content, std::string* why);
// Appends and syncs. False with why.
bool appendDurably(const std::string& path, const std::string& text, std::string* why);

// An exclusive lock on a lock file, held for the object's lifetime (waits).
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return handle_ != -1; }
    const std::string& error() const { return error_; }

private:
    intptr_t handle_ = -1;  // a descriptor or a HANDLE
    std::string error_;
};

}  // namespace platform
