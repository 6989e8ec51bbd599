// Firmware images as builds make them: raw binary, Intel HEX and Motorola
// S-record, read into the bytes the tool sends. Addresses map onto the banks
// as a raw image's offsets do: 0x00000-0x0FFFF is bank 40, 0x10000-0x1FFFF
// bank 41, after a load address (the base) is taken off. Gaps are filled
// with the erased value of flash; the image ends at its highest address.
// Anything that does not read cleanly is refused with the file and line.
#pragma once

#include <string>
#include <vector>

#include "loader/loader.h"

namespace image {

enum class Format { Raw, IntelHex, SRecord };
// "raw binary", "Intel HEX", "Motorola S-record".
const char* FormatName(Format format);

constexpr long kMaxTextFile = 16L << 20;      // a HEX or S-record file, at most

struct ReadOptions {
    unsigned long long base = 0;  // load address the image was linked at
    bool baseGiven = false;       // --base was given (a raw image has no addresses)
    unsigned char fill = 0xFF;    // what gaps are filled with
};

struct Gap {
    long from = 0, to = 0;  // [from, to): filled, no record wrote it
};

struct Image {
    std::string name;                  // the file, as given
    Format format = Format::Raw;
    std::vector<unsigned char> bytes;  // as sent: address 0 to the highest address written
    long low = 0;                      // the lowest address written (after the base)
    long records = 0;                  // data records read (0 for a raw image)
    std::vector<Gap> gaps;             // filled stretches, in order
    std::string header;                // an S-record file's S0 text
    bool startAddress = false;         // a start address record was read, and ignored
    long long fileSize = 0;
    std::string sha256;                // of the bytes as sent, in lower-case hex
    long size() const { return static_cast<long>(bytes.size()); }
};

// Reads and checks a file; its format is chosen by its content (a ".bin"
// file is always raw). False with a message that names the file (and the
// line, for a record that does not read).
bool Load(const std::string& path, const ReadOptions& options, Image* out, std::string* why);

// The same for content already in memory; `name` heads the messages.
bool Parse(const std::string& name, const std::string& content, const ReadOptions& options, Image* out,
           std::string* why);

// The format a file's name and first bytes show.
Format Detect(const std::string& name, const std::string& content);
// The same from the file itself (Raw when it cannot be read).
Format DetectFile(const std::string& path);

// One line that names what an image is: "firmware.hex: Intel HEX, 70000
// bytes at 0x00000-0x1116F, SHA-256 ..." (and its header, and that a start
// address was ignored).
std::string Describe(const Image& image);

// SHA-256 in lower-case hexadecimal.
std::string Sha256(const unsigned char* data, size_t n);

// "0x1F00": an address as users read it.
std::string Hex(unsigned long long value, int digits = 5);

}  // namespace image
