/*
 * Writes text to standard output and standard error, flushing after each write, and gives up on a
 * stream for good once a write to it fails.
 */
#include "cli/output.h"

#include "jobs/failure_text.h"
#include "platform/os/system.h"

#include <cstdio>

namespace cli {
namespace {

bool g_broken[2] = {false, false};

void put(FILE* f, bool* broken, const std::string& text) {
    if (*broken || text.empty()) return;
    // Without the flush, a short text could sit in the buffer and its write error would show only
    // later.
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) {
        *broken = true;
        std::clearerr(f);
    }
}

}  // namespace

void ignoreBrokenPipes() { platform::prepareStandardStreams(); }

void out(const std::string& text) { put(stdout, &g_broken[0], text); }
void err(const std::string& text) { put(stderr, &g_broken[1], text); }
std::string safe(const std::string& text) { return jobs::escapeForScreen(text); }
void say(const std::string& text) { err(safe(text)); }
void jsonLine(const Json& event) { out(jsonText(event) + "\n"); }
bool stdoutBroken() { return g_broken[0]; }

}  // namespace cli
