/*
 * Carries out the file operations on Linux system calls: reading, replacing, appending, describing
 * and locking. Both whole-file reads go through openRegular, which hands back an open handle
 * together with the status taken from that handle, so the checks and the bytes concern the same
 * file even if the name is moved meanwhile. Writers go through writeAll and count as successful
 * only after fsync. Failures come back as text built from errno, or as a code. FileLock keeps its
 * descriptor open for as long as it holds the lock.
 */
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/clock/deadline.h"
#include "platform/os/files.h"

namespace platform {
namespace {

// Reads errno as it stands, so it has to be called before any clean-up call that could overwrite
// it.
std::string reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// One write may take only part of the data, so the loop goes on from `done`. A signal before
// anything was written just repeats the call, and a result of 0 counts as failure so that the loop
// cannot spin. An empty string succeeds without a write.
bool writeAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// What a path that is not a regular file is, for a message.
std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

// Opens a regular file for reading: never waits for a FIFO's writer nor a
// device (opened without blocking, then looked at through the handle), and
// refuses what is not a regular file. -1 with why.
int openRegular(const std::string& path, struct stat* st, std::string* why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = reason("cannot read " + path);
        return -1;
    }
    if (fstat(fd, st) != 0) {
        *why = reason("cannot read " + path);
        close(fd);
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        // A named kind begins with "a" and is added in brackets, as in "not a regular file (a
        // FIFO)"; the fallback text begins with "n" and is left out, as it would only repeat the
        // message.
        const std::string kind = kindOf(st->st_mode);
        *why = "cannot read " + path + ": not a regular file" + (kind[0] == 'a' ? " (" + kind + ")" : "");
        close(fd);
        return -1;
    }
    // Non-blocking mode was wanted only for the open itself; the callers' read loops expect
    // ordinary blocking reads.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// A bare name such as "a.txt" has an empty parent, which open() would reject, so it becomes ".";
// "/x/a.txt" gives "/x".
std::string directoryOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

}  // namespace

FileStatus fileStatus(const std::string& path) {
    FileStatus s;
    struct stat st{};
    // stat follows links, so the fields describe the file a link leads to, and a dangling link is
    // reported as not found.
    if (stat(path.c_str(), &st) != 0) {
        s.error = std::strerror(errno);
        s.notFound = errno == ENOENT;
        return s;
    }
    s.exists = true;
    s.regular = S_ISREG(st.st_mode);
    s.directory = S_ISDIR(st.st_mode);
    s.size = static_cast<long long>(st.st_size);
    s.links = static_cast<unsigned>(st.st_nlink);
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
    s.mode = static_cast<int>(st.st_mode & 07777);
    s.writable = (st.st_mode & 0222) != 0;
    return s;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    // Device and inode together identify a file, so hard links and symbolic links to it match. If
    // either name cannot be looked at, the answer is false.
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::string canonicalPath(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? std::string(real) : path;
}

std::string executableDirectory() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink writes no terminating zero, so the length it returned bounds the string.
    std::string p(buf, static_cast<size_t>(n));
    auto slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool makeDirectory(const std::string& path, std::string* why) {
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    *why = reason("cannot make the folder " + path);
    return false;
}

void setEnvironment(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }

int readWholeFile(const std::string& path, void* buffer, size_t n, std::string* why) {
    struct stat before{}, after{};
    std::string ignored;
    const int fd = openRegular(path, &before, why ? why : &ignored);
    if (fd < 0) return -3;
    size_t got = 0;
    bool err = false;
    auto* out = static_cast<unsigned char*>(buffer);
    while (got < n) {
        ssize_t r = read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            err = r < 0;
            break;
        }
        got += static_cast<size_t>(r);
    }
    // The size and time are compared with those from before the read. A size other than n also
    // counts as a change: a 5000-byte file read with n = 4096 fills the buffer, yet yields
    // kFileChanged.
    const bool statted = fstat(fd, &after) == 0;
    bool changed = !statted || after.st_size != before.st_size ||
                   after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                   after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || static_cast<size_t>(before.st_size) != n;
    // The time of change moves in clock ticks, so a rewrite within one tick
    // of the first look escapes it: the bytes are read once more and must be
    // the same.
    if (!err && !changed && got == n) {
        unsigned char again[4096];
        for (size_t at = 0; at < got && !changed;) {
            // pread leaves the file offset alone and compares in pieces: 10000 bytes are checked
            // as 4096, 4096 and 1808. An early end or an error counts as a change too.
            ssize_t r = pread(fd, again, std::min(sizeof again, got - at), static_cast<off_t>(at));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || std::memcmp(again, out + at, static_cast<size_t>(r)) != 0) changed = true;
            at += r > 0 ? static_cast<size_t>(r) : 0;
        }
    }
    close(fd);
    if (err) return -4;
    if (changed) return kFileChanged;
    if (got != n) return -4;
    return 0;
}

bool readSmallFile(const std::string& path, size_t max, std::string* out, std::string* why) {
    struct stat st{};
    const int fd = openRegular(path, &st, why);
    if (fd < 0) return false;
    // Refused by its size before a byte of it is read.
    if (static_cast<unsigned long long>(st.st_size) > max) {
        *why = path + " is larger than the " + std::to_string(max) + " bytes such a file holds";
        close(fd);
        return false;
    }
    out->clear();
    std::string chunk(65536, '\0');  // a journal may hold megabytes
    for (;;) {
        const ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = reason("cannot read " + path);
            close(fd);
            return false;
        }
        if (n == 0) break;
        out->append(chunk.data(), static_cast<size_t>(n));
        // The limit is checked again because the file can grow after fstat, or report size 0 as
        // files under /proc do. `out` may exceed max by at most one chunk before this stops it,
        // and then keeps the partial content.
        if (out->size() > max) {
            *why = path + " is larger than the " + std::to_string(max) + " bytes such a file holds";
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

bool replaceFileDurably(const std::string& path, const std::string& content, std::string* why) {
    struct stat old{};
    // An existing file's permissions carry over to its replacement; a new file gets 0644.
    const mode_t mode = stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    // A name of its own, made exclusively: a link planted under a guessable
    // name is never followed, and a file of that name is never truncated.
    static unsigned counter = 0;
    std::string tmp;
    int out = -1;
    for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
        tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(++counter);
        out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another attempt, with the next counter value; other
        // errors would recur.
        if (out < 0 && errno != EEXIST) break;
    }
    if (out < 0) {
        *why = reason("cannot write " + tmp);
        return false;
    }
    // The file starts as 0600, so others cannot open it while it is being filled. The sync comes
    // before the rename, or a crash could leave the final name on incomplete content.
    const bool written = writeAll(out, content) && fchmod(out, mode) == 0 && fsync(out) == 0;
    close(out);
    if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
        *why = reason("cannot write " + path);
        unlink(tmp.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself last through a crash. The new content is already
    // in place by now, so a failure here does not change the result.
    int dir = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

int createNewFile(const std::string& path, FILE** out, std::string* why) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        // With O_EXCL a symbolic link counts as a taken name, even one that leads nowhere.
        if (errno == EEXIST) return 0;
        *why = "cannot make " + path + ": " + std::strerror(errno);
        return -1;
    }
    *out = fdopen(fd, "wb");
    if (!*out) {
        *why = "cannot write " + path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return 1;
}

bool appendDurably(const std::string& path, const std::string& text, std::string* why) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = reason("cannot write " + path);
        return false;
    }
    // O_APPEND puts each write at the current end of the file. After a failure part-way, the bytes
    // already written stay there.
    const bool ok = writeAll(fd, text) && fsync(fd) == 0;
    close(fd);
    if (!ok) *why = reason("cannot write " + path);
    return ok;
}

FileLock::FileLock(const std::string& path, const LockWait& wait) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error_ = reason("cannot lock " + path);
        return;
    }
    // A negative wait becomes 1e9 seconds, about 31 years, which serves as for ever.
    const Deadline deadline = Deadline::inRealTime(wait.seconds < 0 ? 1e9 : wait.seconds);
    std::string holder;
    for (bool told = false;; told = true) {
        // The non-blocking attempt keeps control in this loop, so cancel and the deadline can be
        // checked between tries. It comes before both, so a free lock is taken even with a wait of
        // zero.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error_ = reason("cannot lock " + path);
            close(fd);
            return;
        }
        if (!told) {
            char pid[32] = {0};
            // The number is read without holding the lock, so the file may be empty at that
            // moment; strtol then gives 0 and the holder stays unnamed. "1234\n" gives "process
            // 1234".
            const ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
            const long who = n > 0 ? std::strtol(pid, nullptr, 10) : 0;
            holder = who > 0 ? "process " + std::to_string(who) : "";
            if (wait.onBusy) wait.onBusy(holder);
        }
        if (wait.cancel && wait.cancel()) {
            cancelled_ = true;
            error_ = "stopped while waiting for " + path;
            close(fd);
            return;
        }
        if (deadline.passed()) {
            timedOut_ = true;
            error_ = path + " stayed locked" + (holder.empty() ? "" : " by " + holder) + " for more than " +
                     std::to_string(static_cast<long>(wait.seconds)) + " s";
            close(fd);
            return;
        }
        deadline.sleep(std::chrono::milliseconds(50));
    }
    // Who holds it, for those who wait (a courtesy: the lock is held whether
    // or not this is written).
    const std::string me = std::to_string(getpid()) + "\n";
    // Emptied first, since a shorter number would otherwise leave the tail of a longer one behind
    // it.
    if (ftruncate(fd, 0) == 0) {
        const ssize_t w = pwrite(fd, me.data(), me.size(), 0);
        (void)w;
    }
    // Set only once the lock is taken; the failing paths close fd themselves and leave -1, so
    // held() is false and the destructor has nothing to close.
    handle_ = fd;
}

// The lock file stays on disk with the old number in it. Removing it would let a newcomer lock a
// fresh file of that name while another process still holds the old one.
FileLock::~FileLock() {
    if (handle_ >= 0) close(static_cast<int>(handle_));  // closing releases the lock
}

}  // namespace platform
