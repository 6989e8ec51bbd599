/*
 * Turns the text of record files into checked bytes and gathers them into one flat image. Lines
 * splits the content, ReadRecordBytes decodes and checks one record through DecodeHex, and a
 * Placer's put() lays single bytes into a buffer as large as the biggest image, noting beside each
 * byte the record that wrote it. Once all bytes are placed, finish() cuts that buffer at the
 * highest address written and derives gaps and origins from the same notes. A step that refuses
 * its input returns false with the reason in *why.
 */
#include "image/records.h"

#include "loader/loader.h"

namespace image::detail {

std::string At(const std::string& name, long line) { return name + " line " + std::to_string(line) + ": "; }

std::vector<std::string> Lines(const std::string& content) {
    std::vector<std::string> lines;
    size_t at = 0;
    // Blank lines are kept, so a caller that counts the results gets the file's own line numbers:
    // "a\n\nb" gives "a", "" and "b". A line end at the very end of the content adds no empty last
    // line.
    while (at < content.size()) {
        size_t nl = content.find('\n', at);
        std::string line = content.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return lines;
}

bool DecodeHex(const std::string& text, size_t from, std::vector<unsigned char>* out, std::string* why) {
    out->clear();
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    // All digits are checked before any is decoded, so the loop below can use digit() without
    // testing for -1. The column counts from 1 over the whole line, with the characters before
    // `from` included.
    for (size_t i = from; i < text.size(); ++i) {
        if (digit(text[i]) < 0) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            char shown[16];
            std::snprintf(shown, sizeof shown, c >= 0x20 && c < 0x7F ? "'%c'" : "byte 0x%02X", c);
            *why = std::string("not a hexadecimal digit: ") + shown + " at column " + std::to_string(i + 1);
            return false;
        }
    }
    // `from` must not exceed the text's length, since the subtraction is unsigned.
    if ((text.size() - from) % 2 != 0) {
        *why = "an odd number of hexadecimal digits: the record is cut short";
        return false;
    }
    for (size_t i = from; i + 1 < text.size(); i += 2)
        out->push_back(static_cast<unsigned char>(digit(text[i]) * 16 + digit(text[i + 1])));
    return true;
}

bool ReadRecordBytes(const std::string& name, long line, const std::string& text, size_t from, size_t overhead,
                     const char* counts, unsigned char (*checksum)(const std::vector<unsigned char>& bytes),
                     std::vector<unsigned char>* b, std::string* why) {
    std::string bad;
    if (!DecodeHex(text, from, b, &bad)) {
        *why = At(name, line) + bad;
        return false;
    }
    // The first test guards the second: with an overhead of at least 1, empty bytes are refused
    // before the count byte is read. For an S-record (overhead 1), "S9030000FC" decodes to 03 00
    // 00 FC: count 3 plus 1 makes the 4 bytes present.
    if (b->size() < overhead || b->size() != static_cast<size_t>((*b)[0]) + overhead) {
        char says[64];
        std::snprintf(says, sizeof says, counts, b->empty() ? 0u : static_cast<unsigned>((*b)[0]));
        *why = At(name, line) + "the record is cut short or too long (" + says + ")";
        return false;
    }
    // The function is handed the whole record, its checksum byte included, and must leave that
    // last byte out of its sum itself.
    const unsigned char needs = checksum(*b);
    if (b->back() != needs) {
        char message[96];
        std::snprintf(message, sizeof message, "bad checksum (the record says %02X, its bytes need %02X)", b->back(),
                      static_cast<unsigned>(needs));
        *why = At(name, line) + message;
        return false;
    }
    return true;
}

Placer::Placer(std::string name, const ReadOptions& options, std::string unit)
    : name_(std::move(name)), opt_(options), unit_(std::move(unit)), data_(static_cast<size_t>(IMAGE_MAX_SIZE), options.fill),
      line_(static_cast<size_t>(IMAGE_MAX_SIZE), 0) {}

bool Placer::put(unsigned long long address, unsigned char byte, long line, std::string* why) {
    // This test must come before the subtraction, which is unsigned and would wrap for an address
    // below the base. With base 0x10000, address 0x10010 lands at index 0x10.
    if (address < opt_.base) {
        *why = place(line) + "address " + Hex(address, 5) + " lies below the base " + Hex(opt_.base, 5) +
               " (--base)";
        return false;
    }
    const unsigned long long at = address - opt_.base;
    if (at >= static_cast<unsigned long long>(IMAGE_MAX_SIZE)) {
        *why = place(line) + "address " + Hex(address, 5) + " lies beyond the two banks (" + Hex(opt_.base, 5) +
               " to " + Hex(opt_.base + IMAGE_MAX_SIZE - 1, 5) + (opt_.baseGiven ? "" : "; is the image linked elsewhere? --base ADDR") +
               ")";
        return false;
    }
    const size_t i = static_cast<size_t>(at);
    // Writing the same byte twice is accepted, and the later record then counts as its origin.
    // Because 0 marks an address as unwritten, callers must number their records from 1.
    if (line_[i] != 0 && data_[i] != byte) {
        char bytes[32];
        std::snprintf(bytes, sizeof bytes, "%02X, then %02X", data_[i], byte);
        *why = place(line) + "address " + Hex(address, 5) + " was written by " + unit_ + " " + std::to_string(line_[i]) +
               " with other bytes (" + bytes + ")";
        return false;
    }
    data_[i] = byte;
    line_[i] = line;
    high_ = std::max(high_, static_cast<long>(i));
    return true;
}

bool Placer::finish(Image* out, std::string* why) {
    // high_ stays at -1 until put() first succeeds, so a file whose records carry no data ends
    // here.
    if (high_ < 0) {
        *why = name_ + " holds no data";
        return false;
    }
    // The buffer was filled with the fill value at construction, so gaps need no filling here.
    out->bytes.assign(data_.begin(), data_.begin() + high_ + 1);
    out->gaps.clear();
    out->origins.clear();
    out->originUnit = unit_;
    out->low = -1;
    for (long i = 0; i <= high_;) {
        if (const long record = line_[static_cast<size_t>(i)]; record != 0) {
            if (out->low < 0) out->low = i;
            // A stretch grows only while the same record wrote the very next address; a record
            // whose bytes are interrupted gets several origins.
            if (!out->origins.empty() && out->origins.back().to == i && out->origins.back().record == record)
                ++out->origins.back().to;
            else
                out->origins.push_back({i, i + 1, record});
            ++i;
            continue;
        }
        long j = i;
        while (j <= high_ && line_[static_cast<size_t>(j)] == 0) ++j;
        out->gaps.push_back({i, j});
        i = j;
    }
    return true;
}

}  // namespace image::detail
