// What the file operations share on every system.
#include "platform/os/files.h"

namespace platform {

// Both separators count on every system, so "a/b\c.txt" gives "c.txt"; a path that ends in a
// separator gives "".
std::string fileName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Climbs first and creates on the way back: for "a/b/c" with only "a" there, it makes "a/b" and
// then "a/b/c". The first folder that cannot be made stops the rest, and its reason stays in why.
bool makeDirectories(const std::string& path, std::string* why) {
    if (path.empty() || fileStatus(path).exists) return true;
    const std::string above = folderOf(path);
    // A root ("/", "C:") or a name with nothing above it ends the climb.
    if (!above.empty() && above != path && above.back() != ':' && !makeDirectories(above, why)) return false;
    return makeDirectory(path, why);
}

bool outputsApart(const std::vector<std::string>& inputs,
                  const std::vector<std::pair<std::string, std::string>>& outputs, std::string* why) {
    for (const auto& [what, out] : outputs) {
        if (out.empty()) continue;
        for (const auto& in : inputs) {
            // An output that does not exist yet cannot be looked up, so sameFile gives false and
            // it passes.
            if (!in.empty() && sameFile(in, out)) {
                *why = "the " + what + " " + out + " is the input file " + in + ": writing it would destroy the input";
                return false;
            }
        }
    }
    return true;
}

}  // namespace platform
