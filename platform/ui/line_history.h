// The lines sent from a command field, for Up and Down to recall, as a
// shell's history: Up goes to earlier lines, Down back to later ones and at
// last to what was being typed. Both window back ends keep one a field.
#pragma once

#include <string>
#include <vector>

namespace platform {

class LineHistory {
public:
    // A line sent: remembered (an empty one, or the one sent last, once), and
    // recall starts again from the newest.
    void sent(const std::string& line) {
        if (!line.empty() && (lines_.empty() || lines_.back() != line)) lines_.push_back(line);
        at_ = lines_.size();
    }
    // The line before the one shown (CURRENT is what the field holds);
    // false when there is none.
    bool up(const std::string& current, std::string* out) {
        if (at_ == 0) return false;
        if (at_ == lines_.size()) draft_ = current;
        *out = lines_[--at_];
        return true;
    }
    // The line after the one shown, or what was typed before Up; false when
    // nothing was recalled.
    bool down(std::string* out) {
        if (at_ >= lines_.size()) return false;
        ++at_;
        *out = at_ == lines_.size() ? draft_ : lines_[at_];
        return true;
    }

private:
    std::vector<std::string> lines_;
    size_t at_ = 0;
    std::string draft_;
};

}  // namespace platform
