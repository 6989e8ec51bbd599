// A row of hexadecimal byte fields (the MAC address) taken as one address
// entry, whatever window draws it: the Qt and the Win32 back ends ask this
// what a key does to a field and carry it out, so both take keys alike.
//
// - A field that gets its second digit moves on to the next one by itself
//   (the last one stays); a Tab, ':', '-', '.' or space typed straight after
//   that move is taken as the move, not as a second one.
// - Elsewhere a separator ends the field and moves on (a one-digit byte).
// - Shift+Tab goes back a field; Backspace at a field's start, or straight
//   after the automatic move, goes back and takes the previous field's last
//   digit, as in one line of text.
// - A field entered by Tab, Shift+Tab, the automatic move or a click has its
//   digits selected, so typing replaces them.
// - A whole address pasted into any field fills all six (the application's
//   address parser says what is one); one typed into a later field fills
//   all six too: once what was typed since that field was entered no longer
//   fits the fields from there on, it is laid out again from the first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// A key as a byte field gets it.
enum class FieldKey { Char, Tab, BackTab, Backspace, Other };

// The field as the key finds it.
struct ByteField {
    std::string text;             // its digits as shown
    int selFrom = 0, selTo = 0;   // the selection (the cursor when equal)
    bool first = false, last = false;
    bool movedInto = false;       // entered by the automatic move, no key since
};

enum class FieldDo {
    Default,   // what the control does with the key anyway
    Ignore,    // nothing at all (the key was said already)
    Insert,    // the control inserts the digit; then `thenNext` says whether to move on
    Next,      // on to the next field
    Back,      // back to the previous field, taking its last digit
    Refuse,    // a beep and `why`, the field unchanged
};

struct FieldStep {
    FieldDo what = FieldDo::Default;
    std::string why;
};

// What KEY (with CH when it is a character) does to FIELD.
FieldStep byteFieldKey(const ByteField& field, FieldKey key, char ch);
// After a digit was inserted: whether the field moves on by itself.
bool byteFieldFull(const ByteField& field);

// The keys typed since a field was entered by a click or Tab: the field's
// index, and the digits and separators since (a Tab between fields counts as
// a separator). No run while START is negative.
struct FieldRun {
    int start = -1;
    std::string keys;
};

// KEYS laid out as typed from the first of COUNT fields: each field's text,
// the field the cursor ends in and whether the automatic move entered it.
// False when they do not fit.
bool layOutFromFirst(const std::string& keys, int count, std::vector<std::string>* texts, int* at, bool* movedInto);

// CH typed into the full last field during RUN: when the run began in an
// earlier field but the first and went on through at least one more, it is
// an address typed from there; the run and CH laid out from the first field
// (layOutFromFirst). False otherwise: the key is refused.
bool overflowRun(const FieldRun& run, int count, char ch, std::vector<std::string>* texts, int* at,
                 bool* movedInto);

// A whole address in TEXT (pasted): its bytes; false when it is none. Set by
// the application, so that the fields take what its one parser takes.
using AddressParser = std::function<bool(const std::string& text, std::vector<uint8_t>* bytes)>;
void setAddressParser(AddressParser parser);
bool parseAddress(const std::string& text, std::vector<uint8_t>* bytes);

}  // namespace platform
