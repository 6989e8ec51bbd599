#include "cli/options.h"

#include <cstdlib>

#include "platform/serial/line.h"

namespace cli {
namespace {

const std::vector<std::string> kJobCommands = {"download", "verify", "mac", "station"};
const std::vector<std::string> kLineCommands = {"", "download", "verify", "mac", "reset", "term", "station"};
// The commands that print something: each takes --json and --quiet.
const std::vector<std::string> kPrinting = {"",      "download", "verify", "mac",  "reset",   "term",   "ports",
                                            "image", "config",   "station", "pool", "history"};
// The commands that keep records.
const std::vector<std::string> kRecording = {"download", "verify", "mac", "station", "pool", "history"};

struct CommandHelp {
    const char* name;
    const char* description;
    const char* exits;    // its own exit statuses
    const char* example;  // %s: a port name the way the system spells it
};

const CommandHelp kHelp[] = {
    {"download", "program a firmware image into bank 40 (and 41)",
     "0 every bank programmed and verified, the program started; 1 the job failed (standard\n"
     "error names the step and what the target said); 2 usage or set-up error (nothing was\n"
     "sent); 130 interrupted.",
     "vesk-cli download -p sim firmware.bin"},
    {"verify", "check that a board holds an image (CRC of each bank), writing nothing",
     "0 every bank matches; 1 a bank differs or a step failed; 2 usage or set-up error\n"
     "(nothing was sent); 130 interrupted.",
     "vesk-cli verify -p %s firmware.bin"},
    {"mac", "write a MAC address into bank 45",
     "0 written and verified; 1 the job failed; 2 usage or set-up error (nothing was sent,\n"
     "no address was taken); 130 interrupted.",
     "vesk-cli mac -p %s 02:00:5E:10:00:01"},
    {"station", "program board after board on each port until stopped, every board on record",
     "0 stopped with Ctrl-C or after --boards boards, every board passed; 1 a board failed;\n"
     "2 usage or set-up error (nothing was sent).",
     "vesk-cli station -p 1-4 --mac-pool line3 firmware.hex"},
    {"pool", "MAC address pools in the record database: pool add NAME FIRST LAST | list | import NAME FILE",
     "0 done; 2 refused (the message says why).", "vesk-cli pool add line3 02:00:5E:10:00:00 02:00:5E:10:0F:FF"},
    {"history", "the records of the boards: what is on a board, and when, where, how did it go",
     "0 shown; 2 the database cannot be read.", "vesk-cli history --mac 02:00:5E:10:00:07"},
    {"image", "show what an image file holds, bank by bank, and write it as a raw image",
     "0 the file reads cleanly; 2 it does not (the message names the file and line).",
     "vesk-cli image firmware.hex --out firmware.bin"},
    {"reset", "pulse the target's reset and show its banner",
     "0 the loader's banner came; 1 no banner; 2 usage or set-up error; 130 interrupted.",
     "vesk-cli reset -p sim"},
    {"term", "serial terminal: what you type goes to the target, what it sends is shown",
     "0 the session ended; 2 usage or set-up error; 130 interrupted.",
     "printf 'B40\\n' | vesk-cli term -p sim --reset-first"},
    {"ports", "list serial ports and the port number table", "0 listed.", "vesk-cli ports"},
    {"sim", "serve the simulated target as an RFC 2217 network port",
     "0 stopped with Ctrl-C; 2 bad options, or the address cannot be listened on.",
     "vesk-cli sim --listen 127.0.0.1:2217"},
    {"config", "show the settings in effect and where each comes from",
     "0 shown; 2 the settings file does not read (the message names its line and key).", "vesk-cli config"},
    {"version", "print the version", "0.", "vesk-cli version"},
};

std::string footer(const CommandHelp& h) {
    std::string example = h.example;
    if (auto at = example.find("%s"); at != std::string::npos)
        example.replace(at, 2, platform::osExampleDevice());
    return std::string("\nExit status: ") + h.exits + "\n\nExample:\n  " + example + "\n";
}

bool among(const std::vector<std::string>& list, const std::string& s) {
    for (const auto& x : list)
        if (x == s) return true;
    return false;
}

// A number of seconds in [0, max]: digits and at most one point.
bool parseSeconds(const std::string& text, double max, const std::string& what, double* out, std::string* why) {
    const bool wellFormed = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                            text.find('.') == text.rfind('.') && text != ".";
    const double v = wellFormed ? std::strtod(text.c_str(), nullptr) : -1;
    if (!wellFormed || v > max) {
        *why = what + " takes a number of seconds (0 to " + std::to_string(static_cast<long>(max)) + "), not \"" +
               text + "\"";
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

const std::vector<std::string>& OptionTable::commands() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto& h : kHelp) n.push_back(h.name);
        return n;
    }();
    return names;
}

OptionTable::OptionTable(Options* o) : o_(o) {
    auto def = [this](std::string names, std::string help, std::vector<std::string> where, bool toWorker) {
        Def d;
        d.names = std::move(names);
        d.help = std::move(help);
        d.commands = std::move(where);
        d.toWorker = toWorker;
        defs_.push_back(d);
        return &defs_.back();
    };
    auto value = [def](std::string names, std::string help, std::vector<std::string> where, std::string* text,
                       bool toWorker = false, std::string shownDefault = "") {
        Def* d = def(std::move(names), std::move(help), std::move(where), toWorker);
        d->text = text;
        d->shownDefault = std::move(shownDefault);
    };
    auto flag = [def](std::string names, std::string help, std::vector<std::string> where, bool* f,
                      bool toWorker = false) {
        def(std::move(names), std::move(help), std::move(where), toWorker)->flag = f;
    };
    std::vector<std::string> everywhere = {""};
    for (const auto& h : kHelp) everywhere.push_back(h.name);
    value("--config", "read the settings from FILE (else ./vesk.toml, else the user's config file)", everywhere,
          &o->configFile, true);
    Def port;
    port.names = "-p,--port";
    port.help = "port number (1-256) through the port table, device path, sim[:options], "
                "rfc2217://host:port, or auto (the one port whose board answers); a list (1,3,sim) or a range "
                "(1-8) for several boards (env VESK_PORT, default 1)";
    port.commands = kLineCommands;
    port.commands.push_back("history");  // there, the port whose records to show
    port.list = &portTexts_;
    defs_.push_back(port);
    value("-b,--baud", "baud rate (env VESK_BAUD, default 115200)", kLineCommands, &baudText_, true, "115200");
    value("--trace", "write a timestamped transcript of the line to FILE", kLineCommands, &o->trace);
    value("--reset-line", "the line the board's reset is wired to: dtr (the default) or rts", kLineCommands,
          &resetLineText_, true, "dtr");
    flag("--reset-invert", "the line cleared holds the board in reset (an inverting transistor)", kLineCommands,
         &resetInvert_, true);
    value("--reset", "how the board is reset: pulse (the line, the default), manual (you press the board's "
          "button when asked) or none (its loader answers a CR as it is)",
          kLineCommands, &resetModeText_, true, "pulse");
    value("--reset-wait", "with --reset manual: wait this many seconds for the banner (default 30)", kLineCommands,
          &resetWaitText_, true, "30");
    flag("--json", "JSON lines on standard output (see docs/json-events.md)", kPrinting, &o->json);
    flag("-q,--quiet", "show only errors and the result", kPrinting, &o->quiet);
    value("--log-file", "keep the message log in FILE", kJobCommands, &o->logFile);
    value("--log-dir", "keep each board's message log in a file of its own in DIR, named by the time, the port "
          "and the MAC address",
          kJobCommands, &o->logDir, true);
    value("--mac-series", "first write the next MAC address of this series file (then the image)",
          {"download", "station"},
          &o->macSeries, true);
    value("--series", "take the next address of this series file (lines \"next ADDR\" and \"last ADDR\")",
          {"mac"}, &o->macSeries, true);
    value("--mac-pool", "take the MAC address from this pool of the record database (vesk-cli pool)",
          {"download", "mac", "station"}, &o->macPool, true);
    flag("--allow-any-mac", "also write broadcast, multicast and all-zero addresses",
         {"download", "mac", "station", "pool"}, &o->allowAnyMac, true);
    // A worker takes the record database from its environment, never from
    // its arguments, where a password would show in the process list.
    value("--db", "the record database: a SQLite file, postgresql://user@host/db (or libpq's host=... dbname=...), "
          "or none (env VESK_DB, default records.db in the user's data folder)",
          kRecording, &o->db, false, "records.db in the user's data folder");
    value("--serial", "the board's own serial number (its label or barcode), kept in its record", {"download", "mac", "verify", "history"},
          &o->serial);
    value("--station", "this station's name in the records (env VESK_STATION, default the machine's name); with "
          "history, the station to show",
          kRecording, &o->stationName, true, "the machine's name");
    value("--next", "station: how the next board is noticed: auto (a reset about once a second until a banner "
          "answers) or key (Enter)",
          {"station"}, &o->next, true, "auto");
    value("--boards", "station: stop after this many boards on each port (default: until Ctrl-C)", {"station"},
          &boardsText_, true, "0");
    value("--mac", "history: only the records of this MAC address (02:00:5E:10:00:07)", {"history"}, &o->mac);
    value("--result", "history: only records with this result (ok, failed, interrupted, differs, running)",
          {"history"}, &o->result);
    value("--since", "history: only records from this time on, UTC (2026-12-15, or 2026-12-15T08:00)", {"history"},
          &o->since);
    value("--until", "history: only records before this time, UTC (2026-12-16, or 2026-12-15T16:00)", {"history"},
          &o->until);
    value("--limit", "history: the latest this many records (default 1000)", {"history"}, &limitText_, false, "1000");
    flag("--all", "history: every record", {"history"}, &o->all);
    flag("--csv", "history: as CSV", {"history"}, &o->csv);
    value("--lock-wait", "with a series file that another run holds: wait at most this many seconds for it "
          "(default 30)",
          {"download", "mac", "station"}, &lockWaitText_, true, "30");
    value("--retries", "try a bank that failed again from its initial reset, up to N more times (default 0)",
          {"download", "mac", "station"}, &retriesText_, true, "0");
    flag("--retries-on-crc", "with --retries: also when the bank's CRC differs after a whole stream",
         {"download", "mac", "station"}, &o->retryCrc, true);
    value("--stall-timeout",
          "with several ports: a worker silent this many seconds is hung and stopped (default 25)",
          kJobCommands, &stallText_, false, "25");
    value("--base", "HEX and S-record images: the address the image is linked at, taken off every address "
          "(0x08000000, default 0)",
          {"download", "verify", "image", "station"}, &baseText_, true, "0");
    value("--fill", "HEX and S-record images: the byte that fills gaps (default 0xFF, erased flash)",
          {"download", "verify", "image", "station"}, &fillText_, true, "0xFF");
    value("--out", "write the raw image, as the tool would send it, to FILE.bin", {"image"}, &o->imageOut);
    flag("--image-only", "check only the image's own bytes of each bank, not the erased rest of the bank",
         {"verify"}, &o->imageOnly, true);
    flag("--reset-first", "pulse the reset (and show the banner) before the session", {"term"}, &o->termReset);
    flag("--hold-reset", "keep the board held in reset (the terminal releases it at start)", {"term"},
         &o->termHoldReset);
    flag("--filter", "show the target's control characters (escape sequences included) as \\xHH instead of "
         "passing them to this terminal",
         {"term"}, &o->termFilter);
    value("--idle",
          "with input from a pipe: after its end, wait until the target has been quiet this many seconds "
          "(default 0.5)",
          {"term"}, &idleText_, false, "0.5");
    flag("--probe", "reset each port in turn and report which answer with the loader's banner", {"ports"},
         &o->probe);
    value("--listen", "HOST:PORT, [IPv6]:PORT, or PORT on loopback (default 127.0.0.1:2217)", {"sim"},
          &o->sim.listen, false, "127.0.0.1:2217");
    value("--baud-model", "line speed of the model, bytes at baud/10", {"sim"}, &o->sim.baudModel);
    value("--latency", "reply latency in milliseconds", {"sim"}, &latencyText_);
    Def fault;
    fault.names = "--fault";
    fault.help = "nobanner, stray, drop=K, corrupt=K, bank=HEX, wrongcrc, badecho, noask, erase=S, silent=N, "
                 "vanish=N, vanishload=K (repeatable)";
    fault.commands = {"sim"};
    fault.list = &o->sim.faults;
    defs_.push_back(fault);
    value("--dump", "write the banks (and the last session's bytes) into this folder on exit", {"sim"},
          &o->sim.dump);
    value("--idle-timeout", "drop a client that sends nothing for this many seconds (default 60)", {"sim"},
          &idleTimeoutText_, false, "60");
    Def image;
    image.names = "IMAGE";
    image.help = "firmware image: raw binary (1 to 131072 bytes), Intel HEX or Motorola S-record";
    image.commands = {"download", "verify", "image", "station"};
    image.text = &o->image;
    image.required = true;
    image.toWorker = true;
    defs_.push_back(image);
    value("MAC", "six hex bytes, e.g. 02:00:5E:10:00:01", {"mac"}, &o->mac);
    Def poolArgs;
    poolArgs.names = "ACTION";
    poolArgs.help = "add NAME FIRST LAST, list, or import NAME SERIES-FILE";
    poolArgs.commands = {"pool"};
    poolArgs.list = &o->poolArgs;
    poolArgs.required = true;
    defs_.push_back(poolArgs);
}

void OptionTable::setUp(CLI::App* app) {
    std::map<std::string, CLI::App*> apps = {{"", app}};
    for (const auto& h : kHelp) {
        CLI::App* sub = app->add_subcommand(h.name, h.description);
        sub->footer(footer(h));
        apps[h.name] = sub;
    }
    for (Def& d : defs_) {
        // `vesk-cli config` takes every option, to show what it would make.
        std::vector<std::string> commands = d.commands;
        if (d.names[0] == '-' && !among(commands, "config")) commands.push_back("config");
        for (const auto& where : commands) {
            CLI::App* a = apps.at(where);
            CLI::Option* opt = nullptr;
            if (d.flag) {
                opt = a->add_flag(d.names, *d.flag, d.help);
            } else if (d.list && d.names[0] != '-') {
                opt = a->add_option(d.names, *d.list, d.help);  // every word that remains
            } else if (d.list) {
                opt = a->add_option(d.names, *d.list, d.help)
                          ->expected(1)
                          ->allow_extra_args(false)
                          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            } else {
                opt = a->add_option(d.names, *d.text, d.help);
            }
            if (d.required) opt->required();
            d.parsed.push_back(opt);
        }
    }
    app->require_subcommand(1);
    app->footer("\nExit status: 0 done, 1 the job failed, 2 usage or set-up error (nothing was sent),\n"
                "130 interrupted; each command's --help says more.\n\nExample:\n  vesk-cli download --port " +
                platform::osExampleDevice() + " --baud 115200 firmware.bin\n");
}

void OptionTable::applySettings(const config::Settings& settings) {
    for (Def& d : defs_) {
        const std::string key = d.key();
        if (key.empty() || key == "config") continue;
        const config::Key* k = config::FindKey(key);
        if (d.given()) {
            sources_[key] = "command line";
            continue;
        }
        if (k && *k->environment) {
            if (const char* v = std::getenv(k->environment); v && *v) {
                sources_[key] = k->environment;
                // VESK_PORT and VESK_BAUD are read with the options' own checks.
                if (d.text && key != "baud") *d.text = v;
                continue;
            }
        }
        const config::Value* v = settings.find(key);
        if (!v) continue;
        if (d.flag) *d.flag = v->flag;
        if (d.list) *d.list = v->texts;
        if (d.text && !v->texts.empty()) *d.text = v->texts.front();
        sources_[key] = settings.path + " line " + std::to_string(v->line);
    }
}

std::vector<OptionTable::Effective> OptionTable::effective() const {
    std::vector<Effective> all;
    for (const Def& d : defs_) {
        const std::string key = d.key();
        if (key.empty() || key == "config") continue;
        Effective e;
        e.key = key;
        auto s = sources_.find(key);
        e.source = s == sources_.end() ? "default" : s->second;
        const config::Key* k = config::FindKey(key);
        if (e.source == (k ? k->environment : "")) {
            e.value = std::getenv(k->environment);
        } else if (d.flag) {
            e.value = *d.flag ? "true" : "false";
        } else if (d.list) {
            for (const auto& t : *d.list) e.value += (e.value.empty() ? "" : ", ") + t;
        } else if (d.text) {
            e.value = *d.text;
        }
        if (e.value.empty() && e.source == "default") e.value = d.shownDefault;
        if (key == "port" && e.value.empty()) e.value = "1";
        all.push_back(e);
    }
    return all;
}

std::string OptionTable::withSource(const std::string& why) const {
    for (const auto& [key, source] : sources_) {
        const std::string option = "--" + key + " ";
        if (why.rfind(option, 0) == 0 && source.find(" line ") != std::string::npos)
            return source + ": key \"" + key + "\": " + why.substr(option.size());
    }
    return why;
}

namespace {
// "-p,--port" -> "-p", "--port"
void splitNames(const std::string& list, std::vector<std::string>* names) {
    size_t at = 0;
    for (;;) {
        size_t comma = list.find(',', at);
        names->push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
}
}  // namespace

std::vector<std::string> OptionTable::allNames() const {
    std::vector<std::string> names = {"-h", "--help", "--version"};
    for (const Def& d : defs_)
        if (!d.names.empty() && d.names[0] == '-') splitNames(d.names, &names);
    return names;
}

std::vector<std::string> OptionTable::valuedNames() const {
    std::vector<std::string> names;
    for (const Def& d : defs_)
        if (!d.flag && !d.names.empty() && d.names[0] == '-') splitNames(d.names, &names);
    return names;
}

std::vector<std::string> OptionTable::workerArgs(const std::string& port, const std::string& logFile) const {
    std::vector<std::string> args = {o_->command, "--json", "-p", port};
    if (!logFile.empty()) {
        args.push_back("--log-file");
        args.push_back(logFile);
    }
    std::vector<std::string> positionals;
    for (const Def& d : defs_) {
        if (!d.toWorker || !among(d.commands, o_->command)) continue;
        const std::string longName = d.names.substr(d.names.rfind(',') == std::string::npos ? 0 : d.names.rfind(',') + 1);
        if (d.names[0] != '-') {
            if (d.text && !d.text->empty()) positionals.push_back(*d.text);
        } else if (d.flag) {
            if (*d.flag) args.push_back(longName);
        } else if (d.text && !d.text->empty()) {
            args.push_back(longName);
            args.push_back(*d.text);
        }
    }
    args.push_back("--");
    args.insert(args.end(), positionals.begin(), positionals.end());
    return args;
}

bool OptionTable::finish(std::string* why) {
    // The port and baud rate: options, else the environment, else the defaults.
    long baud = 115200;
    if (!baudText_.empty()) {
        if (!parseNumber(baudText_, 50, 4000000, "--baud", &baud, why)) return false;
    } else if (const char* b = std::getenv("VESK_BAUD"); b && *b) {
        if (!parseNumber(b, 50, 4000000, "VESK_BAUD", &baud, why)) return false;
    }
    o_->baud = baud;
    std::vector<std::string> texts = portTexts_;
    if (texts.empty()) {
        if (const char* p = std::getenv("VESK_PORT"); p && *p) {
            texts.push_back(p);
            o_->portFrom = "VESK_PORT";
        } else {
            texts.push_back("1");
            o_->portFrom = "";  // the default
        }
    } else {
        o_->portFrom = "--port";
    }
    o_->ports.clear();
    for (const auto& t : texts) {
        std::vector<PortSpec> some;
        if (!parsePorts(t, &some, why)) {
            if (o_->portFrom == "VESK_PORT") *why = "VESK_PORT: " + *why;
            return false;
        }
        o_->ports.insert(o_->ports.end(), some.begin(), some.end());
    }
    for (const Def& d : defs_) {
        if (d.key() == "station") o_->stationGiven = d.given();
        if (d.key() == "port") o_->portGiven = d.given();
    }
    if (!idleText_.empty() && !parseSeconds(idleText_, 3600, "--idle", &o_->termIdle, why)) return false;
    if (!lockWaitText_.empty() && !parseSeconds(lockWaitText_, 86400, "--lock-wait", &o_->lockWait, why))
        return false;
    if (!stallText_.empty() && !parseSeconds(stallText_, 86400, "--stall-timeout", &o_->stallTimeout, why))
        return false;
    if (!resetLineText_.empty() && !loader::ParseResetLine(resetLineText_, &o_->wiring.line)) {
        *why = "--reset-line takes dtr or rts, not \"" + resetLineText_ + "\"";
        return false;
    }
    o_->wiring.inverted = resetInvert_;
    if (!resetModeText_.empty() && !loader::ParseResetMode(resetModeText_, &o_->wiring.mode)) {
        *why = "--reset takes pulse, manual or none, not \"" + resetModeText_ + "\"" +
               (o_->command == "term" ? " (term --reset-first pulses the reset before the session)" : "");
        return false;
    }
    if (!resetWaitText_.empty() &&
        !parseSeconds(resetWaitText_, 3600, "--reset-wait", &o_->wiring.manualWaitSeconds, why))
        return false;
    unsigned long long address = 0;
    if (!baseText_.empty()) {
        if (!parseAddress(baseText_, 0xFFFFFFFFULL, "--base", &address, why)) return false;
        o_->imageOptions.base = address;
        o_->imageOptions.baseGiven = true;
    }
    if (!fillText_.empty()) {
        if (!parseAddress(fillText_, 0xFF, "--fill", &address, why)) return false;
        o_->imageOptions.fill = static_cast<unsigned char>(address);
    }
    long v = 0;
    if (!boardsText_.empty()) {
        if (!parseNumber(boardsText_, 0, 1000000, "--boards", &v, why)) return false;
        o_->boards = v;
    }
    if (o_->next != "auto" && o_->next != "key") {
        *why = "--next takes auto or key, not \"" + o_->next + "\"";
        return false;
    }
    if (!o_->macPool.empty() && !o_->macSeries.empty()) {
        *why = "a MAC address comes from a pool or a series file, not both";
        return false;
    }
    if (!limitText_.empty()) {
        if (!parseNumber(limitText_, 1, 100000000, "--limit", &v, why)) return false;
        o_->limit = v;
    }
    if (o_->all) o_->limit = 0;
    if (!retriesText_.empty()) {
        if (!parseNumber(retriesText_, 0, 100, "--retries", &v, why)) return false;
        o_->retries = static_cast<int>(v);
    }
    if (!latencyText_.empty()) {
        if (!parseNumber(latencyText_, 0, 60000, "--latency", &v, why)) return false;
        o_->sim.latencyMs = static_cast<double>(v);
    }
    if (!idleTimeoutText_.empty()) {
        if (!parseNumber(idleTimeoutText_, 1, 86400, "--idle-timeout", &v, why)) return false;
        o_->sim.idleTimeout = static_cast<double>(v);
    }
    return true;
}

}  // namespace cli
