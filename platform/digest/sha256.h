// SHA-256 in lower-case hexadecimal, as sha256sum prints it.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

std::string Sha256(const void* data, size_t n);
std::string Sha256(const std::string& bytes);
// The same as 32 bytes.
void Sha256(const void* data, size_t n, unsigned char out[32]);
// Bytes in lower-case hexadecimal.
std::string Hex(const unsigned char* bytes, size_t n);
// Whether this processor's SHA instructions do the work (else portable code;
// VESK_SHA256_PORTABLE set in the environment asks for it).
bool Sha256UsesInstructions();
// The portable code alone, whatever the processor: what the instructions
// must agree with.
std::string Sha256Portable(const void* data, size_t n);

}  // namespace platform
