// OS serial ports on POSIX termios.
//
// Opened non-blocking and driven with poll(), so every call is bounded by its
// time-out. Pseudo-terminals are first-class (socat bridges, emulated boards):
// modem-control calls that such a device rejects are ignored.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/clock/deadline.h"
#include "platform/serial/line.h"
#include "platform/os/system.h"

namespace platform {
namespace {

bool baudConstant(long baud, speed_t* out) {
    static const struct {
        long baud;
        speed_t code;
    } table[] = {{50, B50},         {75, B75},           {110, B110},         {134, B134},
                 {150, B150},       {200, B200},         {300, B300},         {600, B600},
                 {1200, B1200},     {1800, B1800},       {2400, B2400},       {4800, B4800},
                 {9600, B9600},     {19200, B19200},     {38400, B38400},     {57600, B57600},
                 {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
                 {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
                 {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000}};
    for (const auto& e : table) {
        if (e.baud == baud) {
            *out = e.code;
            return true;
        }
    }
    return false;
}

class PosixLine final : public Line {
public:
    explicit PosixLine(int fd) : fd_(fd) {}
    ~PosixLine() override {
        if (fd_ >= 0) {
            ioctl(fd_, TIOCNXCL);
            flock(fd_, LOCK_UN);
            close(fd_);
        }
    }

    long write(const uint8_t* data, size_t n, Nanos timeout) override {
        const Deadline deadline = Deadline::inRealTime(timeout);
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(fd_, data + done, n - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno != EAGAIN) {  // device gone or broken
                noteErrno(errno);
                break;
            }
            pollfd p{fd_, POLLOUT, 0};
            int r = poll(&p, 1, deadline.leftMs());
            if (r == 0) break;  // time-out
            if (r < 0 && errno != EINTR) {
                noteErrno(errno);
                break;
            }
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                failure_ = "device disconnected";
                break;
            }
        }
        return done == 0 && n > 0 ? -1 : static_cast<long>(done);
    }

    long read(uint8_t* buf, size_t n, Nanos timeout) override {
        const Deadline deadline = Deadline::inRealTime(timeout);
        size_t done = 0;
        bool failed = false;
        while (done < n) {
            ssize_t r = ::read(fd_, buf + done, n - done);
            if (r > 0) {
                done += static_cast<size_t>(r);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            // A raw terminal with no byte waiting reads 0; hang-ups show in poll().
            if (r < 0 && errno != EAGAIN) {  // device gone
                noteErrno(errno);
                failed = true;
                break;
            }
            if (deadline.passed()) break;
            pollfd p{fd_, POLLIN, 0};
            int pr = poll(&p, 1, deadline.leftMs());
            if (pr == 0) break;
            if (pr < 0 && errno != EINTR) {
                failed = true;
                break;
            }
            if ((p.revents & (POLLERR | POLLNVAL)) ||
                ((p.revents & POLLHUP) && !(p.revents & POLLIN))) {
                failure_ = "device disconnected";
                failed = true;
                break;
            }
        }
        return (failed && done == 0) ? -1 : static_cast<long>(done);
    }

    long inQueued() override {
        int n = 0;
        if (ioctl(fd_, FIONREAD, &n) < 0) return -1;
        return n;
    }

    bool gone() override {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) < 0) return false;
        // A hung-up terminal is also readable (a read ends at once): the
        // hang-up with nothing left to read is what counts.
        const bool hungUp = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && inQueued() <= 0;
        if (hungUp) failure_ = "device disconnected";
        return hungUp;
    }

    long outQueued() override {
        int n = 0;
        if (ioctl(fd_, TIOCOUTQ, &n) < 0) return -1;
        return n;
    }

    void drain(Nanos timeout) override {
        // tcdrain() has no time-out of its own: wait for the driver's queue
        // with a bound first, then let it see the last bytes out of the UART.
        Line::drain(timeout);
        if (outQueued() == 0) tcdrain(fd_);
    }

    void flushIn() override { tcflush(fd_, TCIFLUSH); }
    void flushOut() override { tcflush(fd_, TCOFLUSH); }

    void setDtr(bool on) override { setModemLine(TIOCM_DTR, on); }
    void setRts(bool on) override { setModemLine(TIOCM_RTS, on); }

    bool setFlow(Flow flow) override {
        termios t{};
        if (tcgetattr(fd_, &t) < 0) return false;
        t.c_cflag &= ~CRTSCTS;
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        if (flow == Flow::RtsCts) t.c_cflag |= CRTSCTS;
        if (flow == Flow::XonXoff) t.c_iflag |= IXON | IXOFF;
        return tcsetattr(fd_, TCSANOW, &t) == 0;
    }

    bool sendBreak(Nanos duration) override {
        // TIOCSBRK/TIOCCBRK time the break as asked (tcsendbreak's length is
        // the driver's); a pseudo-terminal refuses them and takes tcsendbreak.
        if (ioctl(fd_, TIOCSBRK) == 0) {
            clock().sleepFor(duration);
            return ioctl(fd_, TIOCCBRK) == 0;
        }
        return tcsendbreak(fd_, 0) == 0;
    }

    std::string failure() const override { return failure_; }

private:
    void setModemLine(int bits, bool on) {
        // A pseudo-terminal has no modem-control lines and refuses this; the
        // result is of no consequence to the caller.
        (void)ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits);
    }

    void noteErrno(int e) {
        // A USB adapter pulled out, or a pseudo-terminal whose far end closed.
        failure_ = (e == EIO || e == ENXIO || e == ENODEV) ? std::string("device disconnected")
                                                           : std::string(std::strerror(e));
    }

    int fd_;
    std::string failure_ = "device error";
};

}  // namespace

bool isOsDeviceName(const std::string& name) { return !name.empty() && name[0] == '/'; }

std::string osPortDevice(int port) { return "/dev/ttyS" + std::to_string(port - 1); }

std::string osExampleDevice() { return "/dev/ttyUSB0"; }

OpenResult openOsLine(const std::string& path, const LineSettings& s) {
    speed_t speed{};
    if (!baudConstant(s.baud, &speed)) {
        return {nullptr, "baud rate " + std::to_string(s.baud) + " is not supported", false};
    }
    if (s.dataBits < 5 || s.dataBits > 8 || s.stopBits < 1 || s.stopBits > 2 || s.parity < 0 ||
        s.parity > 2) {
        return {nullptr, "unsupported line settings", false};
    }
    // The system console is no target: the loader dialogue and DTR pulses
    // would go to the machine's own console.
    if (isSystemConsole(path)) return {nullptr, path + ": that is the system console, not a serial port for a target", false};
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        return {nullptr, path + ": " + std::strerror(e), e == EBUSY};
    }
    // Another program holding the port must make this open fail. TIOCEXCL does
    // not stop root, so an exclusive advisory lock backs it up.
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        close(fd);
        return {nullptr, path + ": the port is in use by another program", true};
    }
    termios t{};
    if (tcgetattr(fd, &t) < 0) {
        int e = errno;
        flock(fd, LOCK_UN);
        close(fd);
        return {nullptr, path + ": not a serial device (" + std::strerror(e) + ")", false};
    }
    ioctl(fd, TIOCEXCL);
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= sizes[s.dataBits - 5] | CLOCAL | CREAD;
    if (s.stopBits == 2) t.c_cflag |= CSTOPB;
    if (s.parity == 1) t.c_cflag |= PARENB | PARODD;
    if (s.parity == 2) t.c_cflag |= PARENB;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        int e = errno;
        ioctl(fd, TIOCNXCL);
        flock(fd, LOCK_UN);
        close(fd);
        return {nullptr, path + ": cannot configure the port (" + std::strerror(e) + ")", false};
    }
    return {std::make_unique<PosixLine>(fd), "", false};
}

}  // namespace platform
