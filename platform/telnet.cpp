/*
 * Decodes a Telnet byte stream into Handler calls and encodes escaped data, option requests and
 * COM-PORT-OPTION commands. The decoder passes plain data straight from the caller's buffer and
 * copies a run only when its bytes do not lie side by side there. Parse state outlives a call to
 * feed, but data runs do not, so each call ends by handing over what it has.
 */
#include "platform/telnet.h"

namespace telnet {

void Decoder::feed(const uint8_t* bytes, size_t n, Handler& handler) {
    size_t runStart = 0, runLen = 0;  // the data run in progress, in place
    std::string unescaped;            // a run that holds an escaped 0xFF
    auto flush = [&] {
        // unescaped is tested first because runLen still counts the prefix already copied into it.
        // Either way the pointer given to onData is good only during that call.
        if (!unescaped.empty()) {
            handler.onData(reinterpret_cast<const uint8_t*>(unescaped.data()), unescaped.size());
            unescaped.clear();
        } else if (runLen > 0) {
            handler.onData(bytes + runStart, runLen);
        }
        runLen = 0;
    };
    auto dataByte = [&](size_t i, uint8_t b) {
        // A gap between the run and byte i means something was left out, such as the first half of
        // a doubled 0xFF or a NOP. For A FF FF B the run is A at 0 and the next data byte is at 2,
        // so A is copied, then FF and B are appended.
        if (!unescaped.empty() || (runLen > 0 && runStart + runLen != i)) {
            if (unescaped.empty()) unescaped.assign(reinterpret_cast<const char*>(bytes + runStart), runLen);
            unescaped.push_back(static_cast<char>(b));
            return;
        }
        // A run that begins with a doubled 0xFF needs no copy: it starts at the second byte, which
        // already has the right value.
        if (runLen == 0) runStart = i;
        ++runLen;
    };
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        switch (state_) {
            case State::Data:
                if (b == IAC) state_ = State::Iac;
                else dataByte(i, b);
                break;
            case State::Iac:
                if (b == IAC) {
                    dataByte(i, 0xFF);
                    state_ = State::Data;
                } else if (b == DO || b == DONT || b == WILL || b == WONT) {
                    verb_ = b;
                    state_ = State::Verb;
                } else if (b == SB) {
                    sb_.clear();
                    state_ = State::Sb;
                } else {
                    state_ = State::Data;  // NOP, GA and the like carry nothing
                }
                break;
            case State::Verb:
                // Flushing first keeps the handler's view in stream order.
                flush();
                handler.onNegotiation(verb_, b);
                state_ = State::Data;
                break;
            case State::Sb:
                if (b == IAC) {
                    state_ = State::SbIac;
                } else if (sb_.size() < kMaxSubnegotiation) {
                    sb_.push_back(b);
                } else {
                    ++dropped_;
                    state_ = State::SbSkip;
                }
                break;
            case State::SbIac:
                if (b == SE) {
                    if (!sb_.empty()) {
                        flush();
                        // The payload points into sb_, which is cleared right after, so a handler
                        // that needs it later has to copy it.
                        handler.onSubnegotiation(sb_[0], sb_.data() + 1, sb_.size() - 1);
                    }
                    sb_.clear();
                    state_ = State::Data;
                } else if (b == IAC && sb_.size() < kMaxSubnegotiation) {
                    // The pair is stored as one byte and counts once towards the limit.
                    sb_.push_back(IAC);
                    state_ = State::Sb;
                } else if (b == IAC) {
                    ++dropped_;
                    state_ = State::SbSkip;
                } else {
                    // A sub-negotiation cut short by another command: drop it
                    // and take the command as it stands.
                    sb_.clear();
                    ++dropped_;
                    state_ = State::Iac;
                    // Rereads this byte as a command in State::Iac, so the request that
                    // interrupted the sub-negotiation is not lost.
                    --i;
                }
                break;
            case State::SbSkip:
                if (b == IAC) state_ = State::SbSkipIac;
                break;
            case State::SbSkipIac:
                state_ = b == SE ? State::Data : State::SbSkip;
                break;
        }
    }
    // The in-place run refers to bytes, which belongs to the caller, so it cannot be held over to
    // the next call.
    flush();
}

std::string escape(const uint8_t* data, size_t n) {
    std::string out;
    // Enough when nothing needs doubling; each 0xFF makes the string one byte longer than this.
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(static_cast<char>(data[i]));
        if (data[i] == IAC) out.push_back(static_cast<char>(IAC));
    }
    return out;
}

std::string negotiate(uint8_t verb, uint8_t option) {
    return std::string{static_cast<char>(IAC), static_cast<char>(verb), static_cast<char>(option)};
}

std::string comCommand(uint8_t command, const std::vector<uint8_t>& value) {
    std::string out{static_cast<char>(IAC), static_cast<char>(SB), static_cast<char>(OPT_COM_PORT),
                    static_cast<char>(command)};
    // Baud 9600 under SET_BAUDRATE comes out as FF FA 2C 01 00 00 25 80 FF F0. An unescaped 0xFF
    // in the value would be read by the decoder as the start of a command.
    out += escape(value.data(), value.size());
    out.push_back(static_cast<char>(IAC));
    out.push_back(static_cast<char>(SE));
    return out;
}

}  // namespace telnet
