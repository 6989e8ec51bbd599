// Connection strings for the ODBC drivers of SQLite and PostgreSQL.
#include <cctype>
#include <map>

#include "records/odbc.h"

namespace records {
namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A postgresql:// URL as libpq's keys: user, password, host, port, dbname
// and the query's parameters.
bool urlKeys(const std::string& url, std::map<std::string, std::string>* keys, std::string* why) {
    std::string rest = url.substr(url.find("://") + 3);
    std::string query;
    if (const auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.erase(q);
    }
    std::string path;
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
        path = rest.substr(slash + 1);
        rest.erase(slash);
    }
    if (const auto at = rest.rfind('@'); at != std::string::npos) {
        const std::string who = rest.substr(0, at);
        rest.erase(0, at + 1);
        const auto colon = who.find(':');
        (*keys)["user"] = PercentDecoded(who.substr(0, colon));
        if (colon != std::string::npos) (*keys)["password"] = PercentDecoded(who.substr(colon + 1));
    }
    if (rest.find(',') != std::string::npos) {
        *why = "several hosts in one URL are not taken through ODBC; name one server";
        return false;
    }
    std::string host = rest;
    if (!host.empty() && host[0] == '[') {  // [::1]:5432
        const auto close = host.find(']');
        if (close == std::string::npos) {
            *why = "the server's address has no closing ]";
            return false;
        }
        if (close + 1 < host.size() && host[close + 1] == ':') (*keys)["port"] = host.substr(close + 2);
        host = host.substr(1, close - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        (*keys)["port"] = host.substr(colon + 1);
        host.erase(colon);
    }
    if (!host.empty()) (*keys)["host"] = PercentDecoded(host);
    if (!path.empty()) (*keys)["dbname"] = PercentDecoded(path);
    size_t at = 0;
    while (at < query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(at, end - at);
        const auto eq = pair.find('=');
        if (eq != std::string::npos) (*keys)[PercentDecoded(pair.substr(0, eq))] = PercentDecoded(pair.substr(eq + 1));
        at = end + 1;
    }
    return true;
}

// libpq's "key=value key='quoted value'" form.
bool pairKeys(const std::string& s, std::map<std::string, std::string>* keys, std::string* why) {
    size_t i = 0;
    auto blank = [&] {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    };
    for (blank(); i < s.size(); blank()) {
        const size_t k = i;
        while (i < s.size() && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        const std::string key = lower(s.substr(k, i - k));
        blank();
        if (i >= s.size() || s[i] != '=') {
            *why = "\"" + key + "\" has no value (key=value)";
            return false;
        }
        ++i;
        blank();
        std::string value;
        if (i < s.size() && s[i] == '\'') {
            for (++i; i < s.size() && s[i] != '\''; ++i) {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i];
            }
            if (i >= s.size()) {
                *why = "the value of \"" + key + "\" has no closing quote";
                return false;
            }
            ++i;
        } else {
            while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i++];
            }
        }
        (*keys)[key] = value;
    }
    return true;
}

}  // namespace

std::string SqliteDriver(const std::vector<std::string>& installed) {
    for (const auto& d : installed)
        if (lower(d).find("sqlite3") != std::string::npos && lower(d).find("utf-8") == std::string::npos) return d;
    return "";
}

std::string PostgresDriver(const std::vector<std::string>& installed) {
    for (const auto& d : installed)
        if (lower(d).find("postgresql unicode") != std::string::npos) return d;
    for (const auto& d : installed)
        if (lower(d).find("postgresql") != std::string::npos) return d;
    return "";
}

std::string DriverAdvice() {
    return "the records reach a SQLite file through an SQLite3 ODBC driver and a PostgreSQL server through the "
           "PostgreSQL ODBC driver (psqlODBC, \"PostgreSQL Unicode\"); install the one for your database, or give "
           "--db \"odbc:DSN=NAME\" for a data source set up in the ODBC administrator";
}

std::string OdbcValue(const std::string& v) {
    const bool plain = v.find_first_of(";{}=") == std::string::npos && (v.empty() || (v.front() != ' ' && v.back() != ' '));
    if (plain) return v;
    std::string out = "{";
    for (char c : v) out += c == '}' ? std::string("}}") : std::string(1, c);
    return out + "}";
}

std::string SqliteConnection(const std::string& driver, const std::string& path) {
    return "Driver={" + driver + "};Database=" + OdbcValue(path) + ";";
}

bool PostgresConnection(const std::string& driver, const std::string& conninfo, std::string* out, std::string* why) {
    std::map<std::string, std::string> keys;
    const bool url = conninfo.find("://") != std::string::npos;
    if (!(url ? urlKeys(conninfo, &keys, why) : pairKeys(conninfo, &keys, why))) return false;
    // libpq's words and the driver's.
    static const std::map<std::string, std::string> words = {
        {"host", "Server"},    {"hostaddr", "Server"}, {"port", "Port"},       {"dbname", "Database"},
        {"user", "UID"},       {"password", "PWD"},    {"sslmode", "SSLmode"},
    };
    // Taken by the tool itself (its own time-out) or of no use to the driver.
    static const char* const ignored[] = {"connect_timeout", "application_name", "client_encoding"};
    std::string s = "Driver={" + driver + "};";
    for (const auto& [key, value] : keys) {
        bool skip = false;
        for (const char* i : ignored) skip = skip || key == i;
        if (skip) continue;
        const auto w = words.find(key);
        if (w == words.end()) {
            *why = "\"" + key + "\" is not taken through the PostgreSQL ODBC driver; give the server as "
                   "postgresql://user:password@host:port/database (sslmode may follow), or a whole ODBC "
                   "connection string as odbc:...";
            return false;
        }
        if (key == "host" && !value.empty() && value[0] == '/') {
            *why = "a socket folder (" + value + ") is not reached through ODBC; name the server's host";
            return false;
        }
        s += w->second + "=" + OdbcValue(value) + ";";
    }
    if (keys.find("host") == keys.end() && keys.find("hostaddr") == keys.end()) s += "Server=localhost;";
    *out = s;
    return true;
}

}  // namespace records
