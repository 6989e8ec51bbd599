/*
 * Builds the vesk-cli command line from fixed tables and the list of setting keys, then turns what
 * was parsed into a filled Options. The constructor makes one slot per key, setUp() gives CLI11
 * references into those slots and into the Options, and the parse itself fills them. finish() then
 * merges the given slots with the settings, checks the values and copies them out, stopping at the
 * first refusal. The order is therefore constructor, setUp(), the parse, finish(), with the table
 * and its Options alive throughout. workerArgs() goes the other way, from filled slots back to an
 * argument list for one port.
 */
#include "cli/options.h"

#include "platform/net/http_server.h"
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "config/serial_number.h"
#include "platform/net/http_server.h"
#include "platform/os/system.h"
#include "platform/serial/line.h"
#include "records/database.h"
#include "run/settings.h"

namespace cli {
namespace {

// One row of the command table. The strings are plain literals joined into help text; only
// `example` has a placeholder, and footer() fills it by text replacement, not by printf.
struct CommandHelp {
    const char* name;
    const char* description;
    const char* exits;    // its own exit statuses
    const char* example;  // %s: a port name the way the system spells it
    const char* synopsis; // what follows the command word, in short
};

// The one list of commands: setUp() makes a subcommand of each row, and shortHelp() and commands()
// keep this order. A name used by a key or a positional must have a row here, or apps.at() in
// setUp() throws. helpFor() also recognises these names inside help texts, so a new command whose
// name is an ordinary word can change which clauses it drops.
const CommandHelp kHelp[] = {
    {"download", "program a firmware image into bank 40 (and 41)",
     "0 every bank programmed and verified, the program started; 1 the job failed (standard\n"
     "error names the step and what the target said); 2 usage or set-up error (nothing was\n"
     "sent); 130 interrupted.",
     "vesk-cli download -p sim firmware.bin", "[-p PORT] [-b BAUD] [--mac-pool NAME | --mac-series FILE] [--no-run] [options] IMAGE"},
    {"verify", "check that a board holds an image (CRC of each bank), writing nothing",
     "0 every bank matches; 1 a bank differs or a step failed; 2 usage or set-up error\n"
     "(nothing was sent); 130 interrupted.",
     "vesk-cli verify -p %s firmware.bin", "[-p PORT] [-b BAUD] [--image-only] [options] IMAGE"},
    {"mac", "write a MAC address into bank 45",
     "0 written and verified; 1 the job failed; 2 usage or set-up error (nothing was sent,\n"
     "no address was taken); 130 interrupted.",
     "vesk-cli mac -p %s 02:00:5E:10:00:01", "[-p PORT] [-b BAUD] (MAC | --series FILE | --mac-pool NAME | --check MAC) [options]"},
    {"station", "program board after board on each port until stopped, every board on record",
     "0 stopped after --boards boards, every board passed; 1 a board failed or a worker was\n"
     "lost; 2 usage or set-up error (nothing was sent); 130 stopped with Ctrl-C.",
     "vesk-cli station -p 1-4 --mac-pool line3 firmware.hex", "-p PORTS [--mac-pool NAME | --mac-series FILE] [--next auto|key] [--boards N] [options] (IMAGE | --job NAME)"},
    {"pool", "MAC address pools in the record database: pool add NAME FIRST LAST | list | import NAME FILE",
     "0 done; 2 refused (the message says why).", "vesk-cli pool add line3 02:00:5E:10:00:00 02:00:5E:10:0F:FF", "add NAME FIRST LAST | list | import NAME SERIES-FILE [--db WHERE]"},
    {"job", "jobs: check a job file, release it into the record database for stations to run, list, show, retire",
     "0 done (check: the job reads and its image is the one it was packed with); 2 refused (the\n"
     "message says why).",
     "vesk-cli job check main-board.toml", "check FILE | release FILE | list | show NAME | retire NAME [--db WHERE]"},
    {"records", "the records' trail: records verify walks it and names what was changed, removed or put in",
     "0 the trail is whole (and holds the head given); 1 it is not (the message names the first\n"
     "change); 2 the database cannot be read.",
     "vesk-cli records head",
     "verify [--head SEQ:HASH] [--since TIME] [--until TIME] [--db WHERE] | head [--db WHERE]"},
    {"history", "the records of the boards: what is on a board, and when, where, how did it go",
     "0 shown; 2 the database cannot be read.", "vesk-cli history --mac 02:00:5E:10:00:07", "[--mac MAC] [-p PORT] [--station NAME] [--serial TEXT] [--result R] [--job NAME] [--part PART] [--since TIME] [--until TIME] [--limit N | --all] [--csv] [--scans]"},
    {"report", "a line manager's view of a period: yields, pace, failures by step, stations, ports, images, pools",
     "0 shown; 2 the database cannot be read, or a time does not read.", "vesk-cli report --since yesterday --html report.html",
     "[--since TIME] [--until TIME] [--station NAME] [-p PORT] [--image NAME] [--pool NAME] [--job NAME] [--part PART] [--json | --csv [--table T]] [--html FILE]"},
    {"image", "show what an image file holds, bank by bank, and write it as a raw image",
     "0 the file reads cleanly; 2 it does not (the message names the file and line).",
     "vesk-cli image firmware.hex --out firmware.bin", "IMAGE [--base ADDR] [--fill BYTE] [--out FILE]"},
    {"reset", "pulse the target's reset and show its banner",
     "0 the loader's banner came; 1 no banner; 2 usage or set-up error; 130 interrupted.",
     "vesk-cli reset -p sim", "[-p PORT] [-b BAUD] [options]"},
    {"term", "serial terminal: what you type goes to the target, what it sends is shown",
     "0 the session ended; 2 usage or set-up error; 130 interrupted.",
     "printf 'B40\\n' | vesk-cli term -p sim --reset-first", "[-p PORT] [-b BAUD] [--reset-first] [--log-file FILE] [--timestamp] [--echo] [--imap MAP] [--omap MAP] [options]"},
    {"ports", "list serial ports and the port number table", "0 listed.", "vesk-cli ports", "[--probe]"},
    {"sim", "serve the simulated target as an RFC 2217 network port",
     "0 stopped with Ctrl-C; 2 bad options, or the address cannot be listened on.",
     "vesk-cli sim --listen 127.0.0.1:2217", "[--listen ADDRESS] [--fault FAULT]... [options]"},
    {"erase", "erase one bank (40, 41 or 45), writing nothing; the board stays in its loader",
     "0 erased; 1 the job failed; 2 usage or set-up error (nothing was sent); 130 interrupted.",
     "vesk-cli erase -p %s 45", "[-p PORT] [-b BAUD] [options] BANK"},
    {"config", "show the settings in effect and where each comes from",
     "0 shown; 2 the settings file does not read (the message names its line and key).", "vesk-cli config", "[password] [options]"},
    {"version", "print the version", "0.", "vesk-cli version", ""},
};

// The command's positional arguments (everything else is a key's option).
struct Positional {
    const char* name;
    const char* help;
    std::vector<std::string> commands;
    bool required;
    // Takes all the remaining words into Options::actionArgs instead of a single field, as "add
    // NAME FIRST LAST" needs.
    bool several;
};
// setUp() picks the destination field by `several` first and then by the name, so the spelling of
// IMAGE and BANK matters to the code as well as to the help. IMAGE has two rows because station
// can do without it when a job is named, while download, verify and image cannot.
const Positional kPositionals[] = {
    {"IMAGE", "firmware image: raw binary (1 to 131072 bytes), Intel HEX, Motorola S-record or ELF",
     {"download", "verify", "image"}, true, false},
    {"IMAGE", "firmware image: raw binary (1 to 131072 bytes), Intel HEX, Motorola S-record or ELF (none with --job)",
     {"station"}, false, false},
    {"MAC", "six hex bytes, e.g. 02:00:5E:10:00:01", {"mac"}, false, false},
    {"ACTION", "add NAME FIRST LAST, list, or import NAME SERIES-FILE", {"pool"}, true, true},
    {"ACTION",
     "check FILE (what the job file would do, and whether its image is the one it was packed with), release FILE, "
     "list, show NAME, or retire NAME",
     {"job"}, true, true},
    {"ACTION",
     "verify: walk the trail and compare every record with it; head: print the trail's head (SEQ:HASH) to note "
     "elsewhere",
     {"records"}, true, true},
    {"ACTION",
     "password: read a password (typed without echo, or a line of standard input) and print the settings line "
     "engineer-password that holds its salted hash",
     {"config"}, false, true},
    {"BANK", "the bank to erase: 40, 41 or 45", {"erase"}, true, false},
};

std::string footer(const CommandHelp& h) {
    std::string example = h.example;
    // Only the first %s is replaced; an example without one, such as those that use the sim port,
    // passes through unchanged.
    if (auto at = example.find("%s"); at != std::string::npos)
        example.replace(at, 2, platform::osExampleDevice());
    return std::string("\nExit status: ") + h.exits + "\n\nExample:\n  " + example + "\n";
}

bool among(const std::vector<std::string>& list, const std::string& s) {
    for (const auto& x : list)
        if (x == s) return true;
    return false;
}

// A key's help, with the record database's default as this system has it
// (a Windows build without a database driver has none).
std::string helpOf(const config::Key& k) {
    // The default database path is known only at run time, so this one key's help is composed here
    // and the text in the key itself is not used.
    if (k.name != "db") return k.help;
    const std::string file = records::DefaultRecordsFile();
    return "the record database: a SQLite file, postgresql://user@host/db (or libpq's host=... dbname=...), or none "
           "(env VESK_DB, default " + (file.empty() ? std::string("none on this system") : file) + ")";
}

// An option's help as one command shows it: the clauses meant for other
// commands ("with history, the port to show", "report: ...") left out.
std::string helpFor(const std::string& help, const std::string& command) {
    // The top-level app (empty name) and config show the help whole, since config takes the
    // options of every command.
    if (command.empty() || command == "config") return help;
    auto isCommand = [](const std::string& w) {
        for (const auto& h : kHelp)
            if (w == h.name) return true;
        return false;
    };
    std::string kept;
    size_t at = 0;
    // Walks the clauses between "; " marks. The last clause has end == help.size(), so `at`
    // becomes size + 2 and the loop ends.
    while (at <= help.size()) {
        size_t end = help.find("; ", at);
        if (end == std::string::npos) end = help.size();
        const std::string clause = help.substr(at, end - at);
        // The commands a clause names first, as "history, report:" or "with history,".
        std::vector<std::string> named;
        // A leading "with " is skipped, so that the first word examined is the command name after
        // it.
        size_t i = clause.rfind("with ", 0) == 0 ? 5 : 0;
        // Becomes true once the list of command names is known to have ended in a way that ties
        // the clause to them. Without that, a clause that merely starts with a command's name,
        // such as "image to compare", stays for everyone.
        bool closed = false;
        while (i < clause.size()) {
            size_t w = i;
            while (w < clause.size() && (std::islower(static_cast<unsigned char>(clause[w])) || clause[w] == '-')) ++w;
            const std::string word = clause.substr(i, w - i);
            // An ordinary word, or none at all, ends the search. A clause that starts this way has
            // named nothing and is kept.
            if (!isCommand(word)) break;
            named.push_back(word);
            // A colon or a following option closes the list: "history, report: ..." names both
            // commands, and "term --reset-first ..." names term.
            if (clause.compare(w, 2, ": ") == 0 || clause.compare(w, 3, " --") == 0) {
                closed = true;
                break;
            }
            if (clause.compare(w, 2, ", ") != 0) break;
            i = w + 2;
            // In the "with" form a comma may end the list instead of continuing it. For "with
            // history, the port to show", `i` moves from 5 to 14, the next word is "the", which is
            // no command, and the list closes with history alone. For "with history, report, ..."
            // the loop goes round again and adds report.
            if (clause.rfind("with ", 0) == 0 && !isCommand(clause.substr(i, clause.find_first_of(" ,:", i) - i))) {
                closed = true;
                break;
            }
        }
        // A clause goes only if it clearly addresses commands and this one is not among them; a
        // doubtful clause is kept, as too much help does less harm than a missing line.
        const bool forOthers = closed && !named.empty() && std::find(named.begin(), named.end(), command) == named.end();
        if (!forOthers) kept += (kept.empty() ? "" : "; ") + clause;
        at = end + 2;
    }
    // If every clause was meant for others, the whole help is shown, so that an option never
    // appears without a description.
    return kept.empty() ? help : kept;
}

// Help on a terminal: each option's words wrapped at spaces to the
// terminal's width, under their column (a pipe gets each on one line, as
// a script that greps it expects).
class WrappingFormatter : public CLI::Formatter {
public:
    // `width` is the terminal's full width in columns. make_footer() subtracts from it unsigned,
    // so it must exceed the footer's indents by a few columns; setUp() passes 41 or more.
    explicit WrappingFormatter(size_t width) : width_(width) {}
    std::string make_option_desc(const CLI::Option* opt) const override {
        // The space right of the option column, less one so that a full line does not touch the
        // edge: width 80 with a column of 30 leaves 49. Unless the width exceeds the column by
        // more than 20, room is 0 and the text is left unwrapped, which also keeps the unsigned
        // subtraction from going below zero.
        const size_t room = width_ > get_column_width() + 20 ? width_ - get_column_width() - 1 : 0;
        return room ? wrap(CLI::Formatter::make_option_desc(opt), room, "") : CLI::Formatter::make_option_desc(opt);
    }
    // The footer's lines (the exit statuses, the examples) each wrapped,
    // a line's own indent kept on its continuations.
    std::string make_footer(const CLI::App* app) const override {
        const std::string text = CLI::Formatter::make_footer(app);
        std::string out;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            // For an empty or all-blank line find_first_not_of gives npos, and the min turns that
            // into the line's own length, so the whole line counts as indent.
            const std::string indent(std::min(line.size(), line.find_first_not_of(' ')), ' ');
            // Continuations are set two columns deeper than the line itself, and the extra 2 is
            // taken off the room for that. With width 80 and an indent of 2 the room is 75, so a
            // continuation ends by column 4 + 75 = 79. wrap() puts no lead on the first line,
            // hence the insert at the front.
            out += wrap(line.substr(indent.size()), width_ - 1 - indent.size() - 2, indent + "  ").insert(0, indent);
            // The newline goes back only where the text had one, so a last line without one stays
            // so.
            if (end < text.size()) out += "\n";
            at = end + 1;
        }
        return out;
    }

private:
    // Words (split at spaces) in lines of at most `room`; each line after
    // the first begun with `lead`.
    static std::string wrap(const std::string& text, size_t room, const std::string& lead) {
        std::string out, line;
        size_t at = 0;
        while (at <= text.size()) {
            size_t end = text.find(' ', at);
            if (end == std::string::npos) end = text.size();
            const std::string word = text.substr(at, end - at);
            // The 1 is the space before the word. With room 10, "one two" (7) plus "three" would
            // make 13, so "three" starts a new line. A word longer than the room is never split:
            // it gets a line to itself and overruns.
            if (!line.empty() && line.size() + 1 + word.size() > room) {
                out += line + "\n" + lead;
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
            at = end + 1;
        }
        // The line still being filled has not been added to `out` yet; without this the last words
        // would be lost.
        return out + line;
    }
    size_t width_;
};

// "-p,--port" for CLI11.
std::string names(const config::Key& k) { return (k.shortName.empty() ? "" : k.shortName + ",") + "--" + k.name; }

}  // namespace

std::string OptionTable::usageLine(const std::string& command) {
    // A command with an empty synopsis, such as version, gets no trailing space. A name that
    // matches no row falls through to the general usage line.
    for (const auto& h : kHelp)
        if (command == h.name) return std::string("usage: vesk-cli ") + h.name + (*h.synopsis ? " " : "") + h.synopsis;
    return "usage: vesk-cli COMMAND [options]";
}

std::string OptionTable::shortHelp() {
    std::string s = "Vesk: programs a target board's flash through its ROM loader.\n\nusage: vesk-cli COMMAND [options]\n\n"
                    "Commands:\n";
    for (const auto& h : kHelp) {
        std::string name = h.name;
        // Pads the names to a common column. resize() would also cut a name longer than 10
        // characters; the longest now is "download" with 8.
        name.resize(10, ' ');
        s += "  " + name + h.description + "\n";
    }
    return s + "\nvesk-cli COMMAND --help (or vesk-cli help COMMAND) shows a command's options; man vesk-cli says\nmore.\n";
}

const std::vector<std::string>& OptionTable::commands() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto& h : kHelp) n.push_back(h.name);
        return n;
    }();
    return names;
}

OptionTable::OptionTable(Options* o) : o_(o) {
    // Slots hold pointers to the keys, so the list from config::Keys() must live as long as this
    // table. All slots are made here, before setUp() takes references to their members: growing
    // slots_ later could move them and leave CLI11 writing to freed memory.
    for (const config::Key& k : config::Keys()) {
        Slot s;
        s.key = &k;
        slots_.push_back(s);
    }
}

void OptionTable::setUp(CLI::App* app) {
    // Set before any subcommand is added, because a CLI11 subcommand copies its parent's formatter
    // when it is created. A reported width of 40 or less is taken as 80.
    if (platform::isTerminal(1))
        app->formatter(std::make_shared<WrappingFormatter>(
            static_cast<size_t>(platform::terminalWidth(1) > 40 ? platform::terminalWidth(1) : 80)));
    // The empty name stands for the program itself, so a key that lists "" among its commands
    // becomes an option given before the command word.
    std::map<std::string, CLI::App*> apps = {{"", app}};
    for (const auto& h : kHelp) {
        CLI::App* sub = app->add_subcommand(h.name, h.description);
        sub->footer(footer(h));
        apps[h.name] = sub;
    }
    // By reference, since CLI11 keeps the addresses of the slot's members. One slot serves the
    // same option on every command that takes it, so finish() need not know which subcommand
    // filled it.
    for (Slot& s : slots_) {
        const config::Key& k = *s.key;
        // `vesk-cli config` takes every option, to show what it would make.
        std::vector<std::string> where = k.commands;
        // Added only when absent: CLI11 throws if the same option name is added twice to one app.
        if (!among(where, "config")) where.push_back("config");
        for (const auto& command : where) {
            CLI::App* a = apps.at(command);
            CLI::Option* opt = nullptr;
            if (k.type == config::Type::Boolean) {
                opt = a->add_flag(names(k), s.flag, helpFor(k.help, command));
            } else if (k.type == config::Type::Strings) {
                // A vector option in CLI11 would otherwise go on taking the words after it, and
                // "--fault X firmware.bin" could swallow the image. Here each occurrence takes
                // exactly one value, and TakeAll keeps the values of all occurrences.
                opt = a->add_option(names(k), s.list, helpFor(k.help, command))
                          ->expected(1)
                          ->allow_extra_args(false)
                          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            } else {
                opt = a->add_option(names(k), s.text, helpFor(helpOf(k), command));
            }
            if (!k.placeholder.empty()) opt->type_name(k.placeholder);
            // One entry per command that has the option; given() asks them all.
            s.parsed.push_back(opt);
        }
    }
    for (const Positional& p : kPositionals) {
        for (const auto& command : p.commands) {
            CLI::Option* opt = nullptr;
            const std::string name = p.name;
            // Any name other than IMAGE or BANK ends up in o_->mac, so a new single positional
            // needs its own branch. finish() writes the --mac option to that same field, but only
            // when the key is set, so a MAC given as a positional is not wiped.
            if (p.several) opt = apps.at(command)->add_option(p.name, o_->actionArgs, p.help);
            else if (name == "IMAGE") opt = apps.at(command)->add_option(p.name, o_->image, p.help);
            else if (name == "BANK") opt = apps.at(command)->add_option(p.name, bankText_, p.help);
            else opt = apps.at(command)->add_option(p.name, o_->mac, p.help);
            // Drops the type word, such as TEXT, that CLI11 would print after the name in the
            // help.
            opt->type_name("");
            if (p.required) opt->required();
        }
    }
    // Exactly one command word: none, or a second one, is a parse error.
    app->require_subcommand(1);
    app->footer("\nExit status: 0 done, 1 the job failed, 2 usage or set-up error (nothing was sent),\n"
                "130 interrupted; each command's --help says more.\n\nExample:\n  vesk-cli download --port " +
                platform::osExampleDevice() + " --baud 115200 firmware.bin\n");
}

// Tells "typed on the command line" from "left at its initial value", which the value alone cannot
// show, for instance for a flag that is false.
bool OptionTable::Slot::given() const {
    for (const CLI::Option* o : parsed)
        if (o->count() > 0) return true;
    return false;
}

// Returns the text of a single-valued key. The result is also empty for a Boolean or list key that
// was given, as those fill `flag` or `list` and not `text`.
std::string OptionTable::given(const std::string& key) const {
    for (const Slot& s : slots_)
        if (s.key->name == key && s.given()) return s.text;
    return "";
}

namespace {
// "-p,--port" -> "-p", "--port"
void splitNames(const config::Key& k, std::vector<std::string>* out) {
    if (!k.shortName.empty()) out->push_back(k.shortName);
    out->push_back("--" + k.name);
}
}  // namespace

std::vector<std::string> OptionTable::allNames() const {
    // These three are written out because they are not taken from the key list.
    std::vector<std::string> all = {"-h", "--help", "--version"};
    for (const Slot& s : slots_) splitNames(*s.key, &all);
    return all;
}

// The options that are followed by a value, in both spellings; Booleans are left out because the
// word after them is a separate argument.
std::vector<std::string> OptionTable::valuedNames() const {
    std::vector<std::string> valued;
    for (const Slot& s : slots_)
        if (s.key->type != config::Type::Boolean) splitNames(*s.key, &valued);
    return valued;
}

std::vector<std::string> OptionTable::workerArgs(const std::string& port, const std::string& logFile) const {
    // Needs o_->command to be set already. With nothing else given, port 3 and an image yield:
    // download --json -p 3 -- firmware.bin.
    std::vector<std::string> args = {o_->command, "--json", "-p", port};
    if (!logFile.empty()) {
        args.push_back("--log-file");
        args.push_back(logFile);
    }
    // What the command line gave (the environment and the settings file
    // reach the worker as they reached the runner).
    for (const Slot& s : slots_) {
        const config::Key& k = *s.key;
        // Three conditions: the key is marked for workers, the command accepts it (the worker's
        // parser would refuse it otherwise), and it was typed here.
        if (!k.worker || !among(k.commands, o_->command) || !s.given()) continue;
        if (k.type == config::Type::Boolean) {
            if (s.flag) args.push_back("--" + k.name);
        } else if (k.type == config::Type::Strings) {
            // The option name is repeated before each value, since setUp() lets one occurrence
            // take only one.
            for (const auto& t : s.list) args.insert(args.end(), {"--" + k.name, t});
        } else {
            args.insert(args.end(), {"--" + k.name, s.text});
        }
    }
    // Ends the options, so that an image whose name begins with "-" is still read as the
    // positional.
    args.push_back("--");
    if (!o_->image.empty()) args.push_back(o_->image);
    return args;
}

// Call it after the parse, with o_->command set. On false, *why holds the message and the Options
// may be partly filled, so they must not be used for a job.
bool OptionTable::finish(const config::Settings& settings, std::string* why) {
    std::map<std::string, config::Given> commandLine;
    for (const Slot& s : slots_) {
        // Keys that were not typed stay out of the map; an empty entry for them would pass for a
        // command line value and hide the one from the settings.
        if (!s.given()) continue;
        config::Given g;
        g.flag = s.flag;
        if (s.key->type == config::Type::Strings) g.texts = s.list;
        else if (s.key->type != config::Type::Boolean) g.texts = {s.text};
        commandLine[s.key->name] = g;
    }
    // Kept in the member rather than a local, so the resolved settings outlast this call.
    resolved_ = config::Resolve(settings, commandLine);
    const config::Resolved& r = resolved_;
    auto text = [&](const char* key, std::string* out) { return r.text(key, out, why); };
    auto flag = [&](const char* key, bool* out) { *out = r.flag(key); };

    // The port: a list of texts (several --port, or a list in the file).
    const config::Resolved::Setting& port = r.get("port");
    o_->portFrom = port.source == "command line" ? "--port" : port.source == "default" ? "" : port.source;
    o_->portGiven = port.source == "command line";
    // With no port from any source, port number 1 is used.
    std::vector<std::string> texts = port.texts.empty() ? std::vector<std::string>{"1"} : port.texts;
    o_->ports.clear();
    for (const auto& t : texts) {
        std::vector<PortSpec> some;
        // One text may name several ports ("1-4"), and the ports of all texts are joined in the
        // order given. Duplicates are not removed here; checkBeforeWorkers() looks for them. For a
        // settings file the message loses its first 7 characters, "--port ", because the user
        // never typed that option.
        if (!parsePorts(t, &some, why)) {
            // Said as its source says it: "VESK_PORT: --port ...", "vesk.toml line 2: key "port": ...".
            if (port.source == "VESK_PORT") *why = "VESK_PORT: " + *why;
            else if (port.source != "command line" && port.source != "default")
                *why = port.what + " " + (why->rfind("--port ", 0) == 0 ? why->substr(7) : *why);
            return false;
        }
        o_->ports.insert(o_->ports.end(), some.begin(), some.end());
    }
    o_->stationGiven = r.get("station").source == "command line";

    // What every front end takes for a board's job, resolved as the window does.
    run::BoardSettings board;
    std::string refusedKey;
    // The term hint is added because --reset-first is easily mistaken for the reset setting, which
    // says how the line is wired and takes a value.
    if (const run::Verdict v = run::ResolveBoardSettings(r, true, &board, &refusedKey); !v.ok()) {
        *why = v.why;
        if (refusedKey == "reset" && o_->command == "term")
            *why += " (term --reset-first pulses the reset before the session)";
        return false;
    }
    o_->baud = board.baud;
    o_->wiring = board.wiring;
    o_->imageOptions = board.image;
    o_->db = board.db;
    o_->stationName = board.station;
    o_->macPool = board.macPool;
    o_->macSeries = board.macSeries;
    o_->plant = board.plant;
    long n = 0;
    // Each row ties a key to the field its text goes to, and the first refusal ends finish().
    // Checks and defaults that depend on these fields have to come after this loop.
    for (const auto& [key, out] : std::initializer_list<std::pair<const char*, std::string*>>{
             {"config", &o_->configFile}, {"trace", &o_->trace}, {"log-file", &o_->logFile}, {"log-dir", &o_->logDir},
             {"serial", &o_->serial},
             {"next", &o_->next}, {"result", &o_->result}, {"since", &o_->since}, {"until", &o_->until},
             {"out", &o_->imageOut}, {"listen", &o_->sim.listen}, {"dump", &o_->sim.dump},
             {"check", &o_->check}, {"send", &o_->termSend}, {"imap", &o_->termImap}, {"omap", &o_->termOmap},
             {"image", &o_->reportImage}, {"pool", &o_->reportPool}, {"html", &o_->html}, {"table", &o_->table},
             {"job", &o_->job}, {"part", &o_->part}, {"head", &o_->trailHead}})
        if (!text(key, out)) return false;
    // An empty string from SerialRefusal means the serial number is accepted; otherwise it is the
    // reason.
    if (const std::string no = config::SerialRefusal(o_->serial); !no.empty()) {
        *why = "--serial: " + no;
        return false;
    }
    if (o_->next.empty()) o_->next = "auto";
    // The simulated target's port is given on its command line alone: a
    // station's --listen in a settings file never opens it elsewhere.
    if (o_->command == "sim" && r.get("listen").source != "command line") o_->sim.listen.clear();
    // Also catches the value just cleared for sim, so the simulated target listens on the local
    // machine alone unless its command line says otherwise.
    if (o_->sim.listen.empty()) o_->sim.listen = "127.0.0.1:2217";
    // The history filter --mac.
    if (r.set("mac") && !text("mac", &o_->mac)) return false;
    for (const auto& [key, out] : std::initializer_list<std::pair<const char*, bool*>>{
             {"json", &o_->json}, {"quiet", &o_->quiet}, {"allow-any-mac", &o_->allowAnyMac},
             {"reprogram", &o_->reprogram}, {"finish-boards", &o_->finishBoards}, {"reuse-mac", &o_->reuseMac}, {"all", &o_->all},
             {"csv", &o_->csv}, {"scans", &o_->scans}, {"against", &o_->against}, {"retries-on-crc", &o_->retryCrc},
             {"image-only", &o_->imageOnly}, {"where", &o_->verifyWhere},
             {"reset-first", &o_->termReset}, {"hold-reset", &o_->termHoldReset}, {"filter", &o_->termFilter},
             {"probe", &o_->probe}, {"verbose", &o_->verbose}, {"no-run", &o_->noRun}, {"skip-unchanged", &o_->skipUnchanged},
             {"timestamp", &o_->termTimestamp}, {"hex", &o_->termHex}, {"line-edit", &o_->termLineEdit}, {"echo", &o_->termEcho}, {"log-append", &o_->logAppend}})
        flag(key, out);
    // --quiet and --verbose ask for opposites: given together they are
    // refused; one given here wins over the other from the settings.
    if (o_->quiet && o_->verbose) {
        // The comparison below is true when both flags were typed or neither was, so two flags
        // from the settings are refused as well. With --quiet typed and verbose in the settings
        // file, quietHere is true and the other side false, and verbose is switched off.
        const bool quietHere = r.get("quiet").source == "command line";
        if (quietHere == (r.get("verbose").source == "command line")) {
            *why = "-q (--quiet) and -v (--verbose) ask for opposites: give one (--quiet shows only errors and the "
                   "result, --verbose each step's exchange too)";
            return false;
        }
        (quietHere ? o_->verbose : o_->quiet) = false;
    }
    if (o_->command == "erase") {
        unsigned long long bank = 0;
        // Bank names are hexadecimal without a prefix, so "45" is read as 0x45, which is 69 in
        // decimal. The 0xFF limit and the three allowed values make the cast to a byte below
        // lossless.
        if (!config::ParseUnsigned("0x" + bankText_, 0xFF, &bank) || (bank != 0x40 && bank != 0x41 && bank != 0x45)) {
            *why = "erase takes the bank 40, 41 or 45, not \"" + bankText_ + "\"";
            return false;
        }
        o_->eraseBank = static_cast<unsigned char>(bank);
    }
    // The two maps accept different words, and the message chooses its list by known.size(), 4 or
    // 3. A word added to either list must be added to that message too.
    for (const auto& [name, map, known] :
         {std::tuple<const char*, std::string, std::vector<std::string>>{"--imap", o_->termImap, {"crlf", "lfcrlf", "igncr", "ignlf"}},
          {"--omap", o_->termOmap, {"crlf", "lfcr", "igncr"}}}) {
        size_t at = 0;
        // With `<=` a trailing comma is noticed: for "crlf," the second round starts at 5, the
        // length of the text, finds an empty item and refuses it. An empty map skips the loop and
        // means no mapping.
        while (!map.empty() && at <= map.size()) {
            const size_t comma = std::min(map.find(',', at), map.size());
            const std::string item = map.substr(at, comma - at);
            if (std::find(known.begin(), known.end(), item) == known.end()) {
                *why = std::string(name) + " takes " + (known.size() == 4 ? "crlf, lfcrlf, igncr or ignlf" : "crlf, lfcr or igncr") +
                       " (a comma list), not \"" + item + "\"";
                return false;
            }
            at = comma + 1;
        }
    }
    if (!r.seconds("idle", &o_->termIdle, why) || !r.seconds("lock-wait", &o_->lockWait, why) ||
        !r.seconds("stall-timeout", &o_->stallTimeout, why))
        return false;
    if (!r.integer("boards", &o_->boards, why) || !r.integer("limit", &o_->limit, why) ||
        !r.integer("pool-low", &o_->poolLow, why))
        return false;
    // Must follow the reading of the limit above: --all overrides any --limit by setting it to 0.
    if (o_->all) o_->limit = 0;
    // For station the address may come from the settings as well, unlike for sim, and it is split
    // here into address and port so that a bad one is refused before any work starts.
    if (o_->command == "station" && r.set("listen")) {
        std::string listen;
        if (!text("listen", &listen) ||
            !platform::ParseListenAddress(listen, &o_->listenAddress, &o_->listenPort, why))
            return false;
    }
    if (!r.integer("databits", &n, why)) return false;
    o_->termFormat.dataBits = static_cast<int>(n);
    if (!r.integer("stopbits", &n, why)) return false;
    o_->termFormat.stopBits = static_cast<int>(n);
    std::string word;
    if (!text("parity", &word)) return false;
    // Coded as 1 for odd, 2 for even and 0 for any other word.
    o_->termFormat.parity = word == "odd" ? 1 : word == "even" ? 2 : 0;
    if (!text("flow", &word)) return false;
    o_->termFormat.flow = word == "rtscts"    ? jobs::LineFormat::Flow::RtsCts
                          : word == "xonxoff" ? jobs::LineFormat::Flow::XonXoff
                                              : jobs::LineFormat::Flow::None;
    if (!r.integer("retries", &n, why)) return false;
    o_->retries = static_cast<int>(n);
    // Read only when set, so that otherwise the simulator options keep their own initial values;
    // the same holds for latency.
    if (r.set("baud-model") && !text("baud-model", &o_->sim.baudModel)) return false;
    if (r.set("latency")) {
        if (!r.integer("latency", &n, why)) return false;
        o_->sim.latencyMs = static_cast<double>(n);
    }
    if (!r.integer("idle-timeout", &n, why)) return false;
    o_->sim.idleTimeout = static_cast<double>(n);
    // The lists are copied as they were written; their items are not checked here.
    o_->sim.faults = r.get("fault").texts;
    o_->shifts = r.get("shifts").texts;
    return true;
}

}  // namespace cli
