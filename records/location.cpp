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
    // std::tolower is undefined for negative values other than EOF, hence the cast of a char that
    // may be signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Only s is lowered, so the prefix has to be given in lower case.
bool startsWith(const std::string& s, const std::string& prefix) { return lower(s.substr(0, prefix.size())) == prefix; }

// The key of a "key=value ..." string ("" when it does not begin so).
std::string leadingKey(const std::string& s) {
    // " Host = db1" gives "host". "line3.db" gives "", because the word ends at the dot and no "="
    // follows it.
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
    // Locate goes by this list: a string that begins with a key missing here is refused rather
    // than taken for PostgreSQL's.
    static const char* const keys[] = {"host", "hostaddr", "port", "dbname", "user", "password", "passfile",
                                       "connect_timeout", "options", "application_name", "sslmode", "sslcert",
                                       "sslkey", "sslrootcert", "service", "target_session_attrs", "gssencmode",
                                       "keepalives", "channel_binding", "client_encoding", "requiressl"};
    return std::find(std::begin(keys), std::end(keys), k) != std::end(keys);
}

// An ODBC connection string begins with one of these.
bool isOdbcKey(const std::string& k) { return k == "dsn" || k == "driver" || k == "filedsn"; }

// A password a URL or connection string holds: where it stands (from, to)
// in the text, and its value as the client reads it.
struct Secret {
    // The span runs up to but not including `to`, and takes in the quotes or braces around the
    // value, which `value` itself leaves out.
    size_t from, to;
    std::string value;
};

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// libpq's keyword/value form, read as libpq reads it: blanks around "=",
// values bare (a backslash takes the next character as it is) or in single
// quotes (\' and \\ inside).
void libpqPasswords(const std::string& s, std::vector<Secret>* found) {
    // In "host=db1 password='a\'b c'" the span covers the quoted text with its quotes, and the
    // value is a'b c.
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isBlank(s[i])) ++i;
        const size_t key = i;
        while (i < s.size() && !isBlank(s[i]) && s[i] != '=') ++i;
        const std::string name = lower(s.substr(key, i - key));
        while (i < s.size() && isBlank(s[i])) ++i;
        // What was found before this point stays in the list.
        if (i >= s.size() || s[i] != '=') return;  // not this form (any more)
        ++i;
        while (i < s.size() && isBlank(s[i])) ++i;
        const size_t from = i;
        std::string value;
        if (i < s.size() && s[i] == '\'') {
            for (++i; i < s.size() && s[i] != '\''; ++i) {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i];
            }
            // A quote that is never closed runs to the end of the text, and the span with it, so
            // the whole rest is hidden.
            if (i < s.size()) ++i;  // the closing quote
        } else {
            for (; i < s.size() && !isBlank(s[i]); ++i) {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i];
            }
        }
        if (name == "password" && i > from) found->push_back({from, i, value});
    }
}

// ODBC's attributes: "key=value;" with a value in braces where it holds a
// ";" (a "}" inside doubled).
void odbcPasswords(const std::string& s, std::vector<Secret>* found) {
    // In "Driver={X};Pwd={a;b}}c}" the first "}" is doubled and stands for itself, the last one
    // ends the value: a;b}c.
    size_t i = 0;
    while (i < s.size()) {
        const size_t eq = s.find('=', i);
        if (eq == std::string::npos) return;
        std::string name = s.substr(i, eq - i);
        while (!name.empty() && isBlank(name.back())) name.pop_back();
        while (!name.empty() && isBlank(name.front())) name.erase(0, 1);
        name = lower(name);
        size_t j = eq + 1;
        while (j < s.size() && isBlank(s[j])) ++j;
        const size_t from = j;
        std::string value;
        if (j < s.size() && s[j] == '{') {
            for (++j; j < s.size(); ++j) {
                if (s[j] == '}') {
                    if (j + 1 < s.size() && s[j + 1] == '}') {
                        value += '}';
                        ++j;
                        continue;
                    }
                    ++j;
                    break;
                }
                value += s[j];
            }
            while (j < s.size() && s[j] != ';') ++j;
        } else {
            while (j < s.size() && s[j] != ';') value += s[j++];
        }
        // Blanks after a bare value are left out of the span but stay in the value. HideSecrets
        // looks for both spellings.
        size_t to = j;
        while (to > from && isBlank(s[to - 1])) --to;
        if ((name == "pwd" || name == "password") && to > from) found->push_back({from, to, value});
        i = j < s.size() ? j + 1 : j;
    }
}

// Every password that `url` holds, in each form a client could read it in.
std::vector<Secret> passwords(const std::string& url) {
    // A URL is read by its own rules and returns early. Other text may go through both readers
    // below, which can find the same password twice or in overlapping spans; HidePassword copes
    // with that.
    std::vector<Secret> found;
    if (const auto scheme = url.find("://"); scheme != std::string::npos) {
        // user:password@ after a scheme.
        const auto hostEnd = url.find_first_of("/?", scheme + 3);
        const auto at = url.rfind('@', hostEnd);
        const auto colon = url.find(':', scheme + 3);
        // A colon after the "@" belongs to the port, as in "vesk@host:5432", and there is no
        // password. An "@" standing before the scheme does not count either.
        if (at != std::string::npos && at > scheme && colon != std::string::npos && colon < at)
            found.push_back({colon + 1, at, PercentDecoded(url.substr(colon + 1, at - colon - 1))});
        // password=... among the query's parameters.
        if (const auto query = url.find('?', scheme + 3); query != std::string::npos) {
            for (size_t p = query + 1; p < url.size();) {
                size_t end = url.find('&', p);
                if (end == std::string::npos) end = url.size();
                const size_t eq = url.find('=', p);
                // The key is decoded before it is compared, so "pass%77ord=" is found too. The
                // test against `end` keeps a parameter without "=" from borrowing the next one's.
                if (eq != std::string::npos && eq < end && lower(PercentDecoded(url.substr(p, eq - p))) == "password" &&
                    end > eq + 1)
                    found.push_back({eq + 1, end, PercentDecoded(url.substr(eq + 1, end - eq - 1))});
                p = end + 1;
            }
        }
        return found;
    }
    libpqPasswords(url, &found);
    if (url.find(';') != std::string::npos || isOdbcKey(leadingKey(url))) odbcPasswords(url, &found);
    return found;
}

}  // namespace

namespace {
int hexDigit(char c) {
    // Gives 0 to 15, or -1 for a character that is no hex digit, which PercentDecoded tests for.
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

// Decodes once, from left to right: "a%40b" gives "a@b", and "%2540" gives "%40", not "@". A "%"
// without two hex digits after it stays as it is, and so does "+".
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

// Null, empty text, text that does not begin with a number and a number out of range all give 0,
// so a caller cannot tell these from a real 0.
long long Value::asInt() const {
    if (null || text.empty()) return 0;
    try {
        return std::stoll(text);
    } catch (...) {
        return 0;
    }
}

void Database::rollback() {
    // Whether the ROLLBACK worked is not reported: the caller already has the error that matters.
    std::string ignored;
    const bool was = unavailable_;
    exec("ROLLBACK", {}, nullptr, &ignored);
    unavailable_ = was;  // the failure that led here is what counts
}

// Copies the text between the spans and puts one "***" for each stretch of hidden text. `at` is
// the end of what has been dealt with so far.
std::string HidePassword(const std::string& url) {
    auto spans = passwords(url);
    // The walk below needs the spans by where they begin, and the two readers in passwords() each
    // add their own in turn.
    std::sort(spans.begin(), spans.end(), [](const Secret& a, const Secret& b) { return a.from < b.from; });
    std::string out;
    size_t at = 0;
    for (const Secret& s : spans) {
        if (s.to <= at) continue;  // inside a span hidden already
        // With spans 10 to 20 and 15 to 25, the first writes the stars and the second only moves
        // `at` on to 25.
        if (s.from < at) {
            at = s.to;  // overlaps the one before: hidden with it
            continue;
        }
        out += url.substr(at, s.from - at) + "***";
        at = s.to;
    }
    return out + url.substr(at);
}

std::string HideSecrets(const std::string& text, const std::string& url) {
    std::vector<std::string> secrets;
    for (const Secret& s : passwords(url)) {
        // Both the value as the client reads it and the way it is written: a message may quote
        // either, "a@b" or "a%40b".
        secrets.push_back(s.value);
        secrets.push_back(url.substr(s.from, s.to - s.from));
    }
    // The longest first, so that a part of one never leaves the rest shown.
    std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string out = text;
    for (const auto& s : secrets) {
        // An empty string is found at every position, so replacing it would never end.
        if (s.empty()) continue;
        // The search goes on after the three stars, so that a password such as "*" is not found
        // again in its own replacement.
        for (auto p = out.find(s); p != std::string::npos; p = out.find(s, p + 3)) out.replace(p, s.size(), "***");
    }
    return out;
}

// Keeps well-formed sequences and writes other bytes as "%" and two hex digits: a lone 0xE9 before
// "t" gives "%E9t".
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
        // The length that the lead byte announces; 0 for a byte that cannot begin a character,
        // such as a continuation byte.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 and up would pass U+10FFFF. The
        // length is checked here so that the loop below never reads past the end.
        bool ok = n > 0 && i + n <= s.size() && c != 0xC0 && c != 0xC1 && c < 0xF5;
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(s, i, n);
            i += n;
        } else {
            bad(c);
            // One byte only, not n: a whole character may begin right after a broken sequence.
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
        // The prefix is put in front even when the user gave a bare "dsn=..." string, so the
        // message tells which road is taken.
        case Kind::Odbc: return "odbc:" + HidePassword(target);
        case Kind::Refused: return HidePassword(target);
    }
    return target;
}

std::string NoRecordsNotice(const Location& where) {
    // For Kind::None, Locate fills in `why` only when there is no default file, so an empty one
    // means that the user asked for no records.
    if (where.why.empty()) return "no board records are kept (--db none)";
    return "no board records are kept: " + NoDefaultRecordsReason();
}

// The tests go from the most certain form to the least, and only what passes them all is taken for
// a file name. Their order matters: each later test relies on the earlier ones having returned.
Location Locate(const std::string& given) {
    Location l;
    l.target = given;
    if (given.empty()) {
        l.target = DefaultRecordsFile();
        l.kind = l.target.empty() ? Location::Kind::None : Location::Kind::Sqlite;
        if (l.target.empty()) l.why = NoDefaultRecordsWhy();
        return l;
    }
    // A file of this name can still be reached as "./none".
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
    // Tried before the search for "://", since a value inside a connection string may hold one.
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
        // The distances are short, so that "postgress" gets the hint and an unrelated scheme does
        // not.
        if (config::EditDistance(lower(name), "postgresql") <= 3 || config::EditDistance(lower(name), "postgres") <= 2)
            l.why += " (did you mean postgresql://?)";
        return l;
    }
    // Short of "://" but a URL all the same ("postgresql:/vesk@host/db",
    // "sqlite:line3.db"), or a scheme missing its colon
    // ("postgresql//host/db"), or a connection string with a key no client
    // knows: never a local file of that name.
    auto refuse = [&](const std::string& what) {
        l.kind = Location::Kind::Refused;
        l.why = "the record database " + HidePassword(given) + " " + what +
                ": postgresql://user@host/db names a server, host=... dbname=... too, a file name a SQLite database";
        return l;
    };
    // Counts the characters that a URL scheme may be made of, from the start of the text.
    size_t word = 0;
    while (word < given.size() && (std::isalnum(static_cast<unsigned char>(given[word])) || given[word] == '+' ||
                                   given[word] == '.' || given[word] == '-'))
        ++word;
    const std::string head = lower(given.substr(0, word));
    const bool letterFirst = word > 0 && std::isalpha(static_cast<unsigned char>(given[0]));
    auto nearScheme = [](const std::string& w) {
        return config::EditDistance(w, "postgresql") <= 3 || config::EditDistance(w, "postgres") <= 2 ||
               w == "odbc" || w == "sqlite" || w == "sqlite3" || w == "file";
    };
    // At least two letters before the colon, so that a Windows path such as "C:\records.db" stays
    // a file name.
    if (letterFirst && word >= 2 && word < given.size() && given[word] == ':')
        return refuse("looks like a URL (" + head + ":) but is none" +
                      std::string(nearScheme(head) ? " (did you mean postgresql://?)" : ""));
    // compare() accepts a position equal to the length, so a bare name that ends at `word` simply
    // does not match.
    if (letterFirst && nearScheme(head) && given.compare(word, 2, "//") == 0)
        return refuse("looks like a URL missing its \":\" (did you mean " + head + "://?)");
    // "hots=db1" ends here instead of creating a file of that name. A file with such a name can be
    // given as "./a=b.db".
    if (!key.empty())
        return refuse("reads as a connection string, but \"" + key + "\" is not a key of one");
    // Whether the file exists or can be opened is not looked at here.
    l.kind = Location::Kind::Sqlite;
    return l;
}

}  // namespace records
