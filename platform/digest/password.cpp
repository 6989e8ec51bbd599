/*
 * Turns a password into a salted, deliberately slow hash and checks typed passwords against the
 * stored text. HashPassword draws a salt, runs Pbkdf2Sha256 and joins the prefix, count, salt and
 * hash with dollar signs. PasswordMatches splits that text, checks each field, then repeats the
 * derivation with the stored salt and count. Both spend their time in hmac, which calls Sha256
 * twice per use.
 */
#include "platform/digest/password.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "platform/digest/sha256.h"

namespace platform {
namespace {

constexpr size_t kBlock = 64;  // SHA-256's block, HMAC's key size
constexpr size_t kDigest = 32;
constexpr const char* kPrefix = "pbkdf2-sha256";

// HMAC-SHA-256 with a key already padded (or hashed) to one block.
void hmac(const unsigned char key[kBlock], const unsigned char* msg, size_t n, unsigned char out[kDigest]) {
    // The message is copied in behind the padded key because Sha256 takes one contiguous buffer.
    std::vector<unsigned char> inner(kBlock + n);
    for (size_t i = 0; i < kBlock; ++i) inner[i] = key[i] ^ 0x36;
    if (n) std::memcpy(inner.data() + kBlock, msg, n);
    unsigned char innerHash[kDigest];
    Sha256(inner.data(), inner.size(), innerHash);
    unsigned char outer[kBlock + kDigest];
    for (size_t i = 0; i < kBlock; ++i) outer[i] = key[i] ^ 0x5c;
    std::memcpy(outer + kBlock, innerHash, kDigest);
    Sha256(outer, sizeof outer, out);
}

// Reads two digits a byte, in either case: "4f" gives 4 * 16 + 15 = 79. After a bad digit *out
// holds the bytes read so far, so use it only on true. Empty text succeeds and gives no bytes.
bool fromHex(const std::string& hex, std::string* out) {
    if (hex.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        for (size_t k = i; k < i + 2; ++k) {
            const char c = hex[k];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        out->push_back(static_cast<char>(v));
    }
    return true;
}

}  // namespace

std::string Pbkdf2Sha256(const std::string& password, const std::string& salt, unsigned iterations, size_t length) {
    unsigned char key[kBlock] = {};
    // A password over 64 bytes is replaced by its 32-byte digest; the rest of the key stays zero,
    // as it does behind a short password.
    if (password.size() > kBlock) Sha256(password.data(), password.size(), key);
    else std::memcpy(key, password.data(), password.size());
    std::string out;
    for (unsigned block = 1; out.size() < length; ++block) {
        std::string first = salt;
        // The block number follows the salt as four bytes, high byte first, so block 1 appends 00
        // 00 00 01.
        for (int shift = 24; shift >= 0; shift -= 8) first.push_back(static_cast<char>((block >> shift) & 0xFF));
        unsigned char u[kDigest], t[kDigest];
        hmac(key, reinterpret_cast<const unsigned char*>(first.data()), first.size(), u);
        std::memcpy(t, u, kDigest);
        // Starts at 1 because u already holds the first iteration; counts of 0 and 1 give the same
        // result.
        for (unsigned i = 1; i < iterations; ++i) {
            // u can be both message and output, since hmac copies the message before it writes the
            // result.
            hmac(key, u, kDigest, u);
            for (size_t k = 0; k < kDigest; ++k) t[k] ^= u[k];
        }
        // The last block is cut to what is still wanted: a length of 40 takes 32 bytes, then 8.
        out.append(reinterpret_cast<const char*>(t), std::min(kDigest, length - out.size()));
    }
    return out;
}

std::string HashPassword(const std::string& password, unsigned iterations) {
    std::random_device random;
    unsigned char salt[16];
    for (unsigned char& b : salt) b = static_cast<unsigned char>(random() & 0xFF);
    const std::string saltBytes(reinterpret_cast<const char*>(salt), sizeof salt);
    const std::string hash = Pbkdf2Sha256(password, saltBytes, iterations, kDigest);
    return std::string(kPrefix) + "$" + std::to_string(iterations) + "$" + Hex(salt, sizeof salt) + "$" +
           Hex(reinterpret_cast<const unsigned char*>(hash.data()), hash.size());
}

bool PasswordMatches(const std::string& stored, const std::string& typed, std::string* why) {
    auto refuse = [&](const char* what) {
        if (why) *why = what;
        return false;
    };
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t dollar; (dollar = stored.find('$', at)) != std::string::npos; at = dollar + 1)
        parts.push_back(stored.substr(at, dollar - at));
    parts.push_back(stored.substr(at));
    if (parts.size() != 4 || parts[0] != kPrefix)
        return refuse("not a stored password (pbkdf2-sha256$ITERATIONS$SALT$HASH)");
    unsigned long iterations = 0;
    for (char c : parts[1]) {
        // The bound is tested before each multiplication, so the value never passes 1000000009 and
        // fits a 32-bit unsigned long.
        if (c < '0' || c > '9' || iterations > 100000000) return refuse("its iterations are not a number");
        iterations = iterations * 10 + static_cast<unsigned long>(c - '0');
    }
    std::string salt, hash;
    if (parts[1].empty() || iterations == 0 || iterations > 100000000) return refuse("its iterations are out of range");
    if (!fromHex(parts[2], &salt) || salt.empty()) return refuse("its salt is not hexadecimal");
    if (!fromHex(parts[3], &hash) || hash.size() != kDigest) return refuse("its hash is not 64 hexadecimal digits");
    const std::string computed = Pbkdf2Sha256(typed, salt, static_cast<unsigned>(iterations), kDigest);
    unsigned char differ = 0;
    for (size_t i = 0; i < kDigest; ++i) differ |= static_cast<unsigned char>(computed[i] ^ hash[i]);
    // Cleared on a mismatch as well: false with an empty reason means a wrong password, not a
    // malformed stored form.
    if (why) why->clear();
    return differ == 0;
}

}  // namespace platform
