// What the TCP users share above the system's sockets.
#include "platform/clock/deadline.h"

#include "platform/net/socket.h"

namespace platform::net {

bool sendAll(const Socket& s, const void* data, size_t n, int timeoutMs, NetError* e) {
    // One deadline covers all n bytes; partial sends do not extend it.
    const Deadline deadline = Deadline::inRealTime(std::chrono::milliseconds(timeoutMs));
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        const long w = sendSome(s, bytes + done, n - done, e);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w == kFailed) return false;
        if (deadline.passed()) return false;
        const int ready = waitSocket(s, kWritable, deadline.leftMs());
        if (ready == 0) return false;
        // A hangup with no room to write ends the transfer as Closed. If kWritable is set as well,
        // the loop goes round and sendSome() gets the actual error.
        if ((ready & kHangup) && !(ready & kWritable)) {
            e->kind = NetError::Closed;
            return false;
        }
    }
    return true;
}

}  // namespace platform::net
