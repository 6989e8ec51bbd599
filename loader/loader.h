// The loader protocol: every exchange with the target's ROM loader.
//
// Each operation works on the open port nCOMPORT, returns 0 for success and 1
// for failure, keeps no state between calls and writes nothing to the log.
#pragma once

#include <cstdint>

constexpr unsigned char BANK_IMAGE_LOW = 0x40;   // image bytes 0..65535
constexpr unsigned char BANK_IMAGE_HIGH = 0x41;  // image bytes from 65536 on
constexpr unsigned char BANK_MAC = 0x45;         // the 6-byte MAC address
constexpr long BANK_SIZE = 65536;

// Reset pulse on the Data Terminal Ready line, followed by a carriage return.
void f_RESET();
// Reset and check the loader's banner: 0 when it begins CR LF CR LF 'D' 'S'.
int f_DL_RESET();

// Erase, select and binary load mode (bank codes 0x10..0xFF).
int f_ZAP_BANK(unsigned char bank);
int f_SELECT_BANK(unsigned char bank);
int f_BINARY_LOAD();

// CRC-16/ARC, table driven, from a caller's start value.
unsigned short f_CRC16(unsigned short start, unsigned int count, const unsigned char* data);
// Has the loader compute the CRC of the first len bytes of the selected bank
// and compares it with the CRC of data (len 1..65536).
int f_CRC_CHECK(const unsigned char* data, int len);

