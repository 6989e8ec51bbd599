// The ways people type a MAC address into the six fields, each with the
// address meant: one table for both windows' tests, which play every key as
// a real key event and check the address the board received.
//
// Before each case the fields show the last board's address, kLastBoard,
// and the focus is elsewhere. A case's keys are characters typed one by one
// and, in angle brackets: <Tab>, <S-Tab> (Shift+Tab), <BS> (Backspace),
// <C-a> (Ctrl+A), <paste:TEXT> (TEXT on the clipboard, then Ctrl+V) and
// <click:N> (a mouse click into field N, 1 to 6, on its digits' end).
// Cases run in this order in one window.
#pragma once

#include <string>
#include <vector>

namespace test {

constexpr const char* kLastBoard = "12:34:56:78:9A:BC";

struct MacTyping {
    const char* what;
    const char* keys;
    const char* written;  // the address the board gets; "" when nothing is written
};

inline const std::vector<MacTyping>& macTypingCases() {
    static const std::vector<MacTyping> cases = {
        {"colons, lower case", "<click:1>02:00:5e:10:00:01", "02:00:5E:10:00:01"},
        {"dashes", "<click:1>02-00-5E-10-00-02", "02:00:5E:10:00:02"},
        {"dots in groups of four", "<click:1>0200.5e10.0003", "02:00:5E:10:00:03"},
        {"spaces", "<click:1>02 00 5E 10 00 04", "02:00:5E:10:00:04"},
        {"no separators", "<click:1>02005E100005", "02:00:5E:10:00:05"},
        {"one-digit bytes ended by separators", "<click:1>2:0:5e:10:0:6", "02:00:5E:10:00:06"},
        {"Tab after each full field", "<click:1>0a<Tab>1b<Tab>2c<Tab>3d<Tab>4e<Tab>5f", "0A:1B:2C:3D:4E:5F"},
        {"Tab after each full field, upper case", "<click:1>02<Tab>00<Tab>5E<Tab>10<Tab>00<Tab>2A",
         "02:00:5E:10:00:2A"},
        {"Tab after one-digit bytes", "<click:1>2<Tab>0<Tab>5e<Tab>10<Tab>0<Tab>7", "02:00:5E:10:00:07"},
        {"Tab and a colon", "<click:1>02<Tab>00:5E<Tab>10:00<Tab>08", "02:00:5E:10:00:08"},
        {"Shift+Tab back to a wrong byte", "<click:1>02005F<S-Tab>5E100009", "02:00:5E:10:00:09"},
        {"Shift+Tab twice, then on with Tab", "<click:1>0200<S-Tab><S-Tab>03<Tab>01<Tab>5e10000a",
         "03:01:5E:10:00:0A"},
        {"Backspace across a field", "<click:1>02005<BS><BS>1<Tab>5E10000B", "02:01:5E:10:00:0B"},
        {"Backspace straight after a full field", "<click:1>0200<BS>15E10000C", "02:01:5E:10:00:0C"},
        {"Backspace to empty a field, typed again", "<click:1>020<BS><BS><BS>03005e10000d", "03:00:5E:10:00:0D"},
        {"select all and type over one field", "<click:4><C-a>99", "12:34:56:99:9A:BC"},
        {"Ctrl+A in the first field, then the address", "<click:1><C-a>02:00:5E:10:00:0E", "02:00:5E:10:00:0E"},
        {"click into field 3 and type", "<click:3>ab", "12:34:AB:78:9A:BC"},
        {"click into field 3, type two fields with Tab", "<click:3>ab<Tab>cd", "12:34:AB:CD:9A:BC"},
        {"click into the last field and type", "<click:6>0f<Tab>", "12:34:56:78:9A:0F"},
        {"a third digit goes on to the next field", "<click:5>1FF", "12:34:56:78:1F:0F"},
        {"typed whole into field 3", "<click:3>02005E10002A", "02:00:5E:10:00:2A"},
        {"typed whole with colons into field 4", "<click:4>02:00:5e:10:00:2b", "02:00:5E:10:00:2B"},
        {"five bytes with Tab from field 2", "<click:2>02<Tab>00<Tab>5E<Tab>10<Tab>00<Tab>", "12:02:00:5E:10:00"},
        {"typed whole with one-digit bytes into field 5", "<click:5>2:0:5e:10:0:2d", "02:00:5E:10:00:2D"},
        {"a third digit in the last field is refused", "<click:6>0f1", "12:34:56:78:9A:0F"},
        {"pasted with dashes into the first", "<click:1><paste:02-00-5e-10-00-10>", "02:00:5E:10:00:10"},
        {"pasted with spaces around into the fourth", "<click:4><paste: 02:00:5E:10:00:11 \n>", "02:00:5E:10:00:11"},
        {"pasted bare into the last", "<click:6><paste:02005E100012>", "02:00:5E:10:00:12"},
        {"pasted in dotted groups", "<click:2><paste:0200.5e10.0013>", "02:00:5E:10:00:13"},
        {"pasted junk changes nothing", "<click:2><paste:hello>", kLastBoard},
        {"a field emptied is not written", "<click:3><BS>", ""},
    };
    return cases;
}

// One key of a case: a character, or a named key with its argument.
struct MacKey {
    enum Kind { Char, Tab, BackTab, Backspace, SelectAll, Paste, Click } kind = Char;
    char ch = 0;
    std::string text;  // what is pasted
    int field = 0;     // the field clicked, 1 to 6
};

inline std::vector<MacKey> macKeys(const std::string& keys) {
    std::vector<MacKey> out;
    for (size_t i = 0; i < keys.size(); ++i) {
        MacKey k;
        const size_t close = keys[i] == '<' ? keys.find('>', i) : std::string::npos;
        if (close == std::string::npos) {
            k.ch = keys[i];
            out.push_back(k);
            continue;
        }
        const std::string name = keys.substr(i + 1, close - i - 1);
        if (name == "Tab") k.kind = MacKey::Tab;
        else if (name == "S-Tab") k.kind = MacKey::BackTab;
        else if (name == "BS") k.kind = MacKey::Backspace;
        else if (name == "C-a") k.kind = MacKey::SelectAll;
        else if (name.rfind("paste:", 0) == 0) k.kind = MacKey::Paste, k.text = name.substr(6);
        else if (name.rfind("click:", 0) == 0) k.kind = MacKey::Click, k.field = std::stoi(name.substr(6));
        out.push_back(k);
        i = close;
    }
    return out;
}

}  // namespace test
