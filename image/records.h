// Inside the image readers: what the record formats share.
#pragma once

#include <string>
#include <vector>

#include "image/types.h"

namespace image::detail {

// Places the bytes that records write, each with the line that wrote it, and
// refuses what falls outside the two banks or contradicts an earlier record.
class Placer {
public:
    // `unit` is what the file is made of, for the messages ("line", "segment").
    Placer(std::string name, const ReadOptions& options, std::string unit = "line");
    // One byte at an address as the file gives it (before the base).
    bool put(unsigned long long address, unsigned char byte, long line, std::string* why);
    // The image: bytes from address 0 to the highest, gaps filled.
    bool finish(Image* out, std::string* why);

private:
    std::string place(long line) const { return name_ + " " + unit_ + " " + std::to_string(line) + ": "; }
    std::string name_;
    ReadOptions opt_;
    std::string unit_;
    std::vector<unsigned char> data_;
    std::vector<long> line_;  // the line that wrote each address, 0 for none
    long high_ = -1;
};

// "NAME line N: "
std::string At(const std::string& name, long line);
// The text's pairs of hexadecimal digits from `from` on; false with why.
bool DecodeHex(const std::string& text, size_t from, std::vector<unsigned char>* out, std::string* why);
// A record's bytes from `from` on, checked: pairs of hexadecimal digits, as
// many as its count byte (the first) says plus `overhead`, at least
// `overhead`, and a last byte that is the checksum `checksum` gives for the
// bytes before it. `counts` says in words what the count byte counts ("%u
// data bytes"). False with why, naming the line.
bool ReadRecordBytes(const std::string& name, long line, const std::string& text, size_t from, size_t overhead,
                     const char* counts, unsigned char (*checksum)(const std::vector<unsigned char>& bytes),
                     std::vector<unsigned char>* out, std::string* why);
// The file's lines without their line ends (CR LF or LF).
std::vector<std::string> Lines(const std::string& content);

bool ParseIntelHex(const std::string& name, const std::string& content, Placer& placer, Image* out,
                   std::string* why);
bool ParseSRecord(const std::string& name, const std::string& content, Placer& placer, Image* out,
                  std::string* why);
// An ELF file's loadable segments (32 or 64 bits, either byte order), each
// at its physical address, as a build's linker placed them for the flash.
bool ParseElf(const std::string& name, const std::string& content, Placer& placer, Image* out, std::string* why);

}  // namespace image::detail
