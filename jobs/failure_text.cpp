/*
 * Puts a failed loader step into words, at two levels of detail. explain() builds a report of
 * escaped bytes and a hint, which formatReport() lays out as lines, while inWords() gives one
 * sentence without the bytes. Both look for a late answer first, then for silence, and only then
 * at the kind of failure, because the texts chosen by kind assume that something arrived in time.
 * escapeForScreen() stands apart from failures: it makes a target's output fit for a terminal.
 */
#include "jobs/failure_text.h"

#include <cctype>
#include <cstdio>

#include "platform/ui/text.h"

namespace jobs {
namespace {

// What to do when a bank's CRC is not what was sent: the image's banks are
// downloaded again, the MAC address's bank written again.
std::string crcAdvice(unsigned bank) {
    // Any other bank, including 0 for none, gets the advice to download again.
    if (bank == BANK_MAC)
        return "bank 45 does not hold the address that was sent; check that the board in the fixture is the one "
               "written, the cable and the baud rate, then write the address again";
    return "the bank does not hold what was sent; check the cable and the baud rate, then download again";
}

// Pads to four digits, so 0x2B shows as "002B". A negative value would show as sixteen digits,
// which the buffer still holds.
std::string crcHex(long long crc) {
    char h[24];
    std::snprintf(h, sizeof h, "%04llX", static_cast<unsigned long long>(crc));
    return h;
}

std::string secondsText(double s) {
    char b[24];
    std::snprintf(b, sizeof b, "%.2f", s);
    return b;
}

// A reply wait that would have seen the late answer, in whole seconds with
// a margin.
std::string replyWaitFor(double late) { return std::to_string(static_cast<long>(late) + 2); }

// A '=' followed at once by a digit: a CRC reply written without its space.
bool crcWithoutSpace(const std::string& received, std::string* shown) {
    // Tries each '=' in turn, since an earlier one may belong to other text. "CRC=1A2B" matches
    // and shows "=1A2B"; "CRC= 1A2B" does not, as a space follows the sign. Hexadecimal letters
    // count as digits here.
    for (size_t i = received.find('='); i != std::string::npos; i = received.find('=', i + 1)) {
        if (i + 1 < received.size() && std::isxdigit(static_cast<unsigned char>(received[i + 1]))) {
            size_t end = i + 1;
            while (end < received.size() && std::isxdigit(static_cast<unsigned char>(received[end]))) ++end;
            *shown = received.substr(i, end - i);
            return true;
        }
    }
    return false;
}

std::string lateHint(const loader::Failure& f) {
    // The erase wait is recognised only by the words "erase done" in the expected text, so whoever
    // sets that text must keep them for this hint to speak of the erase.
    const bool erase = f.expected.find("erase done") != std::string::npos;
    std::string what = f.kind == loader::Failure::Banner ? "the banner came " + secondsText(f.lateAfter) + " s after the reset"
                       : erase ? "the erase ended " + secondsText(f.lateAfter) + " s after the answer Y"
                               : "the answer came " + secondsText(f.lateAfter) + " s after the last byte sent";
    // An erase is described with two waits, a fixed 1 s and then the one in f.waited. The wait
    // advised below is the late time cut to whole seconds plus 2: an answer after 3.70 s leads to
    // --reply-wait 5.
    std::string budget = erase ? "1 s and then about " + secondsText(f.waited) + " s" : "about " + secondsText(f.waited) + " s";
    return what + ", after the wait (" + budget + ") had ended: a slow loader or link, not a dead one; --reply-wait " +
           replyWaitFor(f.lateAfter) + " (reply-wait in the settings) waits longer";
}

}  // namespace

std::string escapeBytes(const std::string& bytes, size_t max) {
    std::string out;
    // The limit counts input bytes, not characters written: 64 carriage returns pass whole and
    // become 128 characters.
    const size_t n = bytes.size() < max ? bytes.size() : max;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            // The backslash and the quote are escaped so that the result can stand between quotes
            // and a real backslash cannot be taken for the start of an escape.
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                // Everything outside printable ASCII becomes \xHH, the bytes of UTF-8 characters
                // too, unlike in escapeForScreen().
                if (c < 0x20 || c >= 0x7F) {
                    char h[8];
                    std::snprintf(h, sizeof h, "\\x%02X", c);
                    out += h;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    if (bytes.size() > max) out += "...";
    return out;
}

std::string escapeForScreen(const std::string& bytes, bool oneLine) {
    std::string out;
    auto hex = [&out](unsigned char c) {
        char h[8];
        std::snprintf(h, sizeof h, "\\x%02X", c);
        out += h;
    };
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // A backslash passes unchanged here, so the output is for reading and cannot be turned
        // back into the exact bytes.
        if ((!oneLine && (c == '\r' || c == '\n' || c == '\t')) || (c >= 0x20 && c < 0x7F)) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // A whole UTF-8 sequence of a printable character stays as it is;
        // C1 controls act on terminals too.
        unsigned cp = 0;
        const size_t len = platform::decodeUtf8(bytes, i, &cp);
        // The range 0x80 to 0x9F holds the C1 controls. For one of these, or for a byte that
        // starts no whole sequence, only the current byte is escaped and the scan resumes at the
        // next one, so a broken sequence does not swallow the text after it.
        const bool valid = len > 1 && !(cp >= 0x80 && cp < 0xA0);
        if (valid) {
            out.append(bytes, i, len);
            i += len;
        } else {
            hex(c);
            ++i;
        }
    }
    return out;
}

// Fills in what was sent, received and expected first, then picks a single hint. The tests run
// from the most specific cause to the most general and each returns at once, so their order
// decides which hint is given.
FailureReport explain(const loader::Failure& f, unsigned bank) {
    FailureReport r;
    r.sent = "\"" + escapeBytes(f.sent) + "\"";
    // The reset as the board's wiring was when the check failed.
    if (f.kind == loader::Failure::Banner && !f.reset.empty()) r.sent = f.reset + ", then " + r.sent;
    r.received = f.received.empty() ? "nothing" : "\"" + escapeBytes(f.received) + "\"";
    if (!f.late.empty())
        r.received += ", then " + secondsText(f.lateAfter) + " s after the last byte sent: \"" + escapeBytes(f.late) + "\"";
    r.expected = f.expected;
    std::string noSpace;
    // Comes before the late and kind tests because a reply in this form explains the failure by
    // itself: comparing CRCs would blame the data or the cable when a digit was lost in reading.
    if ((f.kind == loader::Failure::Crc || f.kind == loader::Failure::Reply) && crcWithoutSpace(f.received, &noSpace)) {
        r.hint = "the CRC reply has no space after '=' (\"" + escapeBytes(noSpace) +
                 "\"): the number is read from the second character after '=', as the loader writes it (\"CRC= "
                 "1A2B\"), so its first digit is lost; this board's loader is not the one this tool speaks to";
        return r;
    }
    if (!f.late.empty()) {
        r.hint = lateHint(f);
        return r;
    }
    // Separates an echo that stopped short when the wait ran out from one that came back
    // different; the latter reaches the switch and gets other advice.
    if (f.kind == loader::Failure::Echo && f.waitRanOut && !f.received.empty()) {
        r.hint = "the echo came short: the target or the link is slow to answer (about " + secondsText(f.waited) +
                 " s were waited); --reply-wait SECONDS (reply-wait in the settings) waits longer";
        return r;
    }
    // Reached only when no late answer came either, so the target was silent throughout.
    if (f.received.empty()) {
        r.hint = "no answer: is the target powered, on this port, at this baud rate?";
        return r;
    }
    switch (f.kind) {
        case loader::Failure::Banner:
            r.hint = "no banner: a wrong baud rate garbles it, and any byte before it (noise at "
                     "the reset) fails the check";
            break;
        case loader::Failure::Echo:
            r.hint = "the echo differs: bytes were still arriving from the banner or from another "
                     "program; a target whose banner outlasts the wait needs a faster line setting";
            break;
        case loader::Failure::Crc:
            r.hint = "CRC differs: target " + crcHex(f.targetCrc) + ", image " + crcHex(f.imageCrc) + ": " + crcAdvice(bank);
            break;
        case loader::Failure::Reply:
            r.hint = "the target took the command but did not answer as its loader should";
            break;
        // Leaves the hint empty, and formatReport() then drops the hint line.
        case loader::Failure::None: break;
    }
    return r;
}

// Follows the order of explain() but leaves out two of its cases: a CRC reply without its space
// and an echo cut short get the general sentence for their kind.
std::string inWords(const loader::Failure& f, unsigned bank) {
    // Must precede the test for an empty reply: when the whole answer came late, f.received can be
    // empty, and the board would be reported as not answering at all.
    if (!f.late.empty())
        return "the board answered, but only " + secondsText(f.lateAfter) +
               " s after the last byte sent, once the tool had stopped waiting: a slow loader; a longer reply wait "
               "(reply-wait, --reply-wait " + replyWaitFor(f.lateAfter) + ") lets it";
    if (f.received.empty())
        return "the board did not answer: is it powered, in its fixture, on this port and at this baud rate?";
    switch (f.kind) {
        case loader::Failure::Banner:
            return "the loader's greeting did not come after the reset (something else did): check the baud rate "
                   "and the reset wiring, and that no other program uses the port";
        case loader::Failure::Echo:
            return "the board did not repeat the command as its loader does: bytes from the board's greeting or "
                   "another program were in the way; try again, and check that no other program uses the port";
        case loader::Failure::Crc:
            return "the board's CRC " + crcHex(f.targetCrc) + " is not the image's " + crcHex(f.imageCrc) + ": " +
                   crcAdvice(bank);
        case loader::Failure::Reply:
            return "the board took the command but did not answer as its loader should: is this board's loader the "
                   "one this tool speaks to?";
        case loader::Failure::None: break;
    }
    // Reached for a failure of kind None that has received bytes and no late answer; callers get
    // an empty string.
    return "";
}

// The labels are padded to one width so that the values line up, and each line, the last included,
// ends with a line break.
std::string formatReport(const FailureReport& r) {
    std::string s = "  sent:     " + r.sent + "\n  received: " + r.received + "\n  expected: " +
                    r.expected + "\n";
    if (!r.hint.empty()) s += "  hint: " + r.hint + "\n";
    return s;
}

}  // namespace jobs
