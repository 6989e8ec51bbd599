// Intel HEX: ":" LL AAAA TT DD... CC on each line; data (00), end of file
// (01), extended segment address (02), extended linear address (04); start
// address records (03, 05) are read and ignored.
#include "image/records.h"

namespace image::detail {
namespace {
// What makes the sum of a record's bytes 0 (modulo 256).
unsigned char checksum(const std::vector<unsigned char>& b) {
    unsigned sum = 0;
    // The last byte is the record's own check byte and stays out of the sum. For 02 00 00 04 08 00
    // the sum is 0x0E, so the check byte must be F2. A sum of 0 gives 0x100, which the cast brings
    // back to 0.
    for (size_t i = 0; i + 1 < b.size(); ++i) sum += b[i];
    return static_cast<unsigned char>(0x100 - (sum & 0xFF));
}
}  // namespace

// Reads the records in order, as an address record changes where the data records after it go. On
// false, the placer and out->records may already hold part of the file, so the caller must discard
// them.
bool ParseIntelHex(const std::string& name, const std::string& content, Placer& placer, Image* out,
                   std::string* why) {
    enum class Mode { Linear, Segment } mode = Mode::Linear;
    unsigned long long upper = 0;  // extended linear address << 16, or segment << 4
    bool ended = false;
    long lineNo = 0;
    std::vector<unsigned char> b;
    for (const std::string& raw : Lines(content)) {
        // Blank lines count too, so that messages give the line an editor shows.
        ++lineNo;
        // On a line of blanks only, the search gives npos and npos + 1 is 0, so the line becomes
        // empty and is skipped before line[0] is read.
        const std::string line = raw.substr(0, raw.find_last_not_of(" \t") + 1);
        if (line.find_first_not_of(" \t") == std::string::npos) continue;  // a blank line
        if (ended) {
            *why = At(name, lineNo) + "more after the end-of-file record";
            return false;
        }
        if (line[0] != ':') {
            *why = At(name, lineNo) + "a record begins with ':'";
            return false;
        }
        // The 1 steps over the colon. The 5 counts the bytes around the data: one for the length,
        // two for the address, one for the type and one for the check byte. The reads below rely
        // on b holding length + 5 bytes.
        if (!ReadRecordBytes(name, lineNo, line, 1, 5, "its length byte says %u data bytes", checksum, &b, why))
            return false;
        const unsigned length = b[0];
        const unsigned offset = (static_cast<unsigned>(b[1]) << 8) | b[2];
        const unsigned type = b[3];
        const unsigned char* data = b.data() + 4;
        // Reads two data bytes unchecked, so it may be called only once length is known to be 2.
        auto value16 = [&] { return (static_cast<unsigned>(data[0]) << 8) | data[1]; };
        switch (type) {
            case 0x00:
                for (unsigned i = 0; i < length; ++i) {
                    // In segment mode the offset wraps within 64 KB, in linear mode it carries on.
                    // With upper 0x10000 and offset 0xFFFF, the second byte goes to 0x10000 in the
                    // first case and to 0x20000 in the second.
                    const unsigned long long address =
                        mode == Mode::Segment ? upper + ((offset + i) & 0xFFFF) : upper + offset + i;
                    if (!placer.put(address, data[i], lineNo, why)) return false;
                }
                ++out->records;
                break;
            case 0x01:
                ended = true;
                break;
            case 0x02:
            case 0x04:
                if (length != 2) {
                    *why = At(name, lineNo) + "an address record holds 2 bytes, not " + std::to_string(length);
                    return false;
                }
                // Each address record replaces the one before, of either type, and is not added to
                // it. The value 0x1000 gives 0x10000 as a segment; 0x0800 gives 0x08000000 as a
                // linear address.
                mode = type == 0x02 ? Mode::Segment : Mode::Linear;
                upper = type == 0x02 ? static_cast<unsigned long long>(value16()) << 4
                                     : static_cast<unsigned long long>(value16()) << 16;
                break;
            case 0x03:
            case 0x05:
                out->startAddress = true;
                break;
            default: {
                char text[64];
                std::snprintf(text, sizeof text, "unknown record type %02X", type);
                *why = At(name, lineNo) + text;
                return false;
            }
        }
    }
    // A file cut off between two lines has only whole records with good checksums, so the absent
    // end record is the one sign of it.
    if (!ended) {
        *why = name + ": no end-of-file record (:00000001FF): the file may be cut short";
        return false;
    }
    return true;
}

}  // namespace image::detail
