// The simulated target: a model of the board's ROM loader behind a MemLine.
//
// After a reset pulse (DTR set, then cleared) and a carriage return it prints
// its banner; it echoes every command byte, acts on CR, asks before an erase,
// selects banks, takes a binary load into the selected bank until the next
// reset, answers the CRC command and runs the program on "E". Faults can be
// injected to rehearse what real boards and lines do wrong.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial/mem_line.h"

namespace sim {

constexpr size_t kBankSize = 65536;

// CRC-16/ARC bit by bit, written independently of the tool's table-driven one.
uint16_t crc16Bitwise(const uint8_t* data, size_t n);

// How the board's reset is wired: to DTR or RTS (set: held in reset, or the
// other way round through an inverting transistor), or to nothing but a
// button: then a simulated hand presses it whenever the tool asks, which the
// board sees as a CR that comes after the line has been quiet for a moment.
enum class ResetWiring { Dtr, Rts, DtrInverted, RtsInverted, Button };

struct Faults {
    ResetWiring reset = ResetWiring::Dtr;  // not a fault: how this board is wired
    bool noBanner = false;          // the loader never prints its banner
    bool strayByteBeforeBanner = false;  // a zero byte precedes the banner
    long dropLoadByte = -1;         // this byte index of a load never reaches flash
    long corruptLoadByte = -1;      // this byte index of a load is stored inverted
    int faultBank = 0;              // the two above only for this bank code (0: any)
    bool wrongCrc = false;          // the CRC reply is off
    int wrongCrcTimes = 0;          // ... only the first this many replies (0: every one)
    bool badEcho = false;           // command letters are echoed in lower case
    bool noAsk = false;             // the erase question comes without its '?'
    double eraseSeconds = 0.2;      // how long an erase takes
    double bannerDelay = 0;         // seconds between the CR after a reset and the banner (a slow loader)
    // The board's own line speed (0: whatever the port runs at). A port at
    // another speed (more than 3 % off) garbles every byte both ways, as a
    // UART that samples at the wrong bit time does.
    long boardBaud = 0;
    int silentFromExchange = 0;     // from this exchange on (1-based) nothing is answered
    int missExchange = 0;           // this exchange alone goes unanswered (a glitch)
    int vanishAtExchange = 0;       // the device disappears when this exchange starts
    double vanishBack = 0;          // ... and comes back (plugged in again) this many seconds later
    long vanishAtLoadByte = -1;     // ... or when this byte of a load arrives
    // A fixture on a production line: each board stays in it for
    // fixtureSeconds (0: one board for ever), then the fixture stays empty
    // for fixtureGap seconds until a fresh, erased board is put in; after
    // fixtureBoards boards (0: no end) it stays empty. Board failBoard
    // (1-based) has a fault of its own: its CRC replies are off.
    double fixtureSeconds = 0;
    double fixtureFirst = 0;  // the first board stays this long instead (0: as the others)
    double fixtureGap = 2;
    int fixtureBoards = 0;
    int failBoard = 0;
};

// Parses "key=value,..." options: baud=N|port, latency=MS,
// reset=dtr|rts|dtr-inverted|rts-inverted|button, and the faults (nobanner, stray, drop=K, corrupt=K, bank=HEX, wrongcrc, badecho, noask,
// erase=S, slowbanner=S, boardbaud=N, silent=N, miss=N, wrongcrc=N, vanish=N, back=S, vanishload=K) and the fixture (swap=S, first=S,
// gap=S, boards=N, failboard=K). Returns false with a reason on a bad option.
struct Options {
    platform::LineModel line;
    bool baudFromPort = false;
    bool hasFaults = false;
    bool fresh = false;  // "fresh": a blank board, whatever one kept before
    Faults faults;
};
bool parseOptions(const std::string& text, Options* out, std::string* error);
// The options' names ("baud", "wrongcrc", ...), for suggesting a misspelt one.
const std::vector<std::string>& optionNames();

class SimTarget final : public platform::LinePeer {
public:
    explicit SimTarget(Faults faults = {});

    void onByte(platform::MemLine& line, platform::Nanos t, uint8_t b) override;
    void onDtr(platform::MemLine& line, platform::Nanos t, bool on) override;
    void onRts(platform::MemLine& line, platform::Nanos t, bool on) override;

    // Flash bank contents (64 KB, 0xFF where never written).
    const std::vector<uint8_t>& bank(uint8_t code);
    bool bankWritten(uint8_t code) const { return banks_.count(code) != 0; }
    std::vector<uint8_t> bankCodes() const;
    // Writes every bank it holds into dir as bank-XX.bin; false with why.
    bool writeBanks(const std::string& dir, std::string* error);
    // Writes bytes into a bank from its start, as a finished load would (a
    // board that already holds an image).
    void program(uint8_t code, const uint8_t* data, size_t n);

    int exchanges() const { return exchanges_; }
    int programStarts() const { return programStarts_; }
    int resets() const { return resets_; }
    // With a fixture: the boards put in so far (1 for the first), and how
    // many times each was programmed (bank loads that reached their end).
    int fixtureBoard() const { return fixtureBoard_ + 1; }
    const std::vector<int>& loadsPerBoard() const { return loadsPerBoard_; }
    long lastLoadLength() const { return lastLoadLength_; }
    // Every byte received, with DTR edges written as "<DTR+>" and "<DTR->".
    const std::string& transcript() const { return transcript_; }
    // Every byte the target sent.
    const std::string& sent() const { return sent_; }
    void clearTranscript() {
        transcript_.clear();
        sent_.clear();
    }
    // Keeps no transcript (long runs).
    void setRecording(bool on) { recording_ = on; }
    // Keeps only about the last `bytes` of each transcript (0: all of it), so
    // a board that serves clients for ever stays within a fixed memory bound.
    void setRecordLimit(size_t bytes) { recordLimit_ = bytes; }

    Faults& faults() { return faults_; }
    // The speed the port was opened at, for a board with a speed of its own.
    void setPortBaud(long baud) { portBaud_ = baud; }
    // True when the port's speed and the board's differ enough to garble.
    bool baudMismatch() const;
    // What a byte becomes across a line whose two ends disagree on its speed.
    static uint8_t garble(uint8_t b);
    // Whether the device can be opened at `now`: not while it is unplugged
    // (from its vanishing until `back=` seconds later, or for good).
    bool pluggedIn(platform::Nanos now);

    static const std::string& banner();

private:
    enum class Mode { Running, InReset, AwaitCr, Command, AwaitConfirm, Load, Silent };

    void say(platform::MemLine& line, platform::Nanos t, const std::string& text);
    // The reset input: held (true) or released.
    void onControlLine(platform::MemLine& line, platform::Nanos t, bool on, const char* name, ResetWiring wired,
                       ResetWiring wiredInverted);
    void resetInput(platform::MemLine& line, platform::Nanos t, bool held);
    void printBanner(platform::MemLine& line, platform::Nanos t);
    void execute(platform::MemLine& line, platform::Nanos t);
    bool startExchange(platform::MemLine& line);
    std::vector<uint8_t>& flash(uint8_t code);

    // Whether a board is in the fixture at t; a fresh board that arrived
    // takes the place of the last one.
    bool present(platform::Nanos t);

    Faults faults_;
    long portBaud_ = 0;
    int fixtureBoard_ = 0;
    platform::Nanos fixtureStart_{-1};
    std::vector<int> loadsPerBoard_;
    Mode mode_ = Mode::Running;
    bool dtr_ = false;
    platform::Nanos lastByte_{-1};  // when the last byte from the host came
    bool pressed(platform::Nanos t) const;
    std::string lineBuf_;
    bool inLine_ = false;
    uint8_t selected_ = 0;
    uint8_t eraseBank_ = 0;
    long loadIndex_ = 0;
    long lastLoadLength_ = 0;
    int exchanges_ = 0;
    platform::Nanos vanishedAt_{-1};  // when the device went away
    bool cameBack_ = false;           // ... and came back: it stays
    int programStarts_ = 0;
    int crcReplies_ = 0;
    int resets_ = 0;
    bool silent_ = false;
    bool recording_ = true;
    std::map<uint8_t, std::vector<uint8_t>> banks_;
    std::string transcript_;
    size_t recordLimit_ = 0;
    void trimRecords();
    std::string sent_;
};

// The simulated board behind the "sim" port type opened as port number
// `port`: each port number has a board of its own, which outlives openings of
// that number, so its flash survives a close and a reopen. Opened with other
// options than the last time, it takes the new ones.
std::shared_ptr<SimTarget> board(int port = 1);
// Forgets every board; port 1 gets a fresh one with these faults (tests).
std::shared_ptr<SimTarget> resetBoard(Faults faults = {});

// Makes "sim" (and "sim:options") usable as a port device.
void registerBackend();

// The simulated boards keep their flash between runs, each in a folder of
// its own under `folder`, named by `name` (a worker's port as its runner
// names it, "sim#2") or else by the port as opened ("sim", "sim:wrongcrc";
// "fresh" is no part of the name: a fresh board starts blank and is kept as
// the board without it). Loaded when a board is first opened.
void keepBoards(const std::string& folder, const std::string& name = "");
// Writes every kept board's banks; false with why.
bool saveBoards(std::string* why);

}  // namespace sim
