/*
 * Plays a serial boot loader in memory: line events come in, answers go out through the MemLine
 * passed with them, and the flash banks hold what was loaded. Bytes reach onByte, where the mode
 * decides their meaning: a reset leads to AwaitCr, a CR to Command, and execute() may move on to
 * Load, AwaitConfirm or Running. Nearly every answer passes through say(), which applies silence
 * and a wrong baud rate, while startExchange() counts the exchanges that trigger timed faults. The
 * rest parses option text into those faults and opens "sim" ports, whose boards outlive their
 * lines and may keep their flash in a folder under a lock.
 */
#include "sim/sim_target.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/os/files.h"
#include "platform/serial/mem_line.h"

namespace sim {

namespace {

constexpr uint8_t CR = 0x0D;
constexpr size_t kMaxLine = 32;  // longest command line the loader keeps

// Reads one to six hex digits from index `from`, so the value never passes 0xFFFFFF and cannot
// overflow a long. With "C 0 FFFF" and from 4 it gives 65535. A seventh digit, or anything but NUL
// after the digits, fails. Use *out only on true: with no digits at all it is still set to 0.
bool parseHex(const std::string& s, size_t from, long* out) {
    size_t i = from;
    long v = 0;
    size_t digits = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else break;
        v = v * 16 + d;
        if (++digits > 6) return false;
    }
    // Only zero padding may follow the digits.
    for (; i < s.size(); ++i)
        if (s[i] != '\0') return false;
    *out = v;
    return digits > 0;
}

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

}  // namespace

// Kept short of 230 bytes: on a 9600 baud line the tool reads the banner
// once 221 bytes have come, and the rest must be in before its next command.
uint16_t crc16Bitwise(const uint8_t* data, size_t n) {
    // CRC-16 with the reflected polynomial 0xA001 and a start value of 0, low bit first. The
    // single byte 0x01 gives 0xC0C1, and no bytes give 0.
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                                                     : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

const std::string& SimTarget::banner() {
    static const std::string text =
        "\r\n\r\nDS simulated target, boot loader 2.4\r\n"
        "Flash: 16 banks of 64 KB\r\n"
        "Z<bank>    erase a bank\r\n"
        "B<bank>    select a bank\r\n"
        "T1 0 0     binary load into the bank\r\n"
        "C 0 <end>  CRC-16 of bank bytes 0..end\r\n"
        "E          run the program\r\n"
        ">";
    return text;
}

SimTarget::SimTarget(Faults faults) : faults_(faults) {}

// A bank comes into being on first access, filled with 0xFF as erased flash. Reading counts too: a
// CRC of an untouched bank creates it, and bankCodes() and writeBanks() then include it.
std::vector<uint8_t>& SimTarget::flash(uint8_t code) {
    auto it = banks_.find(code);
    if (it == banks_.end()) it = banks_.emplace(code, std::vector<uint8_t>(kBankSize, 0xFF)).first;
    return it->second;
}

const std::vector<uint8_t>& SimTarget::bank(uint8_t code) { return flash(code); }

// Overwrites from the start of the bank without an erase. Bytes beyond the bank's size are
// dropped, and a shorter input leaves the rest of the bank as it was.
void SimTarget::program(uint8_t code, const uint8_t* data, size_t n) {
    auto& f = flash(code);
    std::copy(data, data + std::min(n, f.size()), f.begin());
}

std::vector<uint8_t> SimTarget::bankCodes() const {
    std::vector<uint8_t> codes;
    for (const auto& [code, data] : banks_) codes.push_back(code);
    return codes;
}

// A limit of 0 keeps everything. With a limit of 1000, a record grows to 2001 bytes before it is
// cut back to its last 1000.
void SimTarget::trimRecords() {
    if (recordLimit_ == 0) return;
    // Trimmed in halves, so that a long run pays for it once in a while.
    for (std::string* r : {&transcript_, &sent_})
        if (r->size() > 2 * recordLimit_) r->erase(0, r->size() - recordLimit_);
}

// More than 3 percent off counts as a mismatch: for a 9600 baud board, 9800 (2.1 percent) still
// works and 9900 (3.1 percent) does not. An unset speed on either side, 0 or less, matches
// anything.
bool SimTarget::baudMismatch() const {
    if (faults_.boardBaud <= 0 || portBaud_ <= 0) return false;
    const double off = static_cast<double>(portBaud_ - faults_.boardBaud) / static_cast<double>(faults_.boardBaud);
    return off > 0.03 || off < -0.03;
}

// A fixed scramble with no byte left as it was that matters to the loader
// dialogue (CR becomes 0xCD): each bit sampled a little off its place.
uint8_t SimTarget::garble(uint8_t b) { return static_cast<uint8_t>(((b << 3) | (b >> 5)) ^ 0xA5); }

// Sends an answer at time t, unless the current exchange is a silent one; then nothing is recorded
// either. The text is copied first because garbling changes it in place, and the record gets the
// bytes as they go on the wire.
void SimTarget::say(platform::MemLine& line, platform::Nanos t, const std::string& said) {
    if (silent_) return;
    std::string text = said;
    if (baudMismatch())
        for (char& c : text) c = static_cast<char>(garble(static_cast<uint8_t>(c)));
    if (recording_) {
        sent_ += text;
        trimRecords();
    }
    line.send(t, text);
}

// Called once per exchange: when a reset is released, when a button press is seen, and at the
// first byte of a command line. The count goes up first, so exchanges are numbered from 1 and a
// fault set to 0 never fires. On false the line has vanished and the caller must stop.
bool SimTarget::startExchange(platform::MemLine& line) {
    ++exchanges_;
    if (faults_.vanishAtExchange > 0 && exchanges_ >= faults_.vanishAtExchange && !cameBack_) {
        // Only the first disappearance is timed; a later one must not push back the moment
        // pluggedIn() lets the board return.
        if (vanishedAt_.count() < 0) vanishedAt_ = platform::clock().now();
        line.vanish();
        return false;
    }
    // Worked out anew for each exchange, so missExchange silences one exchange and the next is
    // answered again, while silentFromExchange holds from its number on.
    silent_ = (faults_.silentFromExchange > 0 && exchanges_ >= faults_.silentFromExchange) ||
              exchanges_ == faults_.missExchange;
    return true;
}

bool SimTarget::pluggedIn(platform::Nanos now) {
    // A board whose faults were taken away is a healthy one again.
    if (vanishedAt_.count() < 0 || cameBack_ || faults_.vanishAtExchange == 0) return true;
    // Without a return time the board stays away for good. With vanish=3 and back=5, openings fail
    // until five seconds after the third exchange.
    if (faults_.vanishBack <= 0 || now - vanishedAt_ < platform::seconds(faults_.vanishBack)) return false;
    // Remembered, because the exchange count is already past the vanish point: without it the next
    // exchange would make the line vanish again.
    cameBack_ = true;
    return true;
}

// Says whether a board sits in the fixture at time t, and swaps in a fresh one when its turn has
// come. The schedule starts at the first call, not at construction, and the swap takes effect only
// when a byte or a control line change leads here.
bool SimTarget::present(platform::Nanos t) {
    if (faults_.fixtureSeconds <= 0) return true;
    if (fixtureStart_.count() < 0) fixtureStart_ = t;
    const double cycle = faults_.fixtureSeconds + faults_.fixtureGap;
    double since = platform::toSeconds(t - fixtureStart_);
    int index = 0;
    if (faults_.fixtureFirst > 0) {
        // The first board is taken out early (swapped in the middle of a job).
        if (since >= faults_.fixtureFirst) {
            // With first=3, gap=2 and swap=10, second 4 gives -1: the gap after the first board.
            // Second 18 gives 13, one full cycle of 12 past board 1, so it is board 2, one second
            // in.
            since -= faults_.fixtureFirst + faults_.fixtureGap;
            if (since < 0) return false;
            index = 1 + static_cast<int>(since / cycle);
            since -= (index - 1) * cycle;
        }
    } else {
        // With swap=10 and gap=2 a cycle lasts 12 seconds: second 25 is board 2, one second in,
        // while second 23 is 11 seconds into board 1's cycle and so falls in the gap.
        index = static_cast<int>(since / cycle);
        since -= index * cycle;
    }
    if (faults_.fixtureBoards > 0 && index >= faults_.fixtureBoards) return false;
    if (since >= (index == 0 && faults_.fixtureFirst > 0 ? faults_.fixtureFirst : faults_.fixtureSeconds)) return false;
    if (index != fixtureBoard_) {
        // A fresh board: erased, its loader not yet started.
        fixtureBoard_ = index;
        banks_.clear();
        mode_ = Mode::Running;
        selected_ = 0;
        lineBuf_.clear();
        inLine_ = false;
    }
    return true;
}

void SimTarget::onDtr(platform::MemLine& line, platform::Nanos t, bool on) {
    onControlLine(line, t, on, "DTR", ResetWiring::Dtr, ResetWiring::DtrInverted);
}

void SimTarget::onRts(platform::MemLine& line, platform::Nanos t, bool on) {
    onControlLine(line, t, on, "RTS", ResetWiring::Rts, ResetWiring::RtsInverted);
}

// A control line changed: recorded, and the reset input moved when the board
// is wired to that line (held in reset while it is set, or while it is clear
// through an inverter).
void SimTarget::onControlLine(platform::MemLine& line, platform::Nanos t, bool on, const char* name,
                              ResetWiring wired, ResetWiring wiredInverted) {
    // Recorded before the fixture is asked, so the transcript shows line changes made while no
    // board was there.
    if (recording_) {
        transcript_ += std::string("<") + name + (on ? "+>" : "->");
        trimRecords();
    }
    if (!present(t)) return;
    if (faults_.reset == wired) resetInput(line, t, on);
    if (faults_.reset == wiredInverted) resetInput(line, t, !on);
}

// Takes the level of the reset input, whichever control line or inverter drives it; dtr_ holds
// that level. The board restarts on release, not on assertion.
void SimTarget::resetInput(platform::MemLine& line, platform::Nanos t, bool held) {
    if (held) {
        line.dropUnsent(t);  // held in reset, the UART stops mid-message
        dtr_ = true;
        mode_ = Mode::InReset;
        return;
    }
    // Opening a port may report a line that was clear all along. Without this test it would count
    // as a reset and use up an exchange.
    if (!dtr_) return;  // no edge
    dtr_ = false;
    ++resets_;
    lineBuf_.clear();
    inLine_ = false;
    if (!startExchange(line)) return;
    mode_ = Mode::AwaitCr;
}

// The delay moves the stray NUL and the banner together. With noBanner nothing is sent, yet the
// caller still goes to Command, so the loader takes commands without having announced itself.
void SimTarget::printBanner(platform::MemLine& line, platform::Nanos t) {
    if (faults_.noBanner) return;
    const platform::Nanos at = t + platform::seconds(faults_.bannerDelay);
    if (faults_.strayByteBeforeBanner) say(line, at, std::string(1, '\0'));
    say(line, at, banner());
}

// True for a button-wired board when the line has been quiet for 250 ms or has had no byte yet. It
// must be asked before onByte updates lastByte_, or the gap would always be zero.
bool SimTarget::pressed(platform::Nanos t) const {
    constexpr platform::Nanos kQuiet = std::chrono::milliseconds(250);
    return faults_.reset == ResetWiring::Button && (lastByte_.count() < 0 || t - lastByte_ >= kQuiet);
}

void SimTarget::onByte(platform::MemLine& line, platform::Nanos t, uint8_t sent) {
    // b is what the board hears, sent is what the port transmitted. The transcript and the
    // loader's decisions use b; only the wake-up after a reset also looks at sent.
    const uint8_t b = baudMismatch() ? garble(sent) : sent;
    if (recording_) {
        transcript_.push_back(static_cast<char>(b));
        trimRecords();
    }
    if (!present(t)) return;
    // A button reset: the tool asked, the hand pressed, the loader takes the
    // CR that follows as the one after a reset.
    const bool press = b == CR && pressed(t) && mode_ != Mode::AwaitCr;
    lastByte_ = t;
    if (press) {
        line.dropUnsent(t);
        ++resets_;
        lineBuf_.clear();
        inLine_ = false;
        // The same CR then goes on into the switch below, where AwaitCr prints the banner.
        mode_ = Mode::AwaitCr;
        if (!startExchange(line)) return;
    }
    switch (mode_) {
        case Mode::Running:
        case Mode::InReset:
        case Mode::Silent: return;
        case Mode::AwaitCr:
            // After a reset the loader wakes on the line's first character,
            // garbled or not: at a wrong speed its banner comes garbled.
            if (b != CR && sent != CR) return;
            printBanner(line, t);
            mode_ = Mode::Command;
            return;
        // Each byte goes straight to the selected bank, with no echo. The byte count never ends a
        // load: only a reset, a button press or a new board in the fixture leaves this mode, and
        // bytes beyond the bank's end are ignored.
        case Mode::Load: {
            if (faults_.vanishAtLoadByte >= 0 && loadIndex_ == faults_.vanishAtLoadByte) {
                line.vanish();
                return;
            }
            // A faultBank of 0 means every bank. It limits the drop and corrupt faults only, not
            // the vanishing above.
            bool faulty = faults_.faultBank == 0 || faults_.faultBank == selected_;
            if (faulty && loadIndex_ == faults_.dropLoadByte) {
                // Cleared so that it strikes once. loadIndex_ does not move on a dropped byte, so
                // the next one would match again and the whole rest of the load would be lost.
                faults_.dropLoadByte = -1;  // one byte is lost, the rest shift up
                return;
            }
            if (loadIndex_ < static_cast<long>(kBankSize)) {
                // The corrupt byte has all its bits flipped, 0x3C becoming 0xC3. Unlike the drop
                // it stays set and strikes again on the next load.
                uint8_t v = (faulty && loadIndex_ == faults_.corruptLoadByte) ? ~b : b;
                flash(selected_)[static_cast<size_t>(loadIndex_)] = v;
                ++loadIndex_;
                lastLoadLength_ = loadIndex_;
            }
            return;
        }
        case Mode::AwaitConfirm:
            // Only a capital Y erases; any other byte, CR included, cancels. The answer belongs to
            // the exchange the Z command began, so no new one is counted here.
            if (b == 'Y') {
                say(line, t, "Y");
                auto& f = flash(eraseBank_);
                std::fill(f.begin(), f.end(), 0xFF);
                // The flash is erased at once and only the report waits for eraseSeconds. In a
                // silent exchange the erase still happens, but nothing tells of it.
                if (!silent_) {
                    std::string rest = "\r\nErased\r\n>";
                    if (recording_) {
                        sent_ += rest;
                        trimRecords();
                    }
                    if (baudMismatch())
                        for (char& c : rest) c = static_cast<char>(garble(static_cast<uint8_t>(c)));
                    line.send(t + platform::seconds(faults_.eraseSeconds), rest);
                }
            } else {
                say(line, t, "N\r\nCancelled\r\n>");
            }
            mode_ = Mode::Command;
            return;
        case Mode::Command:
            if (!inLine_) {
                // The first byte of a line opens its exchange, so a lone CR counts as one too.
                if (!startExchange(line)) return;
                inLine_ = true;
            }
            if (b == CR) {
                // The CR is not echoed; the answers start with a line break of their own.
                // execute() reads lineBuf_ by reference, so the buffer is cleared only after it
                // returns.
                execute(line, t);
                inLine_ = false;
                lineBuf_.clear();
                return;
            }
            {
                const bool letter = b >= 'A' && b <= 'Z';
                // badEcho spoils the echo alone, 'Z' coming back as 'z'; the buffer still gets the
                // byte as it was heard.
                say(line, t, std::string(1, static_cast<char>(faults_.badEcho && letter ? b | 0x20 : b)));
            }
            // Characters past the limit are echoed but not kept, so a longer line runs as its
            // first 32 characters.
            if (lineBuf_.size() < kMaxLine) lineBuf_.push_back(static_cast<char>(b));
            return;
    }
}

// Runs the line collected in lineBuf_ and sets the mode for the bytes that follow. Z and B take
// either case and a code up to FF, while T1 must match exactly.
void SimTarget::execute(platform::MemLine& line, platform::Nanos t) {
    const std::string& l = lineBuf_;
    long value = 0;
    if (l.empty()) {
        say(line, t, "\r\n>");
    } else if ((l[0] == 'Z' || l[0] == 'z') && parseHex(l, 1, &value) && value <= 0xFF) {
        // Kept apart from selected_: "Z10" asks to erase bank 0x10 without selecting it for loads
        // or CRCs.
        eraseBank_ = static_cast<uint8_t>(value);
        say(line, t, "\r\nZap " + hex2(eraseBank_) + (faults_.noAsk ? " Y/N: " : " Y/N? "));
        mode_ = Mode::AwaitConfirm;
    } else if ((l[0] == 'B' || l[0] == 'b') && parseHex(l, 1, &value) && value <= 0xFF) {
        // Bank 0 stands for no selection, so "B0" is accepted here, but T1 and C then refuse to
        // work.
        selected_ = static_cast<uint8_t>(value);
        say(line, t, "\r\n" + hex2(selected_) + ">");
    } else if (l == "T1 0 0") {
        if (selected_ == 0) {
            say(line, t, "!\r\nNo bank selected\r\n>");
        } else {
            say(line, t, "\r\n");
            mode_ = Mode::Load;
            loadIndex_ = 0;
            // Load counts are kept by fixture position; the list grows when a board further along
            // takes its first load.
            if (loadsPerBoard_.size() <= static_cast<size_t>(fixtureBoard_))
                loadsPerBoard_.resize(static_cast<size_t>(fixtureBoard_) + 1);
            ++loadsPerBoard_[static_cast<size_t>(fixtureBoard_)];
        }
    } else if (l.compare(0, 4, "C 0 ") == 0 && parseHex(l, 4, &value)) {
        if (selected_ == 0 || value >= static_cast<long>(kBankSize)) {
            say(line, t, "\r\nError\r\n>");
        } else {
            // The end address is inclusive, hence the + 1: "C 0 FF" covers 256 bytes.
            uint16_t crc = crc16Bitwise(flash(selected_).data(), static_cast<size_t>(value) + 1);
            ++crcReplies_;
            // wrongCrcTimes of 0 spoils every reply, 2 only the first two. The count runs over the
            // target's whole life, not per bank or session.
            if (faults_.wrongCrc && (faults_.wrongCrcTimes == 0 || crcReplies_ <= faults_.wrongCrcTimes)) crc ^= 0x5A5A;
            // failBoard counts from 1 and fixtureBoard_ from 0, so failboard=1 spoils the CRCs of
            // the first board.
            if (faults_.failBoard > 0 && fixtureBoard_ + 1 == faults_.failBoard) crc ^= 0x5A5A;
            char reply[32];
            std::snprintf(reply, sizeof reply, "\r\nCRC= %04X\r\n> ", crc);
            say(line, t, reply);
        }
    } else if (l == "E" || l == "e") {
        ++programStarts_;
        say(line, t, "\r\nRunning\r\nApplication started\r\n");
        // From here bytes are recorded but not answered until a reset, by control line or button,
        // starts the loader again.
        mode_ = Mode::Running;
    } else {
        say(line, t, "\r\nUnknown command\r\n>");
    }
}

// The keys parseOptions() accepts, one entry for each; a key added there belongs here too.
const std::vector<std::string>& optionNames() {
    static const std::vector<std::string> names = {
        "baud", "latency", "reset", "nobanner", "stray", "drop", "corrupt", "bank", "wrongcrc", "badecho",
        "noask", "erase", "slowbanner", "boardbaud", "silent", "miss", "vanish", "back", "vanishload", "swap", "first", "gap", "boards",
        "failboard", "fresh"};
    return names;
}

// Parses "key=value,key,..." into a local Options and copies it to *out only when every item is
// good, so a failure leaves *out alone. Empty items are skipped, which makes "" the defaults, and
// a repeated key takes its last value. A flag given a value, or a number out of range, ends up as
// an unknown option.
bool parseOptions(const std::string& text, Options* out, std::string* error) {
    Options o;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (item.empty()) continue;
        std::string key = item.substr(0, item.find('='));
        std::string val = item.find('=') == std::string::npos ? "" : item.substr(item.find('=') + 1);
        char* end = nullptr;
        // A plain number within [0, max]: no "inf", "nan" or overflow.
        auto number = [&](double* d, double max) {
            if (val.empty() || val.find_first_not_of("0123456789.") != std::string::npos) return false;
            *d = std::strtod(val.c_str(), &end);
            // Text such as "1.2.3" or "." passes the character test above but leaves strtod short
            // of the end, and is refused here.
            return end && *end == '\0' && *d >= 0 && *d <= max;
        };
        constexpr double kMaxIndex = 1e9, kMaxBaud = 4e6, kMaxMs = 60000, kMaxSeconds = 60;
        double d = 0;
        // baud and latency describe the line and fresh the kept flash; every other key changes the
        // board's faults. registerBackend() uses this to tell a plain opening from one that sets
        // faults.
        if (key != "baud" && key != "latency" && key != "fresh") o.hasFaults = true;
        if (key == "baud" && val == "port") {
            // The port's speed is not known here; registerBackend() fills it in on opening.
            o.baudFromPort = true;
        } else if (key == "baud" && number(&d, kMaxBaud)) {
            o.line.baud = static_cast<long>(d);
        } else if (key == "latency" && number(&d, kMaxMs)) {
            o.line.latency = platform::seconds(d / 1000.0);
        } else if (key == "reset") {
            static const std::pair<const char*, ResetWiring> kWirings[] = {
                {"dtr", ResetWiring::Dtr},
                {"rts", ResetWiring::Rts},
                {"dtr-inverted", ResetWiring::DtrInverted},
                {"rts-inverted", ResetWiring::RtsInverted},
                {"button", ResetWiring::Button}};
            bool known = false;
            for (const auto& [name, wiring] : kWirings)
                if (val == name) known = true, o.faults.reset = wiring;
            if (!known) {
                *error = "reset= takes dtr, rts, dtr-inverted, rts-inverted or button, not \"" + val + "\"";
                return false;
            }
        } else if (key == "nobanner" && val.empty()) {
            o.faults.noBanner = true;
        } else if (key == "stray" && val.empty()) {
            o.faults.strayByteBeforeBanner = true;
        } else if (key == "drop" && number(&d, kMaxIndex)) {
            o.faults.dropLoadByte = static_cast<long>(d);
        } else if (key == "corrupt" && number(&d, kMaxIndex)) {
            o.faults.corruptLoadByte = static_cast<long>(d);
        } else if (key == "bank" && !val.empty()) {
            // The code is hex without a prefix, so "1F" is 31. Longer text gets -1 without calling
            // strtol.
            const long code = val.size() <= 2 ? std::strtol(val.c_str(), &end, 16) : -1;
            o.faults.faultBank = static_cast<int>(code);
            // The sign is tested first: after a value that was too long, end was never set for it
            // and must not be read.
            if (code < 0 || *end != '\0') {
                *error = "bad bank code \"" + val + "\"";
                return false;
            }
        } else if (key == "wrongcrc" && (val.empty() || number(&d, kMaxIndex))) {
            o.faults.wrongCrc = true;
            o.faults.wrongCrcTimes = val.empty() ? 0 : static_cast<int>(d);
        } else if (key == "miss" && number(&d, kMaxIndex)) {
            o.faults.missExchange = static_cast<int>(d);
        } else if (key == "badecho" && val.empty()) {
            o.faults.badEcho = true;
        } else if (key == "noask" && val.empty()) {
            o.faults.noAsk = true;
        } else if (key == "erase" && number(&d, kMaxSeconds)) {
            o.faults.eraseSeconds = d;
        } else if (key == "boardbaud" && number(&d, kMaxBaud) && d >= 50) {
            o.faults.boardBaud = static_cast<long>(d);
        } else if (key == "slowbanner" && number(&d, kMaxSeconds)) {
            o.faults.bannerDelay = d;
        } else if (key == "silent" && number(&d, kMaxIndex)) {
            o.faults.silentFromExchange = static_cast<int>(d);
        } else if (key == "vanish" && number(&d, kMaxIndex)) {
            o.faults.vanishAtExchange = static_cast<int>(d);
        } else if (key == "back" && number(&d, kMaxSeconds)) {
            o.faults.vanishBack = d;
        } else if (key == "vanishload" && number(&d, kMaxIndex)) {
            o.faults.vanishAtLoadByte = static_cast<long>(d);
        } else if (key == "swap" && number(&d, 86400) && d > 0) {
            o.faults.fixtureSeconds = d;
        } else if (key == "fresh" && val.empty()) {
            o.fresh = true;
        } else if (key == "first" && number(&d, 86400) && d > 0) {
            // Has an effect only together with swap; without it present() never looks at the
            // schedule.
            o.faults.fixtureFirst = d;
        } else if (key == "gap" && number(&d, 86400)) {
            o.faults.fixtureGap = d;
        } else if (key == "boards" && number(&d, kMaxIndex)) {
            o.faults.fixtureBoards = static_cast<int>(d);
        } else if (key == "failboard" && number(&d, kMaxIndex)) {
            o.faults.failBoard = static_cast<int>(d);
        } else {
            *error = "unknown simulated target option \"" + item + "\"";
            return false;
        }
    }
    *out = o;
    return true;
}

namespace {
// What one port number keeps between openings. device shows whether the options changed, and a
// keptIn that is set means the flash was already read from disk and must not be read again over
// newer contents.
struct PortBoard {
    std::shared_ptr<SimTarget> board;
    std::string device;  // as it was opened last
    std::string keptIn;  // the folder its flash is kept in, once it is
};
std::string g_keepFolder, g_keepName;
// The first failure stays until saveBoards() hands it out; later ones do not replace it.
std::string g_saveError;  // why a kept board's flash could not be written, once

// A kept board's line: the board is held (as a real port is, by one
// program at a time) while it is open, and its flash written back to its
// folder when it closes, before another program may take it.
class HeldLine final : public platform::Line {
public:
    HeldLine(std::unique_ptr<platform::Line> line, std::unique_ptr<platform::FileLock> lock,
             std::shared_ptr<SimTarget> board, std::string folder)
        : line_(std::move(line)), lock_(std::move(lock)), board_(std::move(board)), folder_(std::move(folder)) {}
    ~HeldLine() override {
        // The order matters: the line is closed first so no more bytes reach the flash, then the
        // banks are written, and the lock goes only after this body, with the members. A
        // destructor cannot return an error, so it is left for saveBoards().
        line_.reset();
        std::string why;
        if (!board_->writeBanks(folder_, &why) && g_saveError.empty()) g_saveError = why;
    }
    long write(const uint8_t* d, size_t n, platform::Nanos t) override { return line_->write(d, n, t); }
    long read(uint8_t* b, size_t n, platform::Nanos t) override { return line_->read(b, n, t); }
    long inQueued() override { return line_->inQueued(); }
    long outQueued() override { return line_->outQueued(); }
    void drain(platform::Nanos t) override { line_->drain(t); }
    void flushIn() override { line_->flushIn(); }
    void flushOut() override { line_->flushOut(); }
    void setDtr(bool on) override { line_->setDtr(on); }
    void setRts(bool on) override { line_->setRts(on); }
    bool setFlow(Flow flow) override { return line_->setFlow(flow); }
    bool sendBreak(platform::Nanos duration) override { return line_->sendBreak(duration); }
    bool gone() override { return line_->gone(); }
    std::string failure() const override { return line_->failure(); }

private:
    std::unique_ptr<platform::Line> line_;
    std::unique_ptr<platform::FileLock> lock_;
    std::shared_ptr<SimTarget> board_;
    std::string folder_;
};

// The board's name for its folder: the port without "fresh", made safe.
std::string keptName(const std::string& device) {
    // The name given to keepBoards() is used only if it starts with "sim"; otherwise the device
    // text serves.
    std::string name = g_keepName.rfind("sim", 0) == 0 ? g_keepName : device;
    // ":fresh" is tried last so that "sim:fresh,erase=2" loses "fresh," and keeps its colon,
    // ending as "sim_erase=2". With and without fresh, a port thus finds the same folder.
    for (const char* f : {",fresh", "fresh,", ":fresh"}) {
        const auto at = name.find(f);
        if (at != std::string::npos) name.erase(at, std::strlen(f));
    }
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '#' && c != '-' && c != '.' && c != '=' && c != ',')
            c = '_';
    return name;
}
std::map<int, PortBoard>& boards() {
    static std::map<int, PortBoard> b;
    return b;
}
}  // namespace

// Gives the port's board, making one with default faults on first use. Callers share it with the
// lines opened on that port, so its flash and faults can be reached while a line is open.
std::shared_ptr<SimTarget> board(int port) {
    PortBoard& p = boards()[port];
    if (!p.board) p.board = std::make_shared<SimTarget>();
    return p.board;
}

// Writes each bank that exists to its own file and stops at the first failure; banks written
// before it stay replaced. Files for codes the board does not hold are left alone.
bool SimTarget::writeBanks(const std::string& dir, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *error = "cannot make " + dir + ": " + ec.message();
        return false;
    }
    for (uint8_t code : bankCodes()) {
        char name[32];
        std::snprintf(name, sizeof name, "bank-%02X.bin", code);
        const std::filesystem::path path = std::filesystem::path(dir) / name;
        // Written aside, then renamed over the name: a link there is
        // replaced, never written through.
        const std::filesystem::path aside = path.string() + ".new";
        std::ofstream f(aside, std::ios::binary | std::ios::trunc);
        const auto& data = bank(code);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // Closed before the test, since buffered bytes may fail to reach the disk only at this
        // point.
        f.close();
        if (!f) {
            std::filesystem::remove(aside, ec);
            *error = "cannot write " + aside.string();
            return false;
        }
        std::filesystem::rename(aside, path, ec);
        if (ec) {
            std::filesystem::remove(aside, ec);
            *error = "cannot write " + path.string() + ": it is no plain file";
            return false;
        }
    }
    return true;
}

// Applies to ports opened from now on; an empty folder means flash is not kept at all.
void keepBoards(const std::string& folder, const std::string& name) {
    g_keepFolder = folder;
    g_keepName = name;
}

// Writes nothing itself: it reports the first error noted so far and clears it, so a second call
// returns true. A line still open has not been written yet, so close the lines first.
bool saveBoards(std::string* why) {
    // Each kept board is written as its line closes, while it is held.
    if (g_saveError.empty()) return true;
    *why = g_saveError;
    g_saveError.clear();
    return false;
}

// Drops the boards of all ports and puts a new one on port 1. A line still open keeps its old
// board alive through its own pointer.
std::shared_ptr<SimTarget> resetBoard(Faults faults) {
    boards().clear();
    PortBoard& p = boards()[1];
    p.board = std::make_shared<SimTarget>(faults);
    // Set so that opening plain "sim" next counts as the same options; otherwise the opening would
    // replace the faults given here with none.
    p.device = "sim";
    return p.board;
}

// Makes "sim" and "sim:options" open as serial lines. Each opening parses the options, finds the
// port's board, checks that it is plugged in and, when boards are kept, takes the folder's lock
// before touching the files in it.
void registerBackend() {
    platform::registerLineScheme("sim", [](const std::string& device,
                                           const platform::LineSettings& settings) {
        platform::OpenResult r;
        Options o;
        // Skips the four characters of "sim:"; a bare "sim" gives empty options and so the
        // defaults.
        std::string opts = device.size() > 4 ? device.substr(4) : "";
        if (!parseOptions(opts, &o, &r.error)) return r;
        if (o.baudFromPort) o.line.baud = settings.baud;
        o.line.txCapacity = static_cast<size_t>(settings.outQueue > 0 ? settings.outQueue : 512);
        o.line.recordWire = false;  // the board keeps its own transcript
        // Each port number its own board; options that differ from its last
        // opening replace its faults (a plain "sim" after "sim:silent=5" is
        // a healthy board again), the same options keep what a test set.
        const int port = settings.port > 0 ? settings.port : 1;
        auto target = board(port);
        PortBoard& p = boards()[port];
        // On a port never opened before, options without faults leave the board's faults alone, so
        // what a test set through board() survives a first "sim:baud=9600". This must come before
        // pluggedIn(), which treats a board whose vanish fault was removed as present.
        if (device != p.device && !(p.device.empty() && !o.hasFaults)) target->faults() = o.faults;
        p.device = device;
        target->setPortBaud(settings.baud);
        if (!target->pluggedIn(platform::clock().now())) {
            r.error = "no such device (the simulated board's adapter is unplugged)";
            return r;
        }
        if (g_keepFolder.empty()) {
            r.line = std::make_unique<platform::MemLine>(target, o.line);
            return r;
        }
        // A kept board is one program's at a time, as a real port is.
        const std::string folder = (std::filesystem::path(g_keepFolder) / keptName(device)).string();
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        platform::LockWait now;
        // No waiting: a board in use is reported as busy at once.
        now.seconds = 0;
        auto lock = std::make_unique<platform::FileLock>(folder + "/board.lock", now);
        // A timeout means somebody else holds the lock. A lock that failed in another way falls
        // through to the next test, where the board still opens but is not kept.
        if (!lock->held() && lock->timedOut()) {
            r.busy = true;
            r.error = "in use by another program (the simulated board " + keptName(device) + ")";
            return r;
        }
        if (!lock->held()) {
            // No folder to keep it in: a board for this run only, and said so.
            if (g_saveError.empty()) g_saveError = ec ? "cannot make " + folder + ": " + ec.message() : lock->error();
            r.line = std::make_unique<platform::MemLine>(target, o.line);
            return r;
        }
        // A board kept from an earlier run: its flash as it was left, read
        // from plain files only.
        if (p.keptIn.empty()) {
            // Marked even when fresh skips the reading, so a later opening in this run does not
            // bring the old files back over the board.
            p.keptIn = folder;
            for (int code = 0x10; code <= 0xFF && !o.fresh; ++code) {
                char name[32];
                std::snprintf(name, sizeof name, "bank-%02X.bin", code);
                const std::filesystem::path path = std::filesystem::path(folder) / name;
                // symlink_status looks at the link itself, so a link is skipped even when it
                // points to a regular file.
                if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) continue;
                std::ifstream f(path, std::ios::binary);
                std::vector<uint8_t> bytes(65536);
                f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                // Cut to what was read: a short file fills only the start of its bank, and an
                // empty one creates no bank.
                bytes.resize(static_cast<size_t>(f.gcount()));
                if (!bytes.empty()) target->program(static_cast<uint8_t>(code), bytes.data(), bytes.size());
            }
        }
        // The lock moves into the line, so the board stays held for as long as the caller keeps it
        // open.
        r.line = std::make_unique<HeldLine>(std::make_unique<platform::MemLine>(target, o.line), std::move(lock),
                                            target, folder);
        return r;
    });
}

}  // namespace sim
