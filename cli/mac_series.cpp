#include "cli/mac_series.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

namespace cli {
namespace {

uint64_t toNumber(const Mac& m) {
    uint64_t v = 0;
    for (uint8_t b : m) v = (v << 8) | b;
    return v;
}

Mac fromNumber(uint64_t v) {
    Mac m{};
    for (int i = 5; i >= 0; --i) {
        m[static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xFF);
        v >>= 8;
    }
    return m;
}

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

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

std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Holds FILE.lock exclusively for its lifetime.
class SeriesLock {
public:
    explicit SeriesLock(const std::string& path) {
        fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SeriesLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

bool parseSeries(const std::string& text, Mac* next, Mac* last, std::string* why) {
    std::istringstream in(text);
    std::string line;
    bool haveNext = false, haveLast = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string key, value, extra;
        words >> key >> value;
        if (words >> extra || (key != "next" && key != "last")) {
            *why = "a series line is \"next ADDRESS\" or \"last ADDRESS\", not \"" + line + "\"";
            return false;
        }
        auto mac = parseMac(value);
        if (!mac) {
            *why = "\"" + value + "\" is not a MAC address";
            return false;
        }
        (key == "next" ? *next : *last) = *mac;
        (key == "next" ? haveNext : haveLast) = true;
    }
    if (!haveNext || !haveLast) {
        *why = "a series needs a \"next\" line and a \"last\" line";
        return false;
    }
    return true;
}

bool takeFromSeries(const std::string& path, Mac* mac, std::string* why) {
    SeriesLock lock(path);
    if (!lock.held()) {
        *why = sysError("cannot lock the series " + path + ".lock");
        return false;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = sysError("cannot read the series " + path);
        return false;
    }
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 4096) text.append(buf, static_cast<size_t>(n));
    close(fd);
    Mac next{}, last{};
    if (!parseSeries(text, &next, &last, why)) {
        *why = path + ": " + *why;
        return false;
    }
    const uint64_t v = toNumber(next), end = toNumber(last);
    if (v > end) {
        *why = "the series " + path + " is used up (next " + formatMac(next) + ", last " + formatMac(last) + ")";
        return false;
    }
    // The advanced series reaches the disk before the address is handed out.
    const std::string tmp = path + ".tmp";
    const std::string advanced = "next " + formatMac(fromNumber(v + 1)) + "\nlast " + formatMac(last) + "\n";
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        *why = sysError("cannot write " + tmp);
        return false;
    }
    const bool written = writeAll(out, advanced) && fsync(out) == 0;
    close(out);
    if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
        *why = sysError("cannot write the series " + path);
        unlink(tmp.c_str());
        return false;
    }
    int dir = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    *mac = next;
    return true;
}

bool journalSeries(const std::string& path, const std::string& port, const Mac& mac,
                   const std::string& result, std::string* why) {
    const std::string file = path + ".journal";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = sysError("cannot write the journal " + file);
        return false;
    }
    char when[32];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string line = std::string(when) + " " + port + " " + formatMac(mac) + " " + result + "\n";
    const bool ok = writeAll(fd, line) && fsync(fd) == 0;
    close(fd);
    if (!ok) *why = sysError("cannot write the journal " + file);
    return ok;
}

}  // namespace cli
