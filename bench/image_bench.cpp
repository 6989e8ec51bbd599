// Reading speed of the image readers: a 128 KB image as Intel HEX and as
// S-record text (32 data bytes a record, as linkers write them).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image/image.h"

namespace {

// Must stay a multiple of 32: both writers below take 32 bytes a record without checking for a
// short last one.
constexpr size_t kSize = 131072;

std::vector<unsigned char> pattern() {
    std::vector<unsigned char> v(kSize);
    unsigned x = 12345;
    // A fixed seed and wrapping unsigned arithmetic give the same bytes on each run.
    for (auto& b : v) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
    return v;
}

std::string hexRecord(unsigned type, unsigned address, const unsigned char* data, size_t n) {
    char buf[96];
    // The address is not cut to 16 bits here, but its higher bits add only multiples of 256, which
    // the checksum mask drops.
    unsigned sum = static_cast<unsigned>(n) + (address >> 8) + (address & 0xFF) + type;
    std::string s;
    std::snprintf(buf, sizeof buf, ":%02zX%04X%02X", n, address & 0xFFFF, type);
    s = buf;
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", data[i]);
        s += buf;
        sum += data[i];
    }
    // Two's complement of the sum: for the upper-address record 02 0000 04 0001 the sum is 7, so
    // the checksum is F9. The outer mask turns 0x100 into 00.
    std::snprintf(buf, sizeof buf, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return s + buf;
}

std::string intelHex(const std::vector<unsigned char>& v) {
    std::string s;
    for (size_t at = 0; at < v.size(); at += 32) {
        // Data records carry 16 address bits, so a type 4 record gives the upper half at 0 and
        // again at 65536, where it holds 0001.
        if (at % 65536 == 0) {
            const unsigned char upper[2] = {0, static_cast<unsigned char>(at >> 16)};
            s += hexRecord(4, 0, upper, 2);
        }
        s += hexRecord(0, static_cast<unsigned>(at), v.data() + at, 32);
    }
    return s + ":00000001FF\n";
}

std::string sRecords(const std::vector<unsigned char>& v) {
    std::string s;
    char buf[96];
    for (size_t at = 0; at < v.size(); at += 32) {
        // The count covers 32 data bytes, three address bytes and the checksum, 36 in all. It is
        // part of the sum, whose complement ends the record; at 0x10000 the sum starts at 36 + 1 =
        // 37.
        unsigned sum = 32 + 4 + static_cast<unsigned>((at >> 16) & 0xFF) + static_cast<unsigned>((at >> 8) & 0xFF) +
                       static_cast<unsigned>(at & 0xFF);
        std::snprintf(buf, sizeof buf, "S2%02X%06zX", 32 + 4, at);
        s += buf;
        for (size_t i = 0; i < 32; ++i) {
            std::snprintf(buf, sizeof buf, "%02X", v[at + i]);
            s += buf;
            sum += v[at + i];
        }
        std::snprintf(buf, sizeof buf, "%02X\n", static_cast<unsigned>(~sum & 0xFF));
        s += buf;
    }
    return s;
}

void read(benchmark::State& state, const std::string& name, const std::string& text) {
    image::Image img;
    std::string why;
    for (auto _ : state) {
        if (!image::Parse(name, text, {}, &img, &why)) state.SkipWithError(why.c_str());
        benchmark::DoNotOptimize(img.bytes.data());
    }
    // Throughput counts the text read, not the smaller image it decodes to, which has its own
    // counter.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["image_bytes"] = static_cast<double>(img.size());
}

void BM_ReadIntelHex128K(benchmark::State& state) { read(state, "image.hex", intelHex(pattern())); }
void BM_ReadSRecord128K(benchmark::State& state) { read(state, "image.s28", sRecords(pattern())); }

BENCHMARK(BM_ReadIntelHex128K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSRecord128K)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
