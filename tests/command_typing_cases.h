// Lines typed into the window's command field, each with the bytes the board
// gets: one table for both windows' tests, played as real keys in this order
// in one window (the lines sent before a case are in its history). The field
// is clicked into first and holds nothing. Keys are characters typed one by one
// and <Enter>, <Send> (a click on Send), <Up> and <Down>.
#pragma once

#include <string>
#include <vector>

namespace test {

struct CommandTyping {
    const char* what;
    const char* keys;
    const char* wire;  // what the board receives
};

inline const std::vector<CommandTyping>& commandTypingCases() {
    static const std::vector<CommandTyping> cases = {
        {"the next line typed replaces the one sent", "B40<Enter>C 0 5<Enter>", "B40\rC 0 5\r"},
        {"also after a click on Send", "B40<Send>C 0 5<Enter>", "B40\rC 0 5\r"},
        {"Up recalls the lines before", "Z40<Enter>B45<Enter><Up><Up><Enter>", "Z40\rB45\rZ40\r"},
        {"Down goes back to later lines", "Z40<Enter>B45<Enter><Up><Up><Down><Enter>", "Z40\rB45\rB45\r"},
        {"Down after Up gives back what was typed", "Z40<Enter>C 0 5<Up><Down><Enter>", "Z40\rC 0 5\r"},
        {"Down with nothing recalled leaves the line", "Z42<Enter><Down><Enter>", "Z42\rZ42\r"},
        {"Enter again resends the line", "B41<Enter><Enter>", "B41\rB41\r"},
        {"the field takes 19 characters, no more", "ABCDEFGHIJKLMNOPQRSTUVWXY<Enter>", "ABCDEFGHIJKLMNOPQRS\r"},
    };
    return cases;
}

// One key of a case: a character, or a named key.
struct CommandKey {
    enum Kind { Char, Enter, Send, Up, Down } kind = Char;
    char ch = 0;
};

inline std::vector<CommandKey> commandKeys(const std::string& keys) {
    std::vector<CommandKey> out;
    for (size_t i = 0; i < keys.size(); ++i) {
        CommandKey k;
        const size_t close = keys[i] == '<' ? keys.find('>', i) : std::string::npos;
        if (close == std::string::npos) {
            k.ch = keys[i];
            out.push_back(k);
            continue;
        }
        const std::string name = keys.substr(i + 1, close - i - 1);
        k.kind = name == "Enter" ? CommandKey::Enter : name == "Send" ? CommandKey::Send
                 : name == "Up"  ? CommandKey::Up
                                 : CommandKey::Down;
        out.push_back(k);
        i = close;
    }
    return out;
}

}  // namespace test
