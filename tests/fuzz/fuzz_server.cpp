// Fuzz target: the RFC 2217 server's session on arbitrary bytes from a
// client (data, option answers, subnegotiations), with the simulated board
// behind it, on a virtual clock. The answers must stay well-formed Telnet and
// the board's records bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/clock/clock.h"
#include "platform/serial/mem_line.h"
#include "platform/serial/telnet.h"
#include "sim/rfc2217_server.h"

namespace {
// Decodes the server's answers: they must parse as Telnet with every
// subnegotiation closed.
class Check : public telnet::Handler {
public:
    void onData(const uint8_t*, size_t) override {}
    void onNegotiation(uint8_t, uint8_t) override {}
    void onSubnegotiation(uint8_t, const uint8_t*, size_t n) override {
        if (n >= telnet::kMaxSubnegotiation) std::abort();
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static platform::VirtualClock clock;
    platform::setClock(&clock);
    auto board = std::make_shared<sim::SimTarget>();
    board->setRecordLimit(4096);
    platform::LineModel model;
    model.recordWire = false;
    platform::MemLine line(board, model);
    sim::ServerSession session(line);
    telnet::Decoder in, answers;
    Check check;
    // The first byte sets how the stream is cut into the pieces that the
    // server receives one at a time.
    const size_t piece = size ? 1 + data[0] % 64 : 1;
    for (size_t at = size ? 1 : 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        in.feed(data + at, n, session);
        answers.feed(reinterpret_cast<const uint8_t*>(session.reply.data()), session.reply.size(), check);
        session.reply.clear();
        clock.advance(std::chrono::milliseconds(1));
        uint8_t out[4096];
        line.read(out, sizeof out, platform::Nanos(0));
    }
    if (board->transcript().size() > 2 * 4096 || board->sent().size() > 2 * 4096) std::abort();
    return 0;
}
