// SHA-256 in lower-case hexadecimal, as sha256sum prints it.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

std::string Sha256(const void* data, size_t n);
std::string Sha256(const std::string& bytes);

}  // namespace platform
