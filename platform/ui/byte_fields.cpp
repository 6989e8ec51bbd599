#include "platform/ui/byte_fields.h"

#include <cctype>

namespace platform {

namespace {
bool isSeparator(char c) { return c == ':' || c == '-' || c == '.' || c == ' '; }
constexpr size_t kDigits = 2;  // one byte in hexadecimal
}  // namespace

FieldStep byteFieldKey(const ByteField& f, FieldKey key, char ch) {
    switch (key) {
        case FieldKey::Tab: return {f.movedInto ? FieldDo::Ignore : FieldDo::Default, ""};
        case FieldKey::BackTab:
        case FieldKey::Other: return {FieldDo::Default, ""};
        case FieldKey::Backspace: {
            const bool atStart = f.selFrom == 0 && f.selTo == 0;
            if (!f.first && (f.movedInto || atStart)) return {FieldDo::Back, ""};
            return {FieldDo::Default, ""};
        }
        case FieldKey::Char: break;
    }
    if (isSeparator(ch)) {
        if (f.movedInto || f.last) return {FieldDo::Ignore, ""};
        return {FieldDo::Next, ""};
    }
    if (!std::isxdigit(static_cast<unsigned char>(ch)))
        return {FieldDo::Refuse, std::string("takes hex digits only (0-9, A-F), not \"") + ch + "\""};
    const size_t kept = f.text.size() - static_cast<size_t>(f.selTo - f.selFrom);
    if (kept >= kDigits) return {FieldDo::Refuse, "holds two digits already: select them to type over"};
    return {FieldDo::Insert, ""};
}

bool byteFieldFull(const ByteField& f) {
    return !f.last && f.text.size() == kDigits && f.selFrom == static_cast<int>(kDigits) && f.selTo == f.selFrom;
}

bool layOutFromFirst(const std::string& keys, int count, std::vector<std::string>* texts, int* at, bool* movedInto) {
    texts->assign(static_cast<size_t>(count), "");
    int i = 0;
    bool moved = false;
    for (char ch : keys) {
        ByteField f;
        f.text = (*texts)[static_cast<size_t>(i)];
        f.selFrom = f.selTo = static_cast<int>(f.text.size());
        f.first = i == 0;
        f.last = i == count - 1;
        f.movedInto = moved;
        moved = false;
        switch (byteFieldKey(f, FieldKey::Char, ch).what) {
            case FieldDo::Ignore: break;
            case FieldDo::Next: ++i; break;
            case FieldDo::Insert:
                f.text += ch;
                f.selFrom = f.selTo = static_cast<int>(f.text.size());
                (*texts)[static_cast<size_t>(i)] = f.text;
                if (byteFieldFull(f)) ++i, moved = true;
                break;
            default: return false;
        }
    }
    *at = i;
    *movedInto = moved;
    return true;
}

bool overflowRun(const FieldRun& run, int count, char ch, std::vector<std::string>* texts, int* at,
                 bool* movedInto) {
    if (run.start <= 0 || run.start >= count - 1 || !std::isxdigit(static_cast<unsigned char>(ch))) return false;
    return layOutFromFirst(run.keys + ch, count, texts, at, movedInto);
}

namespace {
AddressParser& parserSlot() {
    static AddressParser parser;
    return parser;
}
}  // namespace

void setAddressParser(AddressParser parser) { parserSlot() = std::move(parser); }

bool parseAddress(const std::string& text, std::vector<uint8_t>* bytes) {
    return parserSlot() && parserSlot()(text, bytes);
}

}  // namespace platform
