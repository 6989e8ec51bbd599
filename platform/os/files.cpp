// What the file operations share on every system.
#include "platform/os/files.h"

namespace platform {

bool outputsApart(const std::vector<std::string>& inputs,
                  const std::vector<std::pair<std::string, std::string>>& outputs, std::string* why) {
    for (const auto& [what, out] : outputs) {
        if (out.empty()) continue;
        for (const auto& in : inputs) {
            if (!in.empty() && sameFile(in, out)) {
                *why = "the " + what + " " + out + " is the input file " + in + ": writing it would destroy the input";
                return false;
            }
        }
    }
    return true;
}

}  // namespace platform
