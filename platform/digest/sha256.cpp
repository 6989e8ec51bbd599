// SHA-256 (FIPS 180-4): a board's record names exactly the bytes that went
// on it, and the records' trail chains each entry to the one before.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VESK_SHA_NI 1
#endif

#include "platform/digest/sha256.h"

namespace platform {
namespace {

// One constant a round: block reads them singly, blockNi loads four at a time from index 4 * g.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31; with 0 the left shift would be by 32 bits, which is undefined.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void block(uint32_t h[8], const unsigned char* p) {
    uint32_t w[64];
    // Words are assembled byte by byte, high byte first, so neither the machine's byte order nor
    // the alignment of p matters.
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) | (uint32_t{p[4 * i + 2]} << 8) | p[4 * i + 3];
    // Each further word mixes those 16, 15, 7 and 2 places back: w[16] comes from w[0], w[1], w[9]
    // and w[14].
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // k is the eighth working variable, because h already names the state array.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The variables shift from the last to the first, so each is copied before it is
        // overwritten.
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the incoming state, instead of replacing it, chains this block to those before it.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

#ifdef VESK_SHA_NI
// The same blocks with the processor's SHA instructions, where it has them:
// ten times the speed, for the records' trail, which hashes every record.
// Two rounds an instruction; the state kept as ABEF and CDGH.
__attribute__((target("sha,sse4.1,ssse3"))) void blockNi(uint32_t h[8], const unsigned char* p) {
    // Reverses the bytes within each 32-bit lane: message words are big-endian, the processor
    // little-endian.
    const __m128i byteOrder = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0])), 0xB1);  // CDAB
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4])), 0x1B);  // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
    // Kept for the addition at the end, as the rounds overwrite both halves.
    const __m128i abef = state0, cdgh = state1;
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
        w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), byteOrder);
    // Sixteen groups of four rounds. w is a ring of the latest 16 words, so from the fifth group
    // on w[g & 3] holds the oldest four, which the new four replace.
    for (int g = 0; g < 16; ++g) {
        __m128i& cur = w[g & 3];
        if (g >= 4) {
            // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
            __m128i t = _mm_sha256msg1_epu32(cur, w[(g - 3) & 3]);
            // Picks the W[t-7] lanes across two vectors: at g = 4 they hold words 8 to 11 and 12
            // to 15, and the shift by one word yields 9 to 12.
            t = _mm_add_epi32(t, _mm_alignr_epi8(w[(g - 1) & 3], w[(g - 2) & 3], 4));
            cur = _mm_sha256msg2_epu32(t, w[(g - 1) & 3]);
        }
        __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
        // Each instruction returns the new ABEF, while the old ABEF serves as the next CDGH. The
        // two variables therefore swap roles, and after the second call both are back in place.
        state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
        // The round instruction reads only the two low lanes, so the upper two are moved down for
        // the second pair of rounds.
        msg = _mm_shuffle_epi32(msg, 0x0E);
        state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), state1);
}

// blockNi needs SSSE3, SSE4.1 and the SHA extensions together; a CPUID leaf that the processor
// does not offer counts as no.
bool hasShaInstructions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && ((b >> 29) & 1);
}
#endif

using Block = void (*)(uint32_t h[8], const unsigned char* p);

Block chosenBlock() {
#ifdef VESK_SHA_NI
    // Only the variable's presence counts, not its value: even 0 selects the portable code.
    if (std::getenv("VESK_SHA256_PORTABLE") == nullptr && hasShaInstructions()) return blockNi;
#endif
    return block;
}

}  // namespace

bool Sha256UsesInstructions() { return chosenBlock() != block; }

namespace {

void digest(Block block, const void* bytes, size_t n, unsigned char out[32]) {
    const auto* data = static_cast<const unsigned char*>(bytes);
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    size_t i = 0;
    // Whole blocks are hashed straight from the caller's memory; only the remainder is copied, to
    // be padded.
    for (; i + 64 <= n; i += 64) block(h, data + i);
    unsigned char tail[128] = {0};
    const size_t rest = n - i;
    // With nothing left over, data may be null, which memcpy must not be given even for zero
    // bytes.
    if (rest) std::memcpy(tail, data + i, rest);
    tail[rest] = 0x80;
    // The padding needs one 0x80 byte and eight length bytes: a rest of 55 makes 64 and fits one
    // block, a rest of 56 makes 65 and takes two.
    const size_t blocks = rest + 9 > 64 ? 2 : 1;
    const uint64_t bits = static_cast<uint64_t>(n) * 8;
    // Writes the length in bits backwards from the end of the last block, giving big-endian order:
    // for n = 3 the final byte is 24.
    for (int k = 0; k < 8; ++k) tail[blocks * 64 - 1 - k] = static_cast<unsigned char>(bits >> (8 * k));
    for (size_t k = 0; k < blocks; ++k) block(h, tail + 64 * k);
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 4; ++j) out[4 * k + j] = static_cast<unsigned char>(h[k] >> (24 - 8 * j));
}

// Settled once at start-up, so hashing does not query the processor and the environment on each
// call.
const Block chosen = chosenBlock();

}  // namespace

std::string Hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        // The high half of the byte comes first, so 0x4f becomes "4f".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return out;
}

void Sha256(const void* bytes, size_t n, unsigned char out[32]) { digest(chosen, bytes, n, out); }

std::string Sha256(const void* bytes, size_t n) {
    unsigned char out[32];
    digest(chosen, bytes, n, out);
    return Hex(out, 32);
}

std::string Sha256Portable(const void* bytes, size_t n) {
    unsigned char out[32];
    // Passes block directly, past the start-up choice, so both routes can be compared within one
    // run.
    digest(block, bytes, n, out);
    return Hex(out, 32);
}

}  // namespace platform

namespace platform {
// The length comes from the string object, so zero bytes inside it are hashed too.
std::string Sha256(const std::string& bytes) { return Sha256(bytes.data(), bytes.size()); }
}  // namespace platform
