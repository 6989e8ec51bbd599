// Passwords kept as a salted, slowed hash, never in the clear: PBKDF2 with
// HMAC-SHA-256, written "pbkdf2-sha256$ITERATIONS$SALT$HASH" (salt and hash
// in hexadecimal), so that a settings file can hold what unlocks a station
// without holding the password itself.
#pragma once

#include <string>

namespace platform {

// PBKDF2-HMAC-SHA-256 of `password` and `salt`: `length` bytes.
std::string Pbkdf2Sha256(const std::string& password, const std::string& salt, unsigned iterations, size_t length);

// The stored form of `password` with a new random salt.
std::string HashPassword(const std::string& password, unsigned iterations = 200000);
// Whether `typed` is the password `stored` was made from (compared in a
// time that does not depend on where they differ). False for a stored form
// that is not one; *why then says what is wrong with it.
bool PasswordMatches(const std::string& stored, const std::string& typed, std::string* why = nullptr);

}  // namespace platform
