// Motorola S-record: "S" T NN AAAA.. DD.. CC on each line; a header (S0,
// shown), data with 16-, 24- and 32-bit addresses (S1, S2, S3), counts of
// the data records so far (S5, S6, checked), and the termination record with
// the start address (S7, S8, S9: the address is ignored), which ends the
// file: nothing may follow it. A file must end with a termination record or
// with a count record (some tools write the count and no start address):
// one that ends with a data record may have been cut short.
#include "image/records.h"

namespace image::detail {
namespace {
// The ones' complement of the sum of the count, address and data bytes.
unsigned char checksum(const std::vector<unsigned char>& b) {
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < b.size(); ++i) sum += b[i];
    return static_cast<unsigned char>(~sum);
}
}  // namespace

bool ParseSRecord(const std::string& name, const std::string& content, Placer& placer, Image* out,
                  std::string* why) {
    long lineNo = 0;
    bool ended = false;    // a termination record was read
    bool counted = false;  // the last record read was a count
    std::vector<unsigned char> b;
    for (const std::string& raw : Lines(content)) {
        ++lineNo;
        const std::string line = raw.substr(0, raw.find_last_not_of(" \t") + 1);
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        if (ended) {
            *why = At(name, lineNo) + "more after the termination record (S7, S8 or S9)";
            return false;
        }
        if (line.size() < 2 || line[0] != 'S' || line[1] < '0' || line[1] > '9') {
            *why = At(name, lineNo) + "a record begins with S and a digit";
            return false;
        }
        const int type = line[1] - '0';
        if (!ReadRecordBytes(name, lineNo, line, 2, 1, "its count byte says %u bytes follow", checksum, &b, why))
            return false;
        static const int kAddressBytes[] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
        const int width = kAddressBytes[type];
        if (type == 4 || static_cast<int>(b.size()) < 2 + width) {
            *why = At(name, lineNo) + (type == 4 ? std::string("S4 is not a record type")
                                                 : "the record is too short for its address");
            return false;
        }
        counted = type == 5 || type == 6;
        unsigned long long address = 0;
        for (int i = 0; i < width; ++i) address = (address << 8) | b[static_cast<size_t>(1 + i)];
        const unsigned char* data = b.data() + 1 + width;
        const size_t length = b.size() - 2 - static_cast<size_t>(width);
        switch (type) {
            case 0:
                out->header.assign(reinterpret_cast<const char*>(data), length);
                break;
            case 1:
            case 2:
            case 3:
                for (size_t i = 0; i < length; ++i)
                    if (!placer.put(address + i, data[i], lineNo, why)) return false;
                ++out->records;
                break;
            case 5:
            case 6:
                if (static_cast<long long>(address) != out->records) {
                    *why = At(name, lineNo) + "the count record says " + std::to_string(address) +
                           " data records, the file has " + std::to_string(out->records) + " before it";
                    return false;
                }
                break;
            default:  // 7, 8, 9: where the program starts, and the end
                out->startAddress = true;
                ended = true;
                break;
        }
    }
    if (!ended && !counted) {
        *why = name + ": no termination record (S7, S8 or S9) nor count record (S5, S6) at its end: the file may "
                      "be cut short";
        return false;
    }
    return true;
}

}  // namespace image::detail
