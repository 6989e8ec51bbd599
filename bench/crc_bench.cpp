// f_CRC16 (table driven) against a plain bitwise CRC-16/ARC over one bank.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "loader/loader.h"

namespace {

std::vector<unsigned char> bank() {
    std::vector<unsigned char> v(65536);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i * 31 + 7);
    return v;
}

uint16_t bitwise(const unsigned char* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                                                     : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

void BM_TableCrc(benchmark::State& s) {
    auto v = bank();
    for (auto _ : s) benchmark::DoNotOptimize(f_CRC16(0, static_cast<unsigned>(v.size()), v.data()));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(v.size()));
}

void BM_BitwiseCrc(benchmark::State& s) {
    auto v = bank();
    for (auto _ : s) benchmark::DoNotOptimize(bitwise(v.data(), v.size()));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(v.size()));
}

BENCHMARK(BM_TableCrc);
BENCHMARK(BM_BitwiseCrc);

}  // namespace

BENCHMARK_MAIN();
