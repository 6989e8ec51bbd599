// What the TCP users share above the system's sockets.
#include <chrono>

#include "platform/net/socket.h"

namespace platform::net {

bool sendAll(const Socket& s, const void* data, size_t n, int timeoutMs, NetError* e) {
    using Steady = std::chrono::steady_clock;
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        const long w = sendSome(s, bytes + done, n - done, e);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w == kFailed) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (left <= 0) return false;
        const int ready = waitSocket(s, kWritable, static_cast<int>(left) + 1);  // never short of the deadline
        if (ready == 0) return false;
        if ((ready & kHangup) && !(ready & kWritable)) {
            e->kind = NetError::Closed;
            return false;
        }
    }
    return true;
}

}  // namespace platform::net
