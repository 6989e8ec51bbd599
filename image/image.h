// Firmware images as builds make them: raw binary, Intel HEX and Motorola
// S-record, read into the bytes the tool sends. Addresses map onto the banks
// as a raw image's offsets do: 0x00000-0x0FFFF is bank 40, 0x10000-0x1FFFF
// bank 41, after a load address (the base) is taken off. Gaps are filled
// with the erased value of flash; the image ends at its highest address.
// Anything that does not read cleanly is refused with the file and line.
#pragma once

#include <string>
#include <vector>

#include "image/types.h"
#include "loader/loader.h"

namespace image {

// Reads and checks a file; its format is chosen by its content (a ".bin"
// file is always raw). False with a message that names the file (and the
// line, for a record that does not read).
bool Load(const std::string& path, const ReadOptions& options, Image* out, std::string* why);

// Whether a file of `size` bytes named `path` can be an image at all: a
// ".bin" up to the two banks, an ELF file (by its name or its first bytes)
// up to kMaxElfFile, any other up to kMaxTextFile. Checked before a byte is
// read, so that a file far too large costs no time nor memory. False with why.
bool FitsAsImage(const std::string& path, long long size, std::string* why);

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

// What wrote the image's byte at `offset`: "line 57", "segment 2"; "a gap
// (filled)" where no record did; "" for a raw image or an offset beyond it.
std::string OriginOf(const Image& image, long offset);


}  // namespace image
