// Files on Windows, through the wide-character API so that any name works.
#include <windows.h>
#include <sys/stat.h>
#include <wchar.h>
#include <io.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/clock/deadline.h"
#include "platform/os/files.h"
#include "platform/os/win32_text.h"

namespace platform {
namespace {

using win32::widen;

std::string reason(const std::string& what) { return what + ": " + win32::lastErrorText(); }

// Others may read, write, rename or delete while such a handle is open, so these lookups and reads
// do not get in their way. readWholeFile must therefore notice changes itself.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool writeAll(HANDLE h, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        DWORD w = 0;
        // WriteFile counts in 32 bits, so the text goes out in pieces of at most 1 MiB: 2.5 MiB
        // takes three calls when each writes all it is given.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(s.size() - done, 1 << 20));
        if (!WriteFile(h, s.data() + done, chunk, &w, nullptr) || w == 0) return false;
        done += w;
    }
    return true;
}

bool sameTimes(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

}  // namespace

FileStatus fileStatus(const std::string& path) {
    FileStatus s;
    struct _stat64 st {};
    // _wstat64 reports through errno, not the Win32 last error, so the text comes from strerror
    // instead of reason.
    if (_wstat64(widen(path).c_str(), &st) != 0) {
        s.error = std::strerror(errno);
        s.notFound = errno == ENOENT;
        return s;
    }
    s.exists = true;
    s.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    s.directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
    s.size = static_cast<long long>(st.st_size);
    s.links = static_cast<unsigned>(st.st_nlink);
    s.mode = static_cast<int>(st.st_mode & 0777);
    s.writable = (st.st_mode & _S_IWRITE) != 0;
    return s;
}

bool sameFile(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    auto info = [](const std::string& p, BY_HANDLE_FILE_INFORMATION* out) {
        // Access 0 asks for attributes only, so a file that another program holds without sharing
        // can still be looked up. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a
        // folder.
        HANDLE h = CreateFileW(widen(p).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        const bool ok = GetFileInformationByHandle(h, out) != 0;
        CloseHandle(h);
        return ok;
    };
    // A file index is unique only within its volume, so the serial number is compared as well. A
    // name that cannot be opened gives false.
    return info(a, &ia) && info(b, &ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

std::string canonicalPath(const std::string& path) {
    HANDLE h = CreateFileW(widen(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return path;
    wchar_t buf[32768];
    const DWORD n = GetFinalPathNameByHandleW(h, buf, 32768, FILE_NAME_NORMALIZED);
    CloseHandle(h);
    // When the buffer is too small, n is the size needed instead of the length written; the path
    // then comes back unchanged.
    if (n == 0 || n >= 32768) return path;
    std::wstring p(buf, n);
    // The longer prefix is tested first because the shorter one matches it too.
    // "\\?\UNC\server\share\f" becomes "\\server\share\f", and "\\?\C:\a" becomes "C:\a".
    if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        p = L"\\\\" + p.substr(8);
    } else if (p.rfind(L"\\\\?\\", 0) == 0) {
        p = p.substr(4);
    }
    return win32::narrow(p);
}

std::string executableDirectory() {
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    // A path that was cut short returns the full buffer size, which the second test catches.
    if (n == 0 || n >= 32768) return ".";
    std::string p = win32::narrow(std::wstring(buf, n));
    auto slash = p.find_last_of("\\/");
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool makeDirectory(const std::string& path, std::string* why) {
    // ERROR_ALREADY_EXISTS passes because another process may make the folder after
    // makeDirectories has looked.
    if (CreateDirectoryW(widen(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
    *why = reason("cannot make the folder " + path);
    return false;
}

void setEnvironment(const std::string& name, const std::string& value) {
    // Both the C run-time's copy (getenv) and the process's (workers).
    _putenv_s(name.c_str(), value.c_str());
    SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

namespace {

// Opens a file on disk for reading; a pipe, a device (CON, COM3, NUL) or a
// folder is refused, never read (a console would wait for typing).
// INVALID_HANDLE_VALUE with why.
HANDLE openRegular(const std::string& path, DWORD flags, std::string* why) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *why = reason("cannot read " + path);
        return h;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        *why = "cannot read " + path + ": not a regular file (a device or a pipe)";
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

}  // namespace

int readWholeFile(const std::string& path, void* buffer, size_t n, std::string* why) {
    std::string ignored;
    HANDLE h = openRegular(path, FILE_FLAG_SEQUENTIAL_SCAN, why ? why : &ignored);
    if (h == INVALID_HANDLE_VALUE) return -3;
    BY_HANDLE_FILE_INFORMATION before{}, after{};
    if (!GetFileInformationByHandle(h, &before)) {
        if (why) *why = reason("cannot read " + path);
        CloseHandle(h);
        return -3;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    auto readAt = [&](unsigned char* to, size_t want, size_t from, size_t* got) {
        *got = 0;
        while (*got < want) {
            OVERLAPPED at{};
            const unsigned long long off = from + *got;
            at.Offset = static_cast<DWORD>(off);
            at.OffsetHigh = static_cast<DWORD>(off >> 32);
            DWORD r = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(want - *got, 1 << 20));
            if (!ReadFile(h, to + *got, chunk, &r, &at)) return GetLastError() == ERROR_HANDLE_EOF;
            if (r == 0) return true;
            *got += r;
        }
        return true;
    };
    size_t got = 0;
    const bool err = !readAt(out, n, 0, &got);
    const unsigned long long size =
        (static_cast<unsigned long long>(before.nFileSizeHigh) << 32) | before.nFileSizeLow;
    bool changed = !GetFileInformationByHandle(h, &after) || after.nFileSizeHigh != before.nFileSizeHigh ||
                   after.nFileSizeLow != before.nFileSizeLow ||
                   !sameTimes(after.ftLastWriteTime, before.ftLastWriteTime) || size != n;
    // A rewrite within one tick of the file times escapes them: the bytes
    // are read once more and must be the same.
    if (!err && !changed && got == n) {
        unsigned char again[4096];
        for (size_t at = 0; at < got && !changed; at += sizeof again) {
            const size_t want = std::min(sizeof again, got - at);
            size_t r = 0;
            if (!readAt(again, want, at, &r) || r != want || std::memcmp(again, out + at, want) != 0) changed = true;
        }
    }
    CloseHandle(h);
    if (err) return -4;
    if (changed) return kFileChanged;
    if (got != n) return -4;
    return 0;
}

bool readSmallFile(const std::string& path, size_t max, std::string* out, std::string* why) {
    HANDLE h = openRegular(path, 0, why);
    if (h == INVALID_HANDLE_VALUE) return false;
    // Refused by its size before a byte of it is read.
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h, &size) && static_cast<unsigned long long>(size.QuadPart) > max) {
        *why = path + " is larger than the " + std::to_string(max) + " bytes such a file holds";
        CloseHandle(h);
        return false;
    }
    out->clear();
    std::string chunk(65536, '\0');  // a journal may hold megabytes
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) {
            *why = reason("cannot read " + path);
            CloseHandle(h);
            return false;
        }
        if (n == 0) break;
        out->append(chunk.data(), n);
        if (out->size() > max) {
            *why = path + " is larger than the " + std::to_string(max) + " bytes such a file holds";
            CloseHandle(h);
            return false;
        }
    }
    CloseHandle(h);
    return true;
}

bool replaceFileDurably(const std::string& path, const std::string& content, std::string* why) {
    // A name of its own, made exclusively (CREATE_NEW never opens what is there).
    static unsigned counter = 0;
    std::string tmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        tmp = path + ".tmp." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(++counter);
        // Share mode 0 keeps other programs from opening the half-written file for reading or
        // writing. A name already taken moves the loop on to the next number, up to 100 tries.
        h = CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) {
        *why = reason("cannot write " + tmp);
        return false;
    }
    // Flushed before the rename, so that the final name does not lead to content still held only
    // in the cache. The handle must be closed by then too: with share mode 0 it would block the
    // rename.
    const bool written = writeAll(h, content) && FlushFileBuffers(h);
    CloseHandle(h);
    // The rename is written through before it returns: no folder to sync.
    if (!written || !MoveFileExW(widen(tmp).c_str(), widen(path).c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *why = reason("cannot write " + path);
        // The old file is still in place when the rename fails, so only the new one is removed.
        DeleteFileW(widen(tmp).c_str());
        return false;
    }
    return true;
}

int createNewFile(const std::string& path, FILE** out, std::string* why) {
    // CREATE_NEW tests and creates in one step, so of two processes making the same name one gets
    // the file and the other gets 0. Others may read the file while it is open, but not write it.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) return 0;
        *why = reason("cannot make " + path);
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    *out = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (!*out) {
        *why = "cannot write " + path;
        // Once _open_osfhandle succeeds, the descriptor owns the handle and _close closes both;
        // CloseHandle is for the case where no descriptor was made. After success the caller's
        // fclose closes all of it.
        if (fd < 0) CloseHandle(h);
        else _close(fd);
        return -1;
    }
    return 1;
}

bool appendDurably(const std::string& path, const std::string& text, std::string* why) {
    // FILE_APPEND_DATA without general write access makes each write land at the end of the file,
    // wherever the handle's position is.
    HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *why = reason("cannot write " + path);
        return false;
    }
    const bool ok = writeAll(h, text) && FlushFileBuffers(h);
    if (!ok) *why = reason("cannot write " + path);
    CloseHandle(h);
    return ok;
}

FileLock::FileLock(const std::string& path, const LockWait& wait) {
    // Without FILE_SHARE_DELETE the file cannot be deleted or renamed while a holder or a waiter
    // has it open, so the path keeps leading to the file that is locked.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = reason("cannot lock " + path);
        return;
    }
    // The lock covers one byte far beyond the file's text, so that the
    // holder's process number stays readable for those who wait.
    const Deadline deadline = Deadline::inRealTime(wait.seconds < 0 ? 1e9 : wait.seconds);
    std::string holder;
    for (bool told = false;; told = true) {
        OVERLAPPED beyond{};
        // A range past the end of the file may be locked, and the file does not grow for it.
        beyond.OffsetHigh = 0x7FFFFFFF;
        if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &beyond)) break;
        if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING) {
            error_ = reason("cannot lock " + path);
            CloseHandle(h);
            return;
        }
        if (!told) {
            char pid[32] = {0};
            DWORD n = 0;
            OVERLAPPED start{};
            const long who = ReadFile(h, pid, sizeof pid - 1, &n, &start) && n > 0 ? std::strtol(pid, nullptr, 10) : 0;
            holder = who > 0 ? "process " + std::to_string(who) : "";
            if (wait.onBusy) wait.onBusy(holder);
        }
        // Asked before the deadline, so when both apply the result is cancelled() and not
        // timedOut(). Either way the lock has been tried at least once, even with a wait of 0
        // seconds.
        if (wait.cancel && wait.cancel()) {
            cancelled_ = true;
            error_ = "stopped while waiting for " + path;
            CloseHandle(h);
            return;
        }
        if (deadline.passed()) {
            timedOut_ = true;
            error_ = path + " stayed locked" + (holder.empty() ? "" : " by " + holder) + " for more than " +
                     std::to_string(static_cast<long>(wait.seconds)) + " s";
            CloseHandle(h);
            return;
        }
        deadline.sleep(std::chrono::milliseconds(50));
    }
    const std::string me = std::to_string(GetCurrentProcessId()) + "\r\n";
    OVERLAPPED start{};
    DWORD w = 0;
    // SetEndOfFile cuts at the current position, hence the move to 0 first. Emptying the file
    // keeps digits of a longer old number from staying behind the new one.
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(h);
    WriteFile(h, me.data(), static_cast<DWORD>(me.size()), &w, &start);
    handle_ = reinterpret_cast<intptr_t>(h);
}

FileLock::~FileLock() {
    // A failed constructor has closed its own handle and left handle_ at -1, so there is nothing
    // to close here.
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing releases the lock
}

}  // namespace platform
