/*
 * Turns the serial traffic of a run into a text file: a hook set in the serial layer makes one
 * timed line of each read, write or control line change. The calls go open, attach, close: attach
 * does nothing without an open file, and the hook stays until close removes it. Every line after
 * the first goes through write, which falls silent after its first failure while the job carries
 * on.
 */
#include "cli/trace_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "cli/output.h"
#include "platform/serial/rs232.h"

namespace cli {

TraceFile::~TraceFile() { close(); }

bool TraceFile::open(const std::string& path, std::string* why) {
    path_ = path;
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        *why = "cannot write the trace file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (std::fputs("# vesk-cli line trace: seconds, direction, bytes (hexadecimal, then |as text|)\n", file_) < 0 ||
        std::fflush(file_) != 0) {
        *why = "cannot write the trace file " + path + ": " + std::strerror(errno);
        // With file_ null again, write, attach and close do nothing, so a failed open leaves
        // nothing to undo.
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    return true;
}

void TraceFile::write(const std::string& line) {
    if (!file_ || failed_) return;
    // Flushed line by line, so that a program that ends abruptly still leaves the lines written so
    // far.
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
        // Reported once; the job itself goes on.
        failed_ = true;
        say("vesk-cli: the trace file " + path_ + " could not be written (" + std::strerror(errno) +
            "); the job goes on without it\n");
    }
}

void TraceFile::attach() {
    if (!file_) return;
    const auto t0 = std::chrono::steady_clock::now();
    platform::setComTrace([this, t0](int, char dir, const char* data, size_t n) {
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        char head[48];
        // Seconds count from attach, not from open: a read 12.5 s later begins " 12.500000 <-".
        std::snprintf(head, sizeof head, "%10.6f %s", t,
                      dir == 'R' ? "<-" : dir == 'W' ? "->" : dir == 'D' ? "DTR" : dir == 'B' ? "BREAK" : "RTS");
        std::string line = head;
        if (dir == 'B') {
            line += " sent";
        } else if (dir == 'D' || dir == 'S') {
            line += data[0] == '1' ? " set" : " clear";
        } else {
            // The bytes in hexadecimal, then as text between bars: a printable
            // byte as itself, any other as a dot ("0D 0A 44 53  |..DS|").
            std::string text;
            for (size_t i = 0; i < n; ++i) {
                const unsigned char c = static_cast<unsigned char>(data[i]);
                char h[4];
                std::snprintf(h, sizeof h, " %02X", c);
                line += h;
                text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
            }
            if (n) line += "  |" + text + "|";
        }
        write(line + "\n");
    });
}

void TraceFile::close(const std::string& lastWords) {
    if (!file_) return;
    // The hook points at this object, so it goes before the file is closed, and no traffic can
    // follow the last words.
    platform::setComTrace(nullptr);
    if (!lastWords.empty()) write("# " + lastWords + "\n");
    std::fclose(file_);
    file_ = nullptr;
}

}  // namespace cli
