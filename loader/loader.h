// The loader protocol: every exchange with the target's ROM loader.
//
// Each operation works on the open port nCOMPORT, returns 0 for success and 1
// for failure, keeps no state between calls and writes nothing to the log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

constexpr unsigned char BANK_IMAGE_LOW = 0x40;   // image bytes 0..65535
constexpr unsigned char BANK_IMAGE_HIGH = 0x41;  // image bytes from 65536 on
constexpr unsigned char BANK_MAC = 0x45;         // the 6-byte MAC address
constexpr long BANK_SIZE = 65536;
constexpr long IMAGE_MAX_SIZE = 2 * BANK_SIZE;   // an image fills banks 40 and 41 at most

namespace loader {

// How the board's reset is wired. The default is the Data Terminal Ready
// line, set while the board is held in reset; fixtures differ. The wiring
// belongs to the open line: it is given when the port is opened, and every
// loader operation on that port follows it.
struct ResetWiring {
    enum class Line { Dtr, Rts } line = Line::Dtr;
    bool inverted = false;  // the line cleared holds the board in reset (an inverting transistor)
    enum class Mode {
        Pulse,   // the line pulsed: held for 0.25 s, released for 0.25 s
        Manual,  // a button: the user is asked (through the job's observer) and the banner awaited
        None,    // no line: the board's loader answers the CR as it is
    } mode = Mode::Pulse;
    double manualWaitSeconds = 30;  // Manual: how long the banner is awaited
    // How long each wait for a reply of the loader may last where its poll
    // budget (65536 polls, about 0.33 s; the CRC check's 4096 shared) runs
    // out first: a slow loader's banner, a long erase. 0 keeps the budgets.
    double replyWaitSeconds = 0;
    std::function<bool()> stop;     // Manual: ends that wait early (Ctrl-C, a Cancel, a closed window)
};
// The wiring of the board on the open port `port`, kept with the line (gone
// when it closes); the default wiring for a port given none.
void SetPortWiring(int port, const ResetWiring& wiring);
ResetWiring PortWiring(int port);
// The words users write: "dtr", "rts"; "pulse", "manual", "none". False for
// any other.
bool ParseResetLine(const std::string& text, ResetWiring::Line* line);
bool ParseResetMode(const std::string& text, ResetWiring::Mode* mode);
// "DTR", "RTS".
const char* LineName(ResetWiring::Line line);
// How a reset reaches the board, in words: "a reset pulse on DTR
// (inverted)", "a request to press the reset button", "no reset".
std::string DescribeReset(const ResetWiring& wiring);
// Holds the board on `port` in reset (true) or lets it run, on its wired line.
void SetResetLine(int port, bool holdInReset);

// A light look for a board in a fixture that is watched for hours: the reset
// pulsed (or, without a wired line, a CR) and the first bytes of the banner
// awaited for up to `seconds`, a pause of 20 ms between looks. True when the
// loader's banner begins. Leaves no failure record and nothing queued.
bool BoardAnswers(double seconds);

}  // namespace loader

// Reset pulse on the wired line (DTR unless told otherwise), followed by a
// carriage return.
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

