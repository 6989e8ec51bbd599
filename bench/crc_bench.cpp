// f_CRC16 (table driven) against a plain bitwise CRC-16/ARC over one bank.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "loader/loader.h"
#include "sim/sim_target.h"

namespace {

std::vector<unsigned char> bank() {
    std::vector<unsigned char> v(65536);
    // Since 31 is odd, the bytes run through all 256 values before repeating: 7, 38, 69 and so on.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i * 31 + 7);
    return v;
}

void BM_TableCrc(benchmark::State& s) {
    auto v = bank();
    // The bank is built before the timed loop, and DoNotOptimize keeps the otherwise unused
    // checksum from being optimised away.
    for (auto _ : s) benchmark::DoNotOptimize(f_CRC16(0, static_cast<unsigned>(v.size()), v.data()));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(v.size()));
}

void BM_BitwiseCrc(benchmark::State& s) {
    auto v = bank();
    for (auto _ : s) benchmark::DoNotOptimize(sim::crc16Bitwise(v.data(), v.size()));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(v.size()));
}

BENCHMARK(BM_TableCrc);
BENCHMARK(BM_BitwiseCrc);

}  // namespace

BENCHMARK_MAIN();
