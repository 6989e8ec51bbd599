// Fuzz target: the RFC 2217 client line on arbitrary bytes from a server. The
// server's side of a socket pair accepts serial port control, then says
// whatever the input holds and stops sending; the client is then used as the
// loader uses it. Every call must stay bounded and never crash.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/serial/line.h"
#include "platform/serial/telnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const uint8_t accept[] = {telnet::IAC, telnet::DO, telnet::OPT_COM_PORT};
    const bool negotiated = size > 0 && (data[0] & 1);
    if (negotiated && write(fds[1], accept, sizeof accept) != sizeof accept) std::abort();
    size_t at = size ? 1 : 0;
    while (at < size) {
        ssize_t w = write(fds[1], data + at, size - at);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
    }
    shutdown(fds[1], SHUT_WR);  // the server says no more, but still takes bytes
    platform::OpenResult r = platform::openRfc2217Socket(platform::net::Socket(fds[0]), "fuzz", platform::LineSettings{});
    if (r.line) {
        platform::Line& l = *r.line;
        uint8_t buf[512];
        long q = l.inQueued();
        long got = l.read(buf, sizeof buf, platform::Nanos(0));
        if (got > static_cast<long>(sizeof buf) || q > 65536 + 4096) std::abort();
        l.flushIn();
        l.setDtr(true);
        l.setDtr(false);
        const uint8_t cmd[] = {'Z', '4', '0', 0xFF, '\r'};
        l.write(cmd, sizeof cmd, std::chrono::milliseconds(10));
        l.read(buf, sizeof buf, platform::Nanos(0));
    }
    // openRfc2217Socket owns fds[0] (closed with the line, or on failure).
    if (!r.line && r.error.empty()) std::abort();
    close(fds[1]);
    return 0;
}
