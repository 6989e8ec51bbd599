// Where the records are, and what of it a message may show.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "config/suggest.h"
#include "records/database.h"

namespace records {
namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool startsWith(const std::string& s, const std::string& prefix) { return lower(s.substr(0, prefix.size())) == prefix; }

// The key of a "key=value ..." string ("" when it does not begin so).
std::string leadingKey(const std::string& s) {
    size_t i = s.find_first_not_of(" \t");
    if (i == std::string::npos) return "";
    size_t j = i;
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
    const size_t eq = s.find_first_not_of(" \t", j);
    if (j == i || eq == std::string::npos || s[eq] != '=') return "";
    return lower(s.substr(i, j - i));
}

// The keys of libpq's connection strings ("host=/run/postgresql dbname=vesk").
bool isLibpqKey(const std::string& k) {
    static const char* const keys[] = {"host", "hostaddr", "port", "dbname", "user", "password", "passfile",
                                       "connect_timeout", "options", "application_name", "sslmode", "sslcert",
                                       "sslkey", "sslrootcert", "service", "target_session_attrs", "gssencmode",
                                       "keepalives", "channel_binding", "client_encoding", "requiressl"};
    return std::find(std::begin(keys), std::end(keys), k) != std::end(keys);
}

// An ODBC connection string begins with one of these.
bool isOdbcKey(const std::string& k) { return k == "dsn" || k == "driver" || k == "filedsn"; }

// Each password a URL or connection string holds: where it stands (from,
// to) in the text.
std::vector<std::pair<size_t, size_t>> passwords(const std::string& url) {
    std::vector<std::pair<size_t, size_t>> found;
    // user:password@ after a scheme.
    if (const auto scheme = url.find("://"); scheme != std::string::npos) {
        const auto at = url.rfind('@', url.find_first_of("/?", scheme + 3));
        const auto colon = url.find(':', scheme + 3);
        if (at != std::string::npos && at > scheme && colon != std::string::npos && colon < at)
            found.emplace_back(colon + 1, at);
    }
    // password=..., pwd=... as a query parameter, a key=value pair or an
    // ODBC attribute; a value may be quoted ('...') or braced ({...}).
    const std::string l = lower(url);
    for (const std::string key : {"password=", "pwd="}) {
        for (auto p = l.find(key); p != std::string::npos; p = l.find(key, p + 1)) {
            if (p > 0 && std::string("?& ;\t").find(url[p - 1]) == std::string::npos) continue;
            size_t from = p + key.size(), to = from;
            if (from < url.size() && (url[from] == '\'' || url[from] == '{')) {
                const char close = url[from] == '\'' ? '\'' : '}';
                to = url.find(close, from + 1);
                to = to == std::string::npos ? url.size() : to + 1;
            } else {
                to = url.find_first_of("& ;\t", from);
                if (to == std::string::npos) to = url.size();
            }
            if (to > from) found.emplace_back(from, to);
        }
    }
    return found;
}

}  // namespace

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

std::string PercentDecoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

long long Value::asInt() const {
    if (null || text.empty()) return 0;
    try {
        return std::stoll(text);
    } catch (...) {
        return 0;
    }
}

void Database::rollback() {
    std::string ignored;
    const bool was = unavailable_;
    exec("ROLLBACK", {}, nullptr, &ignored);
    unavailable_ = was;  // the failure that led here is what counts
}

std::string HidePassword(const std::string& url) {
    auto spans = passwords(url);
    std::sort(spans.begin(), spans.end());
    std::string out;
    size_t at = 0;
    for (const auto& [from, to] : spans) {
        if (from < at) continue;
        out += url.substr(at, from - at) + "***";
        at = to;
    }
    return out + url.substr(at);
}

std::string HideSecrets(const std::string& text, const std::string& url) {
    std::vector<std::string> secrets;
    for (const auto& [from, to] : passwords(url)) {
        std::string s = url.substr(from, to - from);
        if (s.size() >= 2 && (s.front() == '\'' || s.front() == '{')) secrets.push_back(s.substr(1, s.size() - 2));
        secrets.push_back(PercentDecoded(s));
        secrets.push_back(s);
    }
    // The longest first, so that a part of one never leaves the rest shown.
    std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string out = text;
    for (const auto& s : secrets) {
        if (s.empty()) continue;
        for (auto p = out.find(s); p != std::string::npos; p = out.find(s, p + 3)) out.replace(p, s.size(), "***");
    }
    return out;
}

std::string Utf8Text(const std::string& s) {
    std::string out;
    auto bad = [&](unsigned char c) {
        static const char hex[] = "0123456789ABCDEF";
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = n > 0 && i + n <= s.size() && c != 0xC0 && c != 0xC1 && c < 0xF5;
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(s, i, n);
            i += n;
        } else {
            bad(c);
            ++i;
        }
    }
    return out;
}

std::string Location::shown() const {
    switch (kind) {
        case Kind::None: return "none";
        case Kind::Sqlite: return target;
        case Kind::Postgres: return HidePassword(target);
        case Kind::Odbc: return "odbc:" + HidePassword(target);
        case Kind::Refused: return HidePassword(target);
    }
    return target;
}

Location Locate(const std::string& given) {
    Location l;
    l.target = given;
    if (given.empty()) {
        l.target = DefaultRecordsFile();
        l.kind = l.target.empty() ? Location::Kind::None : Location::Kind::Sqlite;
        if (l.target.empty()) l.why = NoDefaultRecordsWhy();
        return l;
    }
    if (given == "none") return l;
    if (startsWith(given, "postgresql://") || startsWith(given, "postgres://")) {
        l.kind = Location::Kind::Postgres;
        return l;
    }
    if (startsWith(given, "odbc:")) {
        l.kind = Location::Kind::Odbc;
        l.target = given.substr(5);
        return l;
    }
    const std::string key = leadingKey(given);
    if (isLibpqKey(key)) {
        l.kind = Location::Kind::Postgres;
        return l;
    }
    if (isOdbcKey(key)) {
        l.kind = Location::Kind::Odbc;
        return l;
    }
    if (const auto scheme = given.find("://"); scheme != std::string::npos) {
        // A URL of another kind, or a misspelt one: never a file named after it.
        const std::string name = given.substr(0, scheme);
        l.kind = Location::Kind::Refused;
        l.why = "the record database " + HidePassword(given) + " has a scheme (" + name +
                "://) that this tool does not know: postgresql://user@host/db names a server, a file name a "
                "SQLite database";
        if (config::EditDistance(lower(name), "postgresql") <= 3 || config::EditDistance(lower(name), "postgres") <= 2)
            l.why += " (did you mean postgresql://?)";
        return l;
    }
    l.kind = Location::Kind::Sqlite;
    return l;
}

}  // namespace records
