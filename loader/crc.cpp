#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/serial/port_state.h"
#include "loader/diagnosis.h"
#include "loader/link.h"
#include "loader/loader.h"
#include "platform/serial/rs232.h"

namespace {

// CRC-16/ARC: polynomial 0x8005 reflected (0xA001), one entry per byte value.
const unsigned short kCrcTable[256] = {
    0x0000, 0xC0C1, 0xC181, 0x0140, 0xC301, 0x03C0, 0x0280, 0xC241,
    0xC601, 0x06C0, 0x0780, 0xC741, 0x0500, 0xC5C1, 0xC481, 0x0440,
    0xCC01, 0x0CC0, 0x0D80, 0xCD41, 0x0F00, 0xCFC1, 0xCE81, 0x0E40,
    0x0A00, 0xCAC1, 0xCB81, 0x0B40, 0xC901, 0x09C0, 0x0880, 0xC841,
    0xD801, 0x18C0, 0x1980, 0xD941, 0x1B00, 0xDBC1, 0xDA81, 0x1A40,
    0x1E00, 0xDEC1, 0xDF81, 0x1F40, 0xDD01, 0x1DC0, 0x1C80, 0xDC41,
    0x1400, 0xD4C1, 0xD581, 0x1540, 0xD701, 0x17C0, 0x1680, 0xD641,
    0xD201, 0x12C0, 0x1380, 0xD341, 0x1100, 0xD1C1, 0xD081, 0x1040,
    0xF001, 0x30C0, 0x3180, 0xF141, 0x3300, 0xF3C1, 0xF281, 0x3240,
    0x3600, 0xF6C1, 0xF781, 0x3740, 0xF501, 0x35C0, 0x3480, 0xF441,
    0x3C00, 0xFCC1, 0xFD81, 0x3D40, 0xFF01, 0x3FC0, 0x3E80, 0xFE41,
    0xFA01, 0x3AC0, 0x3B80, 0xFB41, 0x3900, 0xF9C1, 0xF881, 0x3840,
    0x2800, 0xE8C1, 0xE981, 0x2940, 0xEB01, 0x2BC0, 0x2A80, 0xEA41,
    0xEE01, 0x2EC0, 0x2F80, 0xEF41, 0x2D00, 0xEDC1, 0xEC81, 0x2C40,
    0xE401, 0x24C0, 0x2580, 0xE541, 0x2700, 0xE7C1, 0xE681, 0x2640,
    0x2200, 0xE2C1, 0xE381, 0x2340, 0xE101, 0x21C0, 0x2080, 0xE041,
    0xA001, 0x60C0, 0x6180, 0xA141, 0x6300, 0xA3C1, 0xA281, 0x6240,
    0x6600, 0xA6C1, 0xA781, 0x6740, 0xA501, 0x65C0, 0x6480, 0xA441,
    0x6C00, 0xACC1, 0xAD81, 0x6D40, 0xAF01, 0x6FC0, 0x6E80, 0xAE41,
    0xAA01, 0x6AC0, 0x6B80, 0xAB41, 0x6900, 0xA9C1, 0xA881, 0x6840,
    0x7800, 0xB8C1, 0xB981, 0x7940, 0xBB01, 0x7BC0, 0x7A80, 0xBA41,
    0xBE01, 0x7EC0, 0x7F80, 0xBF41, 0x7D00, 0xBDC1, 0xBC81, 0x7C40,
    0xB401, 0x74C0, 0x7580, 0xB541, 0x7700, 0xB7C1, 0xB681, 0x7640,
    0x7200, 0xB2C1, 0xB381, 0x7340, 0xB101, 0x71C0, 0x7080, 0xB041,
    0x5000, 0x90C1, 0x9181, 0x5140, 0x9301, 0x53C0, 0x5280, 0x9241,
    0x9601, 0x56C0, 0x5780, 0x9741, 0x5500, 0x95C1, 0x9481, 0x5440,
    0x9C01, 0x5CC0, 0x5D80, 0x9D41, 0x5F00, 0x9FC1, 0x9E81, 0x5E40,
    0x5A00, 0x9AC1, 0x9B81, 0x5B40, 0x9901, 0x59C0, 0x5880, 0x9841,
    0x8801, 0x48C0, 0x4980, 0x8941, 0x4B00, 0x8BC1, 0x8A81, 0x4A40,
    0x4E00, 0x8EC1, 0x8F81, 0x4F40, 0x8D01, 0x4DC0, 0x4C80, 0x8C41,
    0x4400, 0x84C1, 0x8581, 0x4540, 0x8701, 0x47C0, 0x4680, 0x8641,
    0x8201, 0x42C0, 0x4380, 0x8341, 0x4100, 0x81C1, 0x8081, 0x4040,
};

constexpr unsigned short kCrcPollBudget = 0x0FFF;  // shared by the three waits of one check
constexpr int kReplyLength = 15;                   // reply bytes read; the 16th stays zero
const char kCrcCommand[] = "C 0 ";

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Reads a hexadecimal number that begins at `from`, inside the first `end`
// bytes: white space first, then an optional 0x/0X, then digits of either
// case. Returns false when no number stands there.
bool ReadHex(const char* buf, int from, int end, unsigned long long* value) {
    int i = from;
    while (i < end && std::isspace(static_cast<unsigned char>(buf[i]))) ++i;
    if (i >= end) return false;
    if (buf[i] == '0' && i + 1 < end && (buf[i + 1] == 'x' || buf[i + 1] == 'X')) {
        if (i + 2 < end && IsHex(buf[i + 2])) {
            i += 2;
        } else {
            *value = 0;  // "0x" with no digit after it reads as the 0 alone
            return true;
        }
    }
    if (!IsHex(buf[i])) return false;
    unsigned long long v = 0;
    for (; i < end && IsHex(buf[i]); ++i) {
        char c = buf[i];
        int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        v = v * 16 + static_cast<unsigned>(d);
    }
    *value = v;
    return true;
}

}  // namespace

unsigned short f_CRC16(unsigned short start, unsigned int count, const unsigned char* data) {
    unsigned short crc = start;
    for (unsigned int i = 0; i < count; ++i)
        crc = static_cast<unsigned short>((crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFF]);
    return crc;
}

int f_CRC_CHECK(const unsigned char* data, int len) {
    loader::BeginRecord();
    // Lengths outside one bank have no end address of at most four digits.
    if (len < 1 || len > BANK_SIZE || data == nullptr) return 1;

    char endAddress[5] = {};
    char echo[9] = {};
    char reply[16] = {};

    const unsigned short crc = f_CRC16(0, static_cast<unsigned int>(len), data);
    loader::NoteCrcs(-1, crc);
    std::snprintf(endAddress, sizeof endAddress, "%X", static_cast<unsigned>(len - 1));
    unsigned short countdown = kCrcPollBudget;

    FlushInQ(nCOMPORT);
    // Each piece of the command is sent and its echo checked, the one echo
    // buffer serving both and not cleared between them.
    for (const char* piece : {kCrcCommand, static_cast<const char*>(endAddress)}) {
        loader::Send(piece, 4);
        loader::WaitForBytes(4, &countdown);
        loader::ReadCounted(echo, 4);
        if (!loader::EchoMatches(echo, sizeof echo, piece))
            return loader::Failed(loader::Failure::Echo, "the echo \"" + std::string(piece) + "\"");
    }

    loader::SendByte(loader::CR);
    loader::WaitForBytes(kReplyLength, &countdown);
    loader::ReadCounted(reply, kReplyLength);

    long long firstNumber = -1;
    for (int i = 0; i < kReplyLength; ++i) {
        if (reply[i] != '=') continue;
        unsigned long long value = 0;
        if (!ReadHex(reply, i + 2, kReplyLength, &value)) continue;
        if (value == crc) return 0;
        if (firstNumber < 0) firstNumber = static_cast<long long>(value & 0x7FFFFFFFFFFFULL);
    }
    char want[16];
    std::snprintf(want, sizeof want, "CRC %04X", crc);
    loader::Failure::Kind kind = firstNumber >= 0 ? loader::Failure::Crc : loader::Failure::Reply;
    loader::Failed(kind, want);
    loader::NoteCrcs(firstNumber, crc);  // the loader's number, where it gave one
    return 1;
}
