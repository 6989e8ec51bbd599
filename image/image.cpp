/*
 * Turns an image file into the bytes to send, with their format, digest and origins. Load refuses
 * a file by its kind and size before reading it whole, then passes the content to Parse. Parse
 * lets Detect choose the format, copies a raw image as it is or has a record or ELF parser put its
 * bytes into a Placer, and hashes the result once the Placer has finished. Describe and OriginOf
 * work on an Image that is already filled.
 */
#include "image/image.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "image/records.h"
#include "platform/digest/sha256.h"
#include "platform/os/files.h"

namespace image {

const char* FormatName(Format format) {
    switch (format) {
        case Format::Raw: return "raw binary";
        case Format::IntelHex: return "Intel HEX";
        case Format::SRecord: return "Motorola S-record";
        case Format::Elf: return "ELF";
    }
    return "image";
}

std::string Bytes(long long count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

// `digits` is a least width, padded with zeros: 0x801 in 8 digits gives 0x00000801, while a longer
// value keeps all its digits.
std::string Hex(unsigned long long value, int digits) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%0*llX", digits, value);
    return b;
}

namespace {

std::string lower(std::string s) {
    // std::tolower is undefined for a negative value other than EOF, which a plain char from a
    // UTF-8 name can be; hence the cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string extension(const std::string& name) {
    // A dot before the last slash belongs to a folder: "build.v2/fw" has no extension,
    // "out/fw.HEX" has "hex".
    const auto dot = name.find_last_of('.');
    const auto slash = name.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return lower(name.substr(dot + 1));
}

// The names build tools give such files.
bool isHexExtension(const std::string& e) {
    return e == "hex" || e == "ihx" || e == "ihex" || e == "mcs" || e == "h86";
}
bool isElfExtension(const std::string& e) { return e == "elf" || e == "axf" || e == "out"; }
// The literal is in two parts because a hexadecimal escape takes every hex digit that follows, and
// the E of ELF is one.
bool isElf(const std::string& content) { return content.rfind("\x7F" "ELF", 0) == 0; }
bool isSRecordExtension(const std::string& e) {
    return e == "s19" || e == "s28" || e == "s37" || e == "srec" || e == "mot" || e == "sx" || e == "s1" ||
           e == "s2" || e == "s3";
}

// A text editor's UTF-8 byte-order mark: its length at the start, or 0.
size_t byteOrderMark(const std::string& content) { return content.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0; }

// How many of the file's lines read as records that begin with `lead` (':'
// for Intel HEX, 'S' and a digit for S-record), and how many do not.
struct LineCount {
    // With 10 records one other line is let through; with 9 it is not, since 1 * 10 > 9.
    long records = 0, others = 0;
    // Almost all: one line in ten may be something else (a comment, a
    // stray byte), so that a record file with a fault is still read as one
    // and refused at the faulty line, whereas a raw image, whose "lines" are
    // cut at random bytes, never is.
    bool almostAll() const { return records > 0 && others * 10 <= records; }
};
// Blank lines count as neither, so spacing does not sway the result. The last line counts even
// without a newline at its end.
LineCount recordLines(const std::string& content, char lead) {
    LineCount n;
    size_t at = byteOrderMark(content);
    while (at < content.size()) {
        size_t nl = content.find('\n', at);
        if (nl == std::string::npos) nl = content.size();
        const size_t first = content.find_first_not_of(" \t\r", at);
        // The newline is not among the skipped characters, so on a blank line the search stops at
        // nl and the line is passed over.
        if (first != std::string::npos && first < nl) {
            const bool record =
                content[first] == lead &&
                (lead != 'S' || (first + 1 < nl && std::isdigit(static_cast<unsigned char>(content[first + 1]))));
            (record ? n.records : n.others)++;
        }
        at = nl + 1;
    }
    return n;
}

}  // namespace

// The name goes before the content: a .bin file is raw even if it holds records or begins as an
// ELF file does. Content decides only for names not listed here, and an empty file with such a
// name comes out as raw.
Format Detect(const std::string& name, const std::string& content) {
    const std::string ext = extension(name);
    if (ext == "bin") return Format::Raw;
    // A file named as records is read as records, and refused if it holds none.
    if (isHexExtension(ext)) return Format::IntelHex;
    if (isSRecordExtension(ext)) return Format::SRecord;
    if (isElfExtension(ext) || isElf(content)) return Format::Elf;
    // The order of these two tests does not matter: a record of one kind counts as another line
    // for the other, so both cannot be almost all.
    if (recordLines(content, ':').almostAll()) return Format::IntelHex;
    if (recordLines(content, 'S').almostAll()) return Format::SRecord;
    return Format::Raw;
}

std::string Describe(const Image& img) {
    std::string s = img.name + ": " + FormatName(img.format) + ", " + Bytes(img.size());
    if (img.format != Format::Raw) s += " at " + Hex(static_cast<unsigned long long>(img.low)) + "-" + Hex(img.size() - 1);
    s += ", SHA-256 " + img.sha256;
    if (!img.header.empty()) {
        std::string shown;
        // The header comes from the file, so bytes outside printable ASCII are shown as dots and
        // cannot act as control characters on a terminal.
        for (char c : img.header) shown.push_back(c >= 0x20 && c < 0x7F ? c : '.');
        s += "; header \"" + shown + "\"";
    }
    if (img.startAddress) s += "; its start address record is read and ignored";
    return s;
}

// Gives no reason for a failure: a file that is not regular, or that cannot be read within
// kMaxTextFile, is answered with Raw. Raw from here therefore does not mean that Load would accept
// the file.
Format DetectFile(const std::string& path) {
    std::string content, why;
    if (!platform::fileStatus(path).regular ||
        !platform::readSmallFile(path, static_cast<size_t>(kMaxTextFile), &content, &why))
        return Format::Raw;
    return Detect(path, content);
}

// Fills a local Image and moves it to *out as the last step, so a refusal leaves *out untouched.
bool Parse(const std::string& name, const std::string& content, const ReadOptions& options, Image* out,
           std::string* why) {
    Image img;
    img.name = name;
    img.fileSize = static_cast<long long>(content.size());
    img.format = Detect(name, content);
    if (img.format == Format::Raw) {
        if (options.baseGiven) {
            *why = name + " is a raw binary image, which has no addresses: --base is for Intel HEX, S-record and "
                          "ELF images";
            return false;
        }
        if (content.empty()) {
            *why = "the image file is empty: " + name;
            return false;
        }
        if (static_cast<long long>(content.size()) > IMAGE_MAX_SIZE) {
            *why = "the image holds " + std::to_string(content.size()) + " bytes, more than the " +
                   std::to_string(IMAGE_MAX_SIZE) + " bytes (two banks of 64 KB) the target takes";
            return false;
        }
        img.bytes.assign(content.begin(), content.end());
    } else if (img.format == Format::Elf) {
        // Detect may have gone by the extension alone, and ParseElf does not look at the first
        // four bytes itself, so they are checked here.
        if (!isElf(content)) {
            *why = name + " is named like an ELF file but is not one";
            return false;
        }
        detail::Placer placer(name, options, "segment");
        // ParseElf puts bytes in the placer and sets only the record count in img; finish has to
        // follow, and is skipped when parsing failed so that the parser's reason stands.
        if (!detail::ParseElf(name, content, placer, &img, why) || !placer.finish(&img, why)) return false;
    } else {
        const bool hex = img.format == Format::IntelHex;
        // One record is enough here, unlike in Detect, so that a damaged file still reaches the
        // parser and is refused for its actual fault.
        if (recordLines(content, hex ? ':' : 'S').records == 0) {
            // Named as records, but not a line is one.
            *why = name + " is named like " + (hex ? "an Intel HEX" : "a Motorola S-record") +
                   " file but does not hold such records";
            return false;
        }
        // A text editor's byte-order mark is not part of the first record.
        const std::string text = content.substr(byteOrderMark(content));
        detail::Placer placer(name, options);
        const bool ok = hex ? detail::ParseIntelHex(name, text, placer, &img, why)
                            : detail::ParseSRecord(name, text, placer, &img, why);
        if (!ok || !placer.finish(&img, why)) return false;
    }
    // Taken over the image's bytes, not the file's: a HEX file with its records split differently
    // but the same data has the same digest. It must come after the bytes are complete.
    img.sha256 = platform::Sha256(img.bytes.data(), img.bytes.size());
    *out = std::move(img);
    return true;
}

// Works from the name and `size`, and opens the file at most for its first four bytes. A size
// equal to a limit passes.
bool FitsAsImage(const std::string& path, long long size, std::string* why) {
    const std::string ext = extension(path);
    if (ext == "bin" && size > IMAGE_MAX_SIZE) {
        *why = "the image holds " + std::to_string(size) + " bytes, more than the " + std::to_string(IMAGE_MAX_SIZE) +
               " bytes (two banks of 64 KB) the target takes";
        return false;
    }
    // An ELF file may be named anyhow; its first bytes say it is one.
    bool elf = isElfExtension(ext);
    // Looks inside only where it can change the answer: the file is too large for a text image and
    // its name does not settle the format. If four bytes cannot be read, the smaller limit
    // applies.
    if (!elf && size > kMaxTextFile && !isHexExtension(ext) && !isSRecordExtension(ext)) {
        char magic[4] = {};
        std::ifstream f(std::filesystem::u8path(path), std::ios::binary);
        elf = f.read(magic, sizeof magic) && isElf(std::string(magic, sizeof magic));
    }
    const long most = elf ? kMaxElfFile : kMaxTextFile;
    if (size > most) {
        *why = "the image file " + path + " holds " + std::to_string(size) + " bytes, more than the " +
               std::to_string(most) + " bytes " + (elf ? "an ELF file" : "any image but an ELF file") +
               " is read from (an image the target takes is at most " + std::to_string(IMAGE_MAX_SIZE) + " bytes)";
        return false;
    }
    return true;
}

bool Load(const std::string& path, const ReadOptions& options, Image* out, std::string* why) {
    const platform::FileStatus st = platform::fileStatus(path);
    if (!st.exists) {
        *why = st.notFound ? "image file not found: " + path : "cannot open the image file " + path + ": " + st.error;
        return false;
    }
    if (!st.regular) {
        *why = "not a regular file: " + path;
        return false;
    }
    // Refused by its size before it is read.
    if (!FitsAsImage(path, st.size, why)) return false;
    // The size has passed FitsAsImage, which bounds this allocation.
    std::string content(static_cast<size_t>(st.size), '\0');
    std::string reason;
    const int r = platform::readWholeFile(path, content.data(), content.size(), &reason);
    if (r == platform::kFileChanged) {
        *why = "the image file " + path + " changed while it was read; nothing was sent";
        return false;
    }
    // Has to come before the general r < 0 below, which would take this code too and drop the
    // system's reason.
    if (r == -3) {
        // The system's own reason: "cannot read the image file fw.bin:
        // Permission denied".
        const std::string said = "cannot read ";
        *why = (reason.rfind(said, 0) == 0 ? said + "the image file " + reason.substr(said.size()) : reason) +
               "; nothing was sent";
        return false;
    }
    if (r < 0) {
        *why = "the image file " + path + " could not be read whole; nothing was sent";
        return false;
    }
    return Parse(path, content, options, out, why);
}

// `offset` counts from the image's first byte and is not an address. An image without origins, or
// an offset outside the image, gives "".
std::string OriginOf(const Image& image, long offset) {
    if (image.origins.empty() || offset < 0 || offset >= image.size()) return "";
    // The first stretch that ends after the offset.
    const auto it = std::upper_bound(image.origins.begin(), image.origins.end(), offset,
                                     [](long o, const Origin& r) { return o < r.to; });
    // The search needs the stretches in ascending order, with `to` one past the last byte. With
    // stretches 0-16 and 32-48, offset 16 finds the second, which starts only at 32, so it lies in
    // a gap; offset 32 belongs to the second.
    if (it == image.origins.end() || it->from > offset) return "a gap (filled)";
    return image.originUnit + " " + std::to_string(it->record);
}

}  // namespace image
