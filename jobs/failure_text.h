// Explains a failed loader step: what was sent, what came back, what was
// expected, and a hint at the likely cause.
#pragma once

#include <string>

#include "loader/diagnosis.h"
#include "loader/loader.h"

namespace jobs {

struct FailureReport {
    std::string sent;      // escaped, at most 64 bytes shown
    std::string received;  // escaped, at most 64 bytes shown
    std::string expected;
    std::string hint;
};

// Bytes as printable text: \r \n \t \\ \" and \xHH for the rest; longer than
// `max` bytes shows the first `max` and "..." after them.
std::string escapeBytes(const std::string& bytes, size_t max = 64);

// Bytes from the target for a terminal outside the terminal command: text
// and line breaks as they are, every other control character (escape
// sequences included) and every byte that is not UTF-8 text as \xHH, so
// that the target cannot act on the user's terminal. With oneLine, line
// breaks and tabs are escaped too (text that must stay on its line).
std::string escapeForScreen(const std::string& bytes, bool oneLine = false);

// `bank` is the bank the failed step was on (0 for none): its advice.
FailureReport explain(const loader::Failure& f, unsigned bank = 0);

// The failure in a sentence for a person at the bench: what the board did
// and what to check, without the bytes themselves (explain() has those).
std::string inWords(const loader::Failure& f, unsigned bank = 0);

// The report as indented lines for standard error.
std::string formatReport(const FailureReport& r);

}  // namespace jobs
