// What an image is once read, and how it is read: the types that the
// readers (image/records.h) and their callers share.
#pragma once

#include <string>
#include <vector>

namespace image {

enum class Format { Raw, IntelHex, SRecord, Elf };
// "raw binary", "Intel HEX", "Motorola S-record", "ELF".
const char* FormatName(Format format);

constexpr long kMaxTextFile = 16L << 20;      // a HEX or S-record file, at most
constexpr long kMaxElfFile = 256L << 20;      // an ELF file (its debugging sections too), at most

struct ReadOptions {
    unsigned long long base = 0;  // load address the image was linked at
    bool baseGiven = false;       // --base was given (a raw image has no addresses)
    unsigned char fill = 0xFF;    // what gaps are filled with
};

struct Gap {
    long from = 0, to = 0;  // [from, to): filled, no record wrote it
};

struct Origin {
    long from = 0, to = 0;  // [from, to): written by one record
    long record = 0;        // its line (HEX, S-record) or segment (ELF), counted from 1
};

struct Image {
    std::string name;                  // the file, as given
    Format format = Format::Raw;
    std::vector<unsigned char> bytes;  // as sent: address 0 to the highest address written
    long low = 0;                      // the lowest address written (after the base)
    long records = 0;                  // data records (an ELF file's loaded segments) read; 0 for a raw image
    std::vector<Gap> gaps;             // filled stretches, in order
    std::vector<Origin> origins;       // what wrote each stretch, in order (none for a raw image)
    std::string originUnit;            // what an origin's record is: "line", "segment"
    std::string header;                // an S-record file's S0 text
    bool startAddress = false;         // a start address record was read, and ignored
    long long fileSize = 0;
    std::string sha256;                // of the bytes as sent, in lower-case hex
    long size() const { return static_cast<long>(bytes.size()); }
};

// "0x1F00": an address as users read it.
std::string Hex(unsigned long long value, int digits = 5);
// "1 byte", "70000 bytes".
std::string Bytes(long long count);

}  // namespace image
