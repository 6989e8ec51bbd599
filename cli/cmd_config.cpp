/*
 * Carries out the config command. runConfig either lists the resolved settings with their sources,
 * as aligned text or as JSON, or passes "config password" to hashPassword, which reads a password
 * and prints its hash as a line for the settings file. In the listing, values are first gathered,
 * then made fit to show, and only then measured and printed, because the column widths depend on
 * the final text. Both functions return the exit code of the command.
 */
#include "cli/commands.h"
#include "cli/output.h"
#include "jobs/failure_text.h"
#include "platform/digest/password.h"
#include "platform/os/console.h"
#include "records/database.h"

namespace cli {

namespace {

constexpr size_t kShortestPassword = 8;

// `config password`: the settings line that holds a password's salted
// hash. Typed on a terminal it is not shown; from a pipe, its first line.
int hashPassword(const Options& o) {
    platform::ConsoleInput input;
    // Input counts as typed only if raw mode was entered too; otherwise it is read like a pipe,
    // with no prompt.
    const bool typed = input.isTerminal() && input.enterRawMode();
    if (typed) err("password: ");
    std::string password;
    for (;;) {
        char c;
        const long n = input.read(&c, 1, 60000);
        if (n < 0) break;
        // A read that brings nothing keeps waiting for someone at the terminal, but ends the input
        // from a pipe, where whatever came so far is the password.
        if (n == 0) {
            if (typed) continue;
            break;
        }
        if (c == '\r' || c == '\n') break;
        // In raw mode Ctrl-C can arrive as the byte 3 instead of a signal, so it is handled here,
        // and the terminal is restored before leaving.
        if (c == 3) return input.restore(), err("\n"), kExitInterrupted;  // Ctrl-C typed
        if ((c == 8 || c == 127)) {
            if (!password.empty()) password.pop_back();
            continue;
        }
        password += c;
    }
    // Restored before any message or result is written. The newline is printed because the Enter
    // key was not echoed.
    if (typed) input.restore(), err("\n");
    if (password.empty()) return setupError(o, "no password was given (an empty one locks nothing)");
    // Counted in characters as typed (UTF-8's continuation bytes are not characters).
    size_t characters = 0;
    // "é" is the bytes C3 A9: C3 masked gives C0 and counts, A9 gives 80 and does not, so it adds
    // one character. Eight of them pass the minimum, though they take 16 bytes.
    for (unsigned char c : password) characters += (c & 0xC0) != 0x80;
    if (characters < kShortestPassword)
        return setupError(o, "the password is too short: it has " + std::to_string(characters) + " characters, "
                             "an engineer password needs at least " + std::to_string(kShortestPassword) +
                             " (nothing was made)");
    const std::string stored = platform::HashPassword(password);
    if (o.json) {
        jsonLine({{"event", "password"}, {"key", "engineer-password"}, {"value", stored}});
        jsonLine({{"event", "result"}, {"ok", true}, {"exit", kExitOk}});
    } else {
        out("engineer-password = \"" + stored + "\"\n");
    }
    return kExitOk;
}

}  // namespace

// The settings in effect: each key, its value and where the value came from.
int runConfig(const Options& o, const OptionTable& table, const config::Settings& settings) {
    if (!o.actionArgs.empty()) {
        if (o.actionArgs.size() == 1 && o.actionArgs.front() == "password") return hashPassword(o);
        return setupError(o, "config takes no argument but password (got " + o.actionArgs.front() + ")");
    }
    struct Effective {
        std::string key, value, source;
    };
    std::vector<Effective> all;
    for (const auto& [key, setting] : table.resolved().all()) {
        // The settings file is reported on its own, as "file" in JSON or in the heading line of
        // the text.
        if (key->name == "config") continue;
        Effective e{key->name, "", setting.source};
        if (key->type == config::Type::Boolean) e.value = setting.flag ? "true" : "false";
        for (const auto& t : setting.texts) e.value += (e.value.empty() ? "" : ", ") + t;
        // The default's text stands in only when the source is the default; a value set to nothing
        // elsewhere stays empty and is listed as "-".
        if (e.value.empty() && e.source == "default") e.value = key->defaultText;
        all.push_back(e);
    }
    // The database value is replaced before the escaping, so its text is escaped as well. Both
    // come before the widths are measured, since escaping can lengthen a value.
    for (auto& e : all) {
        // The database as it will be read (the default worked out), its
        // password never shown.
        if (e.key == "db") {
            const records::Location l = records::Locate(o.db);
            e.value = l.kind == records::Location::Kind::Refused ? records::HidePassword(o.db) + " (" + l.why + ")"
                                                                 : l.shown();
        }
        // What a settings file holds reaches the terminal escaped.
        if (!o.json) e.value = jobs::escapeForScreen(e.value, true);
    }
    if (o.json) {
        Json keys = Json::array();
        for (const auto& e : all) keys.push_back({{"key", e.key}, {"value", e.value}, {"source", e.source}});
        jsonLine({{"event", "config"},
                  {"file", settings.path},
                  {"user_file", config::UserConfigFile()},
                  {"keys", keys}});
        jsonLine({{"event", "result"}, {"ok", true}, {"exit", kExitOk}});
        return kExitOk;
    }
    std::string text = "settings file: " + (settings.path.empty() ? "none (looked for ./vesk.toml and " +
                                                                        config::UserConfigFile() + ")"
                                                                  : settings.path) +
                       "\n";
    size_t width = 0, valueWidth = 0;
    for (const auto& e : all) {
        width = std::max(width, e.key.size());
        valueWidth = std::max(valueWidth, e.value.size());
    }
    for (const auto& e : all) {
        std::string line = "  " + e.key;
        // Two spaces of indent, the longest key and a gap of two: with a longest key of 12, values
        // start after column 16. No key is cut, as the longest line so far is width + 2.
        line.resize(width + 4, ' ');
        line += e.value.empty() ? "-" : e.value;
        // The minimum of 1 leaves room for the "-" when every value is empty. With widths 12 and
        // 20 the source starts after 12 + 4 + 20 + 2 = 38 columns.
        line.resize(width + 4 + std::max<size_t>(valueWidth, 1) + 2, ' ');
        text += line + "(" + e.source + ")\n";
    }
    out(safe(text));
    return kExitOk;
}

}  // namespace cli
