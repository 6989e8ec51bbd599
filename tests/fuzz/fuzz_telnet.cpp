// Fuzz target: the Telnet / RFC 2217 decoder on arbitrary bytes from a peer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/serial/telnet.h"

namespace {
class Counter : public telnet::Handler {
public:
    size_t data = 0, events = 0;
    void onData(const uint8_t* d, size_t n) override {
        if (n == 0 || d == nullptr) std::abort();  // runs are never empty
        data += n;
    }
    void onNegotiation(uint8_t, uint8_t) override { ++events; }
    void onSubnegotiation(uint8_t, const uint8_t*, size_t n) override {
        if (n >= telnet::kMaxSubnegotiation) std::abort();  // bounded
        ++events;
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    telnet::Decoder whole, split;
    Counter a, b;
    whole.feed(data, size, a);
    // Fed in two pieces, the decoder must find the same.
    size_t cut = size ? data[0] % (size + 1) : 0;
    split.feed(data, cut, b);
    split.feed(data + cut, size - cut, b);
    if (a.data > size || a.data != b.data || a.events != b.events) std::abort();
    return 0;
}
