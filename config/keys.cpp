/*
 * Holds the table of settings and the rules that accept or refuse a value for one of them. build()
 * turns the rows into a vector of Key, which Keys() creates on its first call and keeps, and
 * FindKey looks a name up in it. Check picks a parser by the key's type and, on a refusal, writes
 * a message that starts with the caller's name for the source. The parsed number is dropped there:
 * a caller runs Check first and then reads the same text with IntegerOf, SecondsOf or AddressOf,
 * which report no errors themselves.
 */
#include "config/keys.h"
#include "config/serial_number.h"

#include "config/suggest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace config {
namespace {

using Commands = std::vector<std::string>;

// The config key alone uses this list. No list is derived from another, so a new command goes in
// here and also in each narrower list whose keys it should take.
const Commands kAll = {"",      "download", "verify", "mac",    "erase",  "station", "pool",   "job",    "records",
                       "history", "report", "image", "reset", "term",  "ports",   "sim",    "config", "version"};
// Has the "" entry that kJobs lacks, so the keys with this list are also taken before a command.
// The port row spells out its own list: these eight plus history and report.
const Commands kLine = {"", "download", "verify", "mac", "erase", "reset", "term", "station"};
// kAll without sim and version; the quiet key uses it.
const Commands kPrinting = {"",      "download", "verify", "mac",  "erase", "reset",   "term",    "ports",
                            "image", "config",   "station", "pool", "job",   "records", "history", "report"};
// kPrinting without term, job and records: those three take quiet but not json.
const Commands kEvents = {"",      "download", "verify", "mac",    "erase",   "reset",
                          "ports", "image",    "config", "station", "pool",   "history", "report"};
// Shared by log-dir and stall-timeout. The log-file row writes its own list, these five plus term.
const Commands kJobs = {"download", "verify", "mac", "erase", "station"};
const Commands kRecording = {"download", "verify", "mac", "erase", "station", "pool", "history", "report"};
// kRecording with job and records added. The two are separate literals, so a command added to
// kRecording does not reach the db key by itself.
const Commands kDatabase = {"download", "verify", "mac", "erase", "station", "pool", "job", "records", "history", "report"};
// Shared by mac-pool, lock-wait, retries and retries-on-crc. The ask row writes the same three
// commands out itself, so a change here leaves ask as it is.
const Commands kAddress = {"download", "mac", "station"};
// Shared by base and fill, so a command that takes the one takes the other too.
const Commands kImages = {"download", "verify", "image", "station"};

// The table's rows, written as a builder so that each reads as one line of
// facts.
struct Row {
    // Starts with Key's own defaults (both bounds 0, not for workers, allowed in a file), so a row
    // has to state only what differs.
    Key k;
    // The arguments come by value and are moved on. A shared list such as kLine is copied into the
    // parameter first, so it stays whole for the next row.
    Row(std::string name, Type type, std::string placeholder, Commands commands, std::string help) {
        k.name = std::move(name);
        k.type = type;
        k.placeholder = std::move(placeholder);
        k.commands = std::move(commands);
        k.help = std::move(help);
    }
    // Each setter assigns first and then, through the comma operator, returns *this, so the calls
    // chain in any order. The reference is to a temporary Row, which lives just long enough to be
    // copied into the table in build().
    Row& shortName(std::string s) { return k.shortName = std::move(s), *this; }
    Row& env(std::string e) { return k.environment = std::move(e), *this; }
    // A text to show, not a value to parse: the db row gives a phrase here. Where the help text
    // states the default as well, a change has to be made in both places.
    Row& byDefault(std::string d) { return k.defaultText = std::move(d), *this; }
    // Both ends are included. Integer, Seconds and Address rows need this call: without it the
    // bounds stay 0 and 0, and Check would accept nothing but 0. For an Address only hi counts.
    Row& range(double lo, double hi) { return k.min = lo, k.max = hi, *this; }
    // Check compares the exact spelling, and its refusal lists the choices in the order given
    // here. A Choice row without this call would refuse every text.
    Row& choices(std::vector<std::string> c) { return k.choices = std::move(c), *this; }
    // Off unless a row asks for it, as trace, json and log-file do not. A new key that the workers
    // need must call this.
    Row& worker() { return k.worker = true, *this; }
    // The one setter that clears a flag: inFile starts out true, so a new key may stand in a
    // settings file unless its row says otherwise.
    Row& notInFile() { return k.inFile = false, *this; }
    // Only a mark: Check does not look at it and lets an empty String pass, so whoever takes the
    // value has to test this flag as well.
    Row& named() { return k.named = true, *this; }
};

// Reads the command lists above, which are set up during static initialization. Keys() must
// therefore not be called first from another file's static initializer, which could run before
// they exist.
std::vector<Key> build() {
    // One letter for each Type, so that the rows stay narrow; being local, the letters do not
    // reach the rest of the namespace.
    const Type S = Type::String, I = Type::Integer, A = Type::Address, T = Type::Seconds, B = Type::Boolean,
               L = Type::Strings, C = Type::Choice;
    // The rows' order becomes the table's order. Names must be unique, because FindKey returns the
    // first match and a second row of the same name would never be found. A key may share its name
    // with a command, as reset, mac, station and pool do: a row's first argument names the key,
    // its fourth lists commands.
    std::vector<Row> rows = {
        Row("config", S, "FILE", kAll, "read the settings from FILE (else ./vesk.toml, else the user's settings file)")
            .worker()
            .notInFile(),
        Row("port", L, "PORT", {"", "download", "verify", "mac", "erase", "reset", "term", "station", "history", "report"},
            "port number (1-256) through the port table, device path, sim[:options], rfc2217://host:port, or "
            "auto (the one port whose board answers); a list (1,3,sim) or a range (1-8) for several boards (env "
            "VESK_PORT, default 1); with history, the port to show")
            .shortName("-p")
            .env("VESK_PORT")
            .byDefault("1"),
        Row("baud", I, "BAUD", kLine, "baud rate (env VESK_BAUD, default 115200)")
            .shortName("-b")
            .env("VESK_BAUD")
            .byDefault("115200")
            .range(50, 4000000)
            .worker(),
        Row("trace", S, "FILE", kLine, "write a timestamped transcript of the line to FILE")
            .named(),
        Row("reset-line", C, "LINE", kLine, "the line the board's reset is wired to: dtr (the default) or rts")
            .byDefault("dtr")
            .choices({"dtr", "rts"})
            .worker(),
        Row("reset-invert", B, "", kLine, "the line cleared holds the board in reset (an inverting transistor)")
            .worker(),
        Row("reset", C, "HOW", kLine,
            "how the board is reset: pulse (the line, the default), manual (you press the board's button when "
            "asked) or none (its loader answers a CR as it is)")
            .byDefault("pulse")
            .choices({"pulse", "manual", "none"})
            .worker(),
        Row("reset-wait", T, "SECONDS", kLine, "with --reset manual: wait this many seconds for the banner (default 30)")
            .byDefault("30")
            .range(0, 3600)
            .worker(),
        Row("reply-wait", T, "SECONDS", kLine,
            "wait up to SECONDS for each reply of the loader where its poll budget runs out first (about 0.33 s "
            "a reply, after an erase's 1 s pause; 0.02 s shared by a CRC check's three waits): a slow loader's "
            "banner, a long erase (default 0: the budgets alone)")
            .byDefault("0")
            .range(0, 600)
            .worker(),
        // The terminal is a person's session: it has no events to write.
        Row("json", B, "", kEvents, "JSON lines on standard output (see docs/json-events.md)"),
        Row("quiet", B, "", kPrinting, "show only errors and the result").shortName("-q"),
        Row("log-file", S, "FILE", {"download", "verify", "mac", "erase", "station", "term"},
            "keep the message log in FILE (term: what the target sends, as it comes)")
            .named(),
        Row("verbose", B, "", {"", "download", "verify", "mac", "erase", "reset", "station"},
            "show what each step sends and what comes back (short of a whole --trace)")
            .shortName("-v")
            .worker(),
        Row("no-run", B, "", {"download"},
            "leave the board in its loader after the last bank instead of starting the new program")
            .worker(),
        Row("skip-unchanged", B, "", {"download", "mac"},
            "look at each bank first (its CRC) and leave one that already holds what writing it would leave; "
            "a bank whose look gets no answer is written; the board restarts as ever")
            .worker(),
        Row("check", S, "MAC", {"mac"},
            "only check whether the board holds this address (bank 45's CRC): exit 0 when it does, 1 when not; "
            "nothing is written")
            .notInFile(),
        Row("log-dir", S, "DIR", kJobs,
            "keep each board's message log in a file of its own in DIR, named by the time, the port and the MAC "
            "address")
            .worker()
            .named(),
        Row("unit-reports", S, "DIR", {"download", "verify", "mac", "station", "history"},
            "write each board's unit report into DIR when its record completes, for the plant's test-data system "
            "(whole files only; docs/integration.md); history: write the reports of the records it finds")
            .worker()
            .named(),
        Row("unit-format", C, "FORMAT", {"download", "verify", "mac", "station", "history"},
            "the unit reports' format: wsjf (JSON for test-data systems), junit (JUnit XML for CI systems) or both")
            .byDefault("wsjf")
            .choices({"wsjf", "junit", "both"})
            .worker(),
        Row("unit-process-code", I, "N", {"download", "verify", "mac", "station", "history"},
            "the unit reports' process code: the test-data system's own code for this step")
            .byDefault("10")
            .range(0, 2147483647)
            .worker(),
        Row("unit-process-name", S, "NAME", {"download", "verify", "mac", "station", "history"},
            "the unit reports' process name: the test-data system's own name for this step (up to 100 characters)")
            .byDefault("Programming")
            .worker(),
        Row("unit-revision", S, "REV", {"download", "verify", "mac", "station", "history"},
            "the unit reports' revision of a board that ran no job (a job's board has its job's revision; default "
            "the start of its image's SHA-256)")
            .worker(),
        Row("unit-time-zone", S, "ZONE", {"download", "verify", "mac", "station", "history"},
            "the station's time zone for the unit reports' local start, the same whichever machine writes them: an "
            "offset (+01:00) or a rule with summer time (CET-1CEST,M3.5.0,M10.5.0/3); default this machine's")
            .worker(),
        Row("ask", S, "CMD", {"download", "mac", "station"},
            "ask the plant's MES before each board: CMD runs (without a shell) with the board's serial number, job "
            "and station in its environment (VESK_SERIAL, VESK_JOB, VESK_STATION, ...); exit status 0 programs the "
            "board, anything else refuses it with CMD's first line of output")
            .worker()
            .named(),
        Row("tell", S, "CMD", {"download", "verify", "mac", "station"},
            "tell the plant's MES how each board went once its record completes: CMD runs as for --ask, with "
            "VESK_RESULT, VESK_FAILED_STEP, VESK_MAC, VESK_UNIT_REPORT and more besides")
            .worker()
            .named(),
        Row("mes-timeout", T, "SECONDS", {"download", "verify", "mac", "station"},
            "how long --ask and --tell may take; a check that takes longer refuses the board (default 10)")
            .byDefault("10")
            .range(0, 3600)
            .worker(),
        Row("mac-series", S, "FILE", {"download", "station"},
            "first write the next MAC address of this series file (then the image)")
            .worker()
            .named(),
        Row("series", S, "FILE", {"mac"}, "take the next address of this series file (lines \"next ADDR\" and "
                                          "\"last ADDR\")")
            .worker()
            .named(),
        Row("mac-pool", S, "NAME", kAddress, "take the MAC address from this pool of the record database (vesk-cli pool)")
            .worker()
            .named(),
        Row("allow-any-mac", B, "", {"download", "mac", "station", "pool"},
            "also write broadcast, multicast and all-zero addresses")
            .worker(),
        // A worker takes the record database from its environment, never from
        // its arguments, where a password would show in the process list.
        Row("db", S, "WHERE", kDatabase,
            "the record database: a SQLite file, postgresql://user@host/db (or libpq's host=... dbname=...), or "
            "none (env VESK_DB, default records.db in the user's data folder)")
            .env("VESK_DB")
            .byDefault("records.db in the user's data folder"),
        Row("serial", S, "SERIAL", {"download", "mac", "verify", "history"},
            "the board's own serial number (its label or barcode), kept in its record; with history, that board's "
            "records")
            .notInFile(),
        Row("station", S, "NAME", kRecording,
            "this station's name in the records (env VESK_STATION, default the machine's name); with history, the "
            "station to show")
            .env("VESK_STATION")
            .byDefault("the machine's name")
            .worker(),
        Row("next", C, "HOW", {"station"},
            "station: how the next board is noticed: auto (a reset about once a second until a banner answers) or "
            "key (Enter, or a barcode scanner's code and Enter)")
            .byDefault("auto")
            .choices({"auto", "key"})
            .worker(),
        Row("reprogram", B, "", {"station"},
            "station: program a board whose serial passed before (else it is refused, naming when)")
            .worker(),
        Row("finish-boards", B, "", {"station"},
            "station: the first Ctrl-C (or the window's Stop) lets every board in progress finish and then stops; "
            "a second stops a board at its next step")
            .worker(),
        Row("target", I, "N", {"station"},
            "station: the shift's target, boards that pass; the window's station view counts against it (default "
            "0: none)")
            .byDefault("0")
            .range(0, 1000000000),
        Row("engineer-password", S, "HASH", {"station"},
            "station: what unlocks the window's station view when an operator locked it: the stored hash that "
            "vesk-cli config password prints (never the password itself)"),
        Row("start-locked", B, "", {"station"},
            "station: the window's station view opens locked, as after its Lock button (the engineer-password "
            "unlocks it): closing and opening the window again does not take the lock off"),
        Row("reuse-mac", B, "", {"mac", "download"},
            "write a typed MAC address that the records give to another board already")
            .notInFile(),
        Row("boards", I, "N", {"station"}, "station: stop after this many boards on each port (default: until Ctrl-C)")
            .byDefault("0")
            .range(0, 1000000)
            .worker(),
        Row("mac", S, "MAC", {"history"}, "history: only the records of this MAC address (02:00:5E:10:00:07)").notInFile(),
        Row("result", C, "RESULT", {"history"},
            "history: only records with this result (ok, failed, interrupted, differs, running)")
            .choices({"ok", "failed", "interrupted", "differs", "running"})
            .notInFile(),
        Row("job", S, "NAME", {"station", "history", "report"},
            "station: run the job released under NAME (its image and settings from the record database); "
            "history, report: only the boards of this job")
            .worker()
            .named()
            .notInFile(),
        Row("part", S, "PART", {"history", "report"}, "history, report: only the boards of this part number")
            .notInFile(),
        Row("since", S, "TIME", {"history", "report", "records"},
            "history, report, records verify: from this time on, local time (today, yesterday, 8h, 7d, 2026-12-15, 2026-12-15 08:00; "
            "a Z at the end for UTC); report: default today")
            .notInFile(),
        Row("until", S, "TIME", {"history", "report", "records"},
            "history, report, records verify: before this time, in the same forms (default now)")
            .notInFile(),
        Row("head", S, "SEQ:HASH", {"records"},
            "records verify: the trail's head as noted before (vesk-cli records head): says whether the trail still "
            "holds that entry unchanged, so that a rewrite of the whole trail shows")
            .notInFile(),
        Row("image", S, "NAME", {"report"}, "report: only the boards of this image (its file name or SHA-256)")
            .notInFile(),
        Row("pool", S, "NAME", {"report"}, "report: only the boards whose address came from this pool").notInFile(),
        Row("html", S, "FILE", {"report"},
            "report: also write it as one self-contained HTML page with plots to FILE (opens offline in any browser)")
            .notInFile(),
        Row("pool-low", I, "N", {"report", "station"},
            "a pool with this many free addresses or fewer is running low: the report and a station taking "
            "addresses from it say so (default 20)")
            .byDefault("20")
            .range(0, 1000000000),
        Row("table", C, "TABLE", {"report"}, "report --csv: only this table")
            .choices({"summary", "steps", "stations", "ports", "times", "images", "jobs", "pools", "hours", "days", "shifts",
                      "open", "against"})
            .notInFile(),
        Row("against", B, "", {"report"},
            "report: beside the period before it of the same length, with the change of each headline figure")
            .notInFile(),
        Row("shifts", L, "SHIFT", {"report"},
            "report: the figures of each shift, its local times of day (06:00-14:00, or named: early=06:00-14:00; one "
            "that ends before it starts runs over midnight); in the settings file a list: shifts = [\"06:00-14:00\", "
            "\"14:00-22:00\", \"22:00-06:00\"]"),
        Row("limit", I, "N", {"history"}, "history: the latest this many records (default 1000)")
            .byDefault("1000")
            .range(1, 100000000)
            .notInFile(),
        Row("all", B, "", {"history"}, "history: every record").notInFile(),
        Row("csv", B, "", {"history", "report"}, "history, report: as CSV (report: each table after a # NAME line)").notInFile(),
        Row("scans", B, "", {"history"}, "history: the scanned codes that programmed no board (refused or lost), not the boards").notInFile(),
        Row("lock-wait", T, "SECONDS", kAddress,
            "with a series file that another run holds: wait at most this many seconds for it (default 30)")
            .byDefault("30")
            .range(0, 86400)
            .worker(),
        Row("retries", I, "N", kAddress,
            "try a bank that failed again from its initial reset, up to N more times (default 0)")
            .byDefault("0")
            .range(0, 100)
            .worker(),
        Row("retries-on-crc", B, "", kAddress, "with --retries: also when the bank's CRC differs after a whole stream")
            .worker(),
        Row("stall-timeout", T, "SECONDS", kJobs,
            "with several ports: a worker silent this many seconds is hung and stopped (default 25)")
            .byDefault("25")
            .range(1, 86400),
        Row("base", A, "ADDR", kImages,
            "HEX, S-record and ELF images: the address the image is linked at, taken off every address (0x08000000, "
            "default 0)")
            .byDefault("0")
            .range(0, 0xFFFFFFFF)
            .worker(),
        Row("fill", A, "BYTE", kImages, "HEX, S-record and ELF images: the byte that fills gaps (default 0xFF, erased flash)")
            .byDefault("0xFF")
            .range(0, 0xFF)
            .worker(),
        Row("out", S, "FILE", {"image"}, "write the raw image, as the tool would send it, to FILE.bin"),
        Row("image-only", B, "", {"verify"},
            "check only the image's own bytes of each bank, not the erased rest of the bank")
            .worker(),
        Row("where", B, "", {"verify"},
            "for a bank that differs, find its first differing byte (about 16 more CRC questions a bank) and say "
            "its offset, its address and the record it came from")
            .worker(),
        Row("reset-first", B, "", {"term"}, "pulse the reset (and show the banner) before the session"),
        Row("hold-reset", B, "", {"term"}, "keep the board held in reset (the terminal releases it at start)"),
        Row("filter", B, "", {"term"},
            "show the target's control characters (escape sequences included) as \\xHH instead of passing them to "
            "this terminal"),
        Row("idle", T, "SECONDS", {"term"},
            "with input from a pipe: after its end, wait until the target has been quiet this many seconds (default "
            "0.5)")
            .byDefault("0.5")
            .range(0, 3600),
        Row("timestamp", B, "", {"download", "verify", "mac", "erase", "term"},
            "put the time of day (local) before each line: term, each line the target sends, on the screen and "
            "in the log file; a job, each line of its log file"),
        Row("log-append", B, "", {"download", "verify", "mac", "erase", "term"},
            "add to the log file (--log-file) instead of replacing it"),
        Row("echo", B, "", {"term"}, "show what you type (local echo, for a target that echoes nothing)"),
        Row("hex", B, "", {"term"}, "show what the target sends as a hex view (16 bytes a line, then as text)"),
        Row("send", S, "FILE", {"term"},
            "send FILE's text as if typed (a character each 10 ms, each line end as Enter), then go on as ever")
            .named(),
        Row("line-edit", B, "", {"term"},
            "edit a line here before it goes (Backspace, Ctrl-U, Up and Down for earlier lines); Enter sends it "
            "with CR"),
        Row("databits", I, "BITS", {"term"}, "data bits of each character: 5, 6, 7 or 8 (default 8; the loader's jobs: 8)")
            .byDefault("8")
            .range(5, 8),
        Row("parity", C, "PARITY", {"term"}, "parity: none (the default), odd or even")
            .byDefault("none")
            .choices({"none", "odd", "even"}),
        Row("stopbits", I, "BITS", {"term"}, "stop bits: 1 (the default) or 2").byDefault("1").range(1, 2),
        Row("flow", C, "FLOW", {"term"},
            "flow control: none (the default), rtscts (hardware handshaking) or xonxoff (Ctrl-Q/Ctrl-S from the "
            "target hold and resume what is sent)")
            .byDefault("none")
            .choices({"none", "rtscts", "xonxoff"}),
        Row("imap", S, "MAP", {"term"},
            "what to make of line ends the target sends: crlf (CR becomes CR LF), lfcrlf (LF becomes CR LF), igncr "
            "(CR dropped), ignlf (LF dropped); a comma list"),
        Row("omap", S, "MAP", {"term"},
            "what to make of line ends you send: crlf (CR goes as CR LF), lfcr (LF goes as CR), igncr (CR not "
            "sent); a comma list"),
        Row("probe", B, "", {"ports"}, "reset each port in turn and report which answer with the loader's banner"),
        Row("listen", S, "ADDR:PORT", {"station", "sim"},
            "station: serve a live status page at /, metrics for Prometheus at /metrics and the same as JSON at "
            "/status.json on ADDR:PORT, read-only (off unless given); sim: its RFC 2217 port (default "
            "127.0.0.1:2217, the command line only); HOST:PORT, [IPv6]:PORT, or PORT on loopback"),
        Row("baud-model", I, "BAUD", {"sim"}, "line speed of the model, bytes at baud/10").range(50, 4000000),
        Row("latency", I, "MS", {"sim"}, "reply latency in milliseconds").range(0, 60000),
        Row("fault", L, "FAULT", {"sim"},
            "nobanner, stray, drop=K, corrupt=K, bank=HEX, wrongcrc, badecho, noask, erase=S, slowbanner=S, boardbaud=N, "
            "silent=N, vanish=N, "
            "back=S, vanishload=K (repeatable)"),
        Row("dump", S, "DIR", {"sim"}, "write the banks (and the last session's bytes) into this folder on exit"),
        Row("idle-timeout", I, "SECONDS", {"sim"}, "drop a client that sends nothing for this many seconds (default 60)")
            .byDefault("60")
            .range(1, 86400),
    };
    // The setters return a Row&, so the table above was filled with copies of the temporaries.
    // From here on only the Keys are kept, without their builders.
    std::vector<Key> keys;
    // Moving out of r.k is fine because rows ends with this function. The loop needs auto&, not
    // const auto&, or the move would silently become a copy.
    for (auto& r : rows) keys.push_back(std::move(r.k));
    return keys;
}

}  // namespace

// The static is built on the first call, once even if several threads arrive together, and is
// never changed afterwards. References and pointers into it therefore hold for the rest of the
// run.
const std::vector<Key>& Keys() {
    static const std::vector<Key> keys = build();
    return keys;
}

// Compares the whole long name, case included and without dashes: "port" is found, "--port" and
// "-p" are not. An unknown name gives null. The pointer leads into the table of Keys(), so the
// caller must not delete it.
const Key* FindKey(const std::string& name) {
    for (const Key& k : Keys())
        if (name == k.name) return &k;
    return nullptr;
}

// Stricter than strtoull, which would skip leading spaces, take a sign (and turn "-1" into the
// largest value) and stop quietly at trailing junk. So the characters are tested before it runs.
// "0x1F" gives 31; *out is written on success only.
bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long* out) {
    // Asks for more than two characters, so a bare "0x" is not taken as hexadecimal; it is then
    // tested as decimal, where the x refuses it.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    // Sixteen digits, leading zeros counted, are at most 64 bits in hexadecimal. The same limit
    // ends decimal at 9999999999999999.
    if (digits.empty() || digits.size() > 16 || digits.find_first_not_of(allowed) != std::string::npos) return false;
    // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would otherwise refuse a good number.
    errno = 0;
    // The base is given outright: with base 0 "010" would be read as octal 8, while here it is 10.
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || v > max) return false;
    *out = v;
    return true;
}

// Tests the form before the size, so that the message can tell a text that is no number from a
// number outside the range. For "--baud" with 50 to 4000000, "fast" is told that it takes a whole
// number, and "49" gives "--baud 49 is out of range (50 to 4000000)". *out is written on success
// only, *why on failure only.
bool ParseNumber(const std::string& text, long min, long max, const std::string& what, long* out, std::string* why) {
    const std::string range = " (" + std::to_string(min) + " to " + std::to_string(max) + ")";
    // The place of the first character that is no digit, or npos. The search starts behind one
    // leading minus, so "--5" is caught at its second dash.
    size_t digits = text.find_first_not_of("0123456789", text.size() > 0 && text[0] == '-' ? 1 : 0);
    // An empty text and a lone "-" hold no wrong character to find, so each needs a test of its
    // own. Where min is 0 or more, a minus is an error of form: even "-0" is refused as not a
    // whole number.
    const bool wellFormed = !text.empty() && text != "-" && digits == std::string::npos && (text[0] != '-' || min < 0);
    if (!wellFormed) {
        *why = what + " takes a whole number" + range + ", not \"" + text + "\"";
        return false;
    }
    errno = 0;
    // Read as long long because long has only 32 bits on Windows: there 3000000000 still arrives
    // whole and is compared with max as it is.
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    // A text too big even for long long comes back clamped to its limit, which could equal max;
    // errno tells the two apart. Once past this test v lies between two longs, so the cast below
    // loses nothing.
    if (errno == ERANGE || v < min || v > max) {
        *why = what + " " + text + " is out of range" + range;
        return false;
    }
    *out = static_cast<long>(v);
    return true;
}

// Takes either notation and states the limit in the one that was typed: with a max of 255, "0x100"
// is told "at most 0xFF" and "256" is told "at most 255". There is no lower limit to pass, as 0 is
// always accepted.
bool ParseAddress(const std::string& text, unsigned long long max, const std::string& what, unsigned long long* out,
                  std::string* why) {
    // The same test as in ParseUnsigned. Keep the two alike, or the message could show the limit
    // in the other notation.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char maxText[32];
    // The longest results are 20 decimal digits, or 0x and 16 hexadecimal ones, so 32 bytes leave
    // room for the closing null.
    std::snprintf(maxText, sizeof maxText, hex ? "0x%llX" : "%llu", max);
    unsigned long long any = 0;
    // A first pass with the widest limit, where only the form or the number of digits can fail.
    // Its value is thrown away.
    if (!ParseUnsigned(text, ~0ULL, &any)) {
        *why = what + " takes a number, in hexadecimal (0x...) or decimal, not \"" + text + "\"";
        return false;
    }
    // The form is known to be good by now, so a refusal here means that the value is above max.
    // This is the pass that fills *out.
    if (!ParseUnsigned(text, max, out)) {
        *why = what + " " + text + " is out of range (at most " + maxText + ")";
        return false;
    }
    return true;
}

// The minus is not among the allowed characters, so a negative number is refused whatever min is.
// So are exponents, "inf" and "nan", all of which strtod would take. "5." and ".5" pass, as 5 and
// 0.5.
bool ParseSeconds(const std::string& text, double min, double max, const std::string& what, double* out,
                  std::string* why) {
    // find and rfind agree when there is one point or none (both npos); for "1.2.3" they give 1
    // and 3. A lone "." passes the other tests and has to be named.
    const bool wellFormed = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                            text.find('.') == text.rfind('.') && text != ".";
    // The -1 is only a filler, since the test below looks at the form first. Digits beyond a
    // double's range come back as infinity, which is above max, so errno is not needed.
    const double v = wellFormed ? std::strtod(text.c_str(), nullptr) : -1;
    // Form and range share one message, which shows the bounds cut to whole numbers. Keep the
    // bounds in the table whole, as they are now, so that it states them exactly.
    if (!wellFormed || v > max || v < min) {
        *why = what + " takes a number of seconds (" + std::to_string(static_cast<long>(min)) + " to " +
               std::to_string(static_cast<long>(max)) + "), not \"" + text + "\"";
        return false;
    }
    *out = v;
    return true;
}

// Only says whether the text is acceptable: the key and the text stay as they are, and *why is
// written on a refusal only. The key's commands, inFile and named are not looked at here.
bool Check(const Key& key, const std::string& text, const std::string& what, std::string* why) {
    // The parsers need somewhere to write; these three are dropped on return.
    long n = 0;
    double s = 0;
    unsigned long long a = 0;
    switch (key.type) {
        case Type::Integer:
            // The bounds are kept as double, which holds whole numbers of this size exactly. The
            // table's largest, 2147483647, is also the most that a 32-bit long can hold, so a
            // larger bound would not survive this cast on Windows.
            return ParseNumber(text, static_cast<long>(key.min), static_cast<long>(key.max), what, &n, why);
        case Type::Seconds: return ParseSeconds(text, key.min, key.max, what, &s, why);
        // key.min is not passed on, so a lower bound in an Address row would have no effect.
        case Type::Address: return ParseAddress(text, static_cast<unsigned long long>(key.max), what, &a, why);
        // The braces are needed: list and best are initialized in here, and C++ does not let a
        // jump to a later case pass over that.
        case Type::Choice: {
            for (const auto& c : key.choices)
                if (text == c) return true;
            std::string list;
            // Joins the choices as a sentence would: pulse, manual and none become "pulse, manual
            // or none", and two give "dtr or rts". Testing i == 0 first keeps a single choice free
            // of a leading " or ".
            for (size_t i = 0; i < key.choices.size(); ++i)
                list += (i == 0 ? "" : i + 1 == key.choices.size() ? " or " : ", ") + key.choices[i];
            // An empty answer is taken as having nothing to suggest, and the message then ends
            // after the quoted text.
            const std::string best = Closest(text, key.choices);
            *why = what + " takes " + list + ", not \"" + text + "\"" + (best.empty() ? "" : " (did you mean " + best + "?)");
            return false;
        }
        case Type::String:
        case Type::Strings:
            // A board's serial has a rule of its own (length, printable
            // text), which says more than the one below.
            if (key.name == "serial") {
                // Chosen by the key's name, so renaming the serial row means changing the test
                // above too. This branch returns either way and never reaches the loop below;
                // SerialRefusal tests for control characters itself.
                const std::string refusal = SerialRefusal(text);
                if (!refusal.empty()) *why = what + ": " + refusal;
                return refusal.empty();
            }
            // No setting (a name, a path, a port) holds a control character:
            // one that does would act on the terminal that shows it, and in
            // a file it is a Windows path's backslash read as an escape.
            for (unsigned char c : text)
                if (c < 0x20 || c == 0x7F) {
                    char h[8];
                    // Shown as an escape such as \x09 for a tab, so that the message does not
                    // itself send the character to the terminal.
                    std::snprintf(h, sizeof h, "\\x%02X", c);
                    *why = what + " holds a control character (" + h + "): a setting is one line of printable text";
                    return false;
                }
            // Bytes from 0x80 up come this far because the loop reads them as unsigned, so paths
            // and names in UTF-8 pass. A Strings value is not split: "1,3,sim" is tested as one
            // text, and its parts are not looked at.
            return true;
        // The text is not looked at, so any wording passes here.
        case Type::Boolean: return true;
    }
    // Each Type has a case that returns, so none of them gets here. A Type added without a case
    // would, and would have every text accepted.
    return true;
}

// For text that Check has accepted. Other text is read as far as its digits go, and gives 0 when
// there are none, with no sign of an error. Base 10 matches ParseNumber, so "010" is 10 in both.
long IntegerOf(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }
double SecondsOf(const std::string& text) { return std::strtod(text.c_str(), nullptr); }
// Goes through ParseUnsigned so that a text means the same here as when it was checked, prefix
// included. Text that it refuses leaves v at 0, which cannot be told from a real 0.
unsigned long long AddressOf(const std::string& text) {
    unsigned long long v = 0;
    ParseUnsigned(text, ~0ULL, &v);
    return v;
}

}  // namespace config
