// A database URL as messages and `vesk-cli config` show it.
#include "records/database.h"

namespace records {

// The password of user:password@host, and of a password= parameter.
std::string HidePassword(const std::string& url) {
    std::string out = url;
    const auto scheme = out.find("://");
    if (scheme == std::string::npos) return out;
    const auto at = out.find('@', scheme + 3);
    const auto slash = out.find('/', scheme + 3);
    const auto colon = out.find(':', scheme + 3);
    if (at != std::string::npos && (slash == std::string::npos || at < slash) && colon != std::string::npos &&
        colon < at)
        out = out.substr(0, colon + 1) + "***" + out.substr(at);
    for (auto p = out.find("password="); p != std::string::npos; p = out.find("password=", p + 1)) {
        const auto from = p + 9, to = out.find('&', from);
        out = out.substr(0, from) + "***" + (to == std::string::npos ? "" : out.substr(to));
    }
    return out;
}

}  // namespace records
