/*
 * Splits a Telnet byte stream into data, option requests and sub-negotiations, decides the replies
 * to option requests, and builds outgoing sequences. The decoder keeps its parse state in the
 * object, so a command may be split across calls to feed, and it reports to the Handler in stream
 * order. Negotiator sends its replies through offer, so requests and answers share one record.
 * Encoding mirrors decoding: escape doubles each 0xFF, and feed turns the pair back into one byte.
 */
#include "platform/serial/telnet.h"

namespace telnet {

void Decoder::feed(const uint8_t* bytes, size_t n, Handler& handler) {
    std::string run;  // data bytes since the last command, handed over in one piece
    auto flush = [&] {
        if (run.empty()) return;
        handler.onData(reinterpret_cast<const uint8_t*>(run.data()), run.size());
        run.clear();
    };
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        switch (state_) {
            case State::Data:
                if (b == IAC) state_ = State::Iac;
                else run.push_back(static_cast<char>(b));
                break;
            case State::Iac:
                if (b == IAC) {
                    run.push_back(static_cast<char>(0xFF));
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
                // Data read before the request has to reach the handler first, or the handler
                // would apply the option to bytes that preceded it.
                flush();
                handler.onNegotiation(verb_, b);
                state_ = State::Data;
                break;
            case State::Sb:
                if (b == IAC) {
                    state_ = State::SbIac;
                } else if (sb_.size() < kMaxSubnegotiation) {
                    // The option byte counts towards the limit too: 64 bytes are the option and 63
                    // of payload, and one more drops the whole sub-negotiation.
                    sb_.push_back(b);
                } else {
                    ++dropped_;
                    state_ = State::SbSkip;
                }
                break;
            case State::SbIac:
                if (b == SE) {
                    // IAC SB IAC SE leaves sb_ empty, so there is no option byte to read; it is
                    // passed over without counting as dropped.
                    if (!sb_.empty()) {
                        flush();
                        handler.onSubnegotiation(sb_[0], sb_.data() + 1, sb_.size() - 1);
                    }
                    sb_.clear();
                    state_ = State::Data;
                } else if (b == IAC && sb_.size() < kMaxSubnegotiation) {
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
                    // Hands the same byte to State::Iac on the next turn: in IAC SB 44 IAC WILL 0,
                    // the WILL becomes a verb. At i == 0 the unsigned index wraps and ++i brings
                    // it back to 0.
                    --i;
                }
                break;
            case State::SbSkip:
                if (b == IAC) state_ = State::SbSkipIac;
                break;
            case State::SbSkipIac:
                // The second half of a doubled 0xFF is used up here, so an SE value right after it
                // does not end the skipping.
                state_ = b == SE ? State::Data : State::SbSkip;
                break;
        }
    }
    // run is local while state_ is not: data goes out before returning, and a half-read command
    // waits for the next call.
    flush();
}

std::string Negotiator::offer(uint8_t verb, uint8_t option) {
    said_.emplace_back(verb, option);
    return negotiate(verb, option);
}

std::string Negotiator::answer(uint8_t verb, uint8_t option) {
    // A client that offered WILL 44 and gets DO 44 computes WILL, finds it in said_ and stays
    // silent. An option outside these three is refused: DO gets WONT, WILL gets DONT.
    const bool both = option == OPT_BINARY || option == OPT_SGA;
    const bool ours = both || (option == OPT_COM_PORT && side_ == Side::Client);
    const bool theirs = both || (option == OPT_COM_PORT && side_ == Side::Server);
    uint8_t reply = 0;
    if (verb == DO) reply = ours ? WILL : WONT;
    if (verb == WILL) reply = theirs ? DO : DONT;
    if (verb == DONT) reply = WONT;
    if (verb == WONT) reply = DONT;
    if (!reply) return "";
    for (const auto& s : said_)
        if (s.first == reply && s.second == option) return "";
    return offer(reply, option);
}

std::vector<uint8_t> baudValue(uint32_t baud) {
    // Each cast keeps the low 8 bits: 9600 is 0x2580 and gives 00 00 25 80.
    return {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
            static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
}

uint32_t baudFromValue(const std::vector<uint8_t>& v) {
    if (v.size() != 4) return 0;
    // The bytes are widened before shifting, since a uint8_t would promote to a signed int, which
    // a top byte of 128 or more overflows at 24 bits.
    return (uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8) | v[3];
}

std::string escape(const uint8_t* data, size_t n) {
    std::string out;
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
    // Only the value is escaped; command goes out as it is and must not be 255.
    out += escape(value.data(), value.size());
    out.push_back(static_cast<char>(IAC));
    out.push_back(static_cast<char>(SE));
    return out;
}

}  // namespace telnet
