// Fuzz target: the loader operations on arbitrary replies from the target.
// The first byte picks the operation; the rest is cut into replies, one for
// each reset release and each byte the tool sends, so that the banner check,
// the erase, select and binary-load scans and the CRC parser all meet
// whatever a broken or hostile target might say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "app/main_panel.h"
#include "loader/loader.h"
#include "platform/clock/clock.h"
#include "platform/serial/mem_line.h"
#include "platform/serial/rs232.h"

namespace {

class FuzzPeer : public platform::LinePeer {
public:
    FuzzPeer(const uint8_t* d, size_t n) : data_(d), size_(n) {}
    void onByte(platform::MemLine& line, platform::Nanos t, uint8_t) override { answer(line, t); }
    void onDtr(platform::MemLine& line, platform::Nanos t, bool on) override {
        if (!on) answer(line, t);
    }

private:
    // The next reply: a length byte, then that many bytes (at most 40).
    void answer(platform::MemLine& line, platform::Nanos t) {
        if (pos_ >= size_) return;
        size_t n = data_[pos_++] % 41;
        if (n > size_ - pos_) n = size_ - pos_;
        line.send(t, data_ + pos_, n);
        pos_ += n;
    }
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static platform::VirtualClock clock(std::chrono::microseconds(5));
    platform::setClock(&clock);
    auto peer = std::make_shared<FuzzPeer>(data + 2, size - 2);
    platform::registerLineScheme("fuzz", [peer](const std::string&, const platform::LineSettings&) {
        platform::OpenResult r;
        r.line = std::make_unique<platform::MemLine>(peer, platform::LineModel{});
        return r;
    });
    nCOMPORT = 1;
    OpenComConfig(1, "fuzz", 115200, 0, 8, 1, 512, 512);
    SetComTime(1, 5.0);
    static const unsigned char bank[65536] = {0};
    int r = 0;
    switch (data[0] % 5) {
        case 0: r = f_DL_RESET(); break;
        case 1: r = f_ZAP_BANK(static_cast<unsigned char>(data[1] | 0x10)); break;
        case 2: r = f_SELECT_BANK(static_cast<unsigned char>(data[1] | 0x10)); break;
        case 3: r = f_BINARY_LOAD(); break;
        case 4: r = f_CRC_CHECK(bank, 1 + data[1] * 257); break;
    }
    if (r != 0 && r != 1) std::abort();  // results are 0 or 1, nothing else
    CloseCom(1);
    platform::unregisterLineScheme("fuzz");
    return 0;
}
