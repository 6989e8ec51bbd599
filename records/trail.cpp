// The trail: every completed board record, every release and retirement of
// a job and every pool made is an entry that holds the SHA-256 of its row
// as it was written, chained with the entry before it. A row changed after
// the fact no longer matches its entry; an entry changed, removed or put in
// between breaks the chain from there on. The head (the last entry) is kept
// in a row of its own, which every writer locks: entries are numbered
// without gaps, one chain for every station of a database.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "platform/digest/sha256.h"
#include "records/columns.h"
#include "records/store.h"

namespace records {
namespace {

// What a kind of entry covers: its table, its key as the trail names it,
// and the columns its digest is taken over (every column of the row).
struct Covered {
    const char* kind;
    const char* table;
    const char* subject;  // SQL that gives the entry's subject from the row
    const char* where;    // the row of one subject
    const char* columns;
};

const Covered kBoards = {"board", "boards", "CAST(id AS TEXT) AS trail_subject", "id = ?",
                         "id, started, ended, station, port, device, usb_serial, command, image_name, image_format,"
                         " image_size, image_sha256, bank_crcs, mac, pool, result, failed_step, failure_sent,"
                         " failure_received, failure_expected, failure_hint, duration_ms, tool_version, serial, owner,"
                         " job, job_revision, part, step_ms, login"};
const Covered kJobs = {"job", "jobs", "name || '@' || revision AS trail_subject", "name || '@' || revision = ?",
                       "name, revision, part, image_name, image_sha256, image_data, content, released, released_by,"
                       " released_on, retired, retired_by"};
const Covered kPools = {"pool", "pools", "name AS trail_subject", "name = ?", "name, first_mac, last_mac, allow_any"};
// What came before the trail (the head's own row, one of it): the last
// record from before it, and the pools an upgrade found.
const Covered kHead = {"head", "trail_head", "'head' AS trail_subject", "one = 1", "before_trail, before_pools"};

const Covered* coveredOf(const std::string& kind) {
    for (const Covered* c : {&kBoards, &kJobs, &kPools, &kHead})
        if (kind == c->kind) return c;
    return nullptr;
}

std::vector<std::string> namesOf(const char* columns) {
    std::vector<std::string> names;
    std::string s(columns);
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find(',', at);
        if (end == std::string::npos) end = s.size();
        std::string name = s.substr(at, end - at);
        name.erase(0, name.find_first_not_of(' '));
        names.push_back(name);
        at = end + 1;
    }
    return names;
}

using Digest = std::array<unsigned char, 32>;

// The SHA-256 of a row: its kind, then each column that holds a value as
// name=length:value. A column that is empty (NULL) adds nothing, so that a
// column added by a later schema leaves the rows before it as they were.
// `content` is the caller's, reused from row to row.
Digest digestOf(const char* kind, const std::vector<std::string>& names, const Row& row, size_t from,
                std::string* content) {
    content->assign(kind);
    *content += '\n';
    for (size_t i = 0; i < names.size(); ++i) {
        const Value& v = row[from + i];
        if (v.null) continue;
        *content += names[i];
        *content += '=';
        *content += std::to_string(v.text.size());
        *content += ':';
        *content += v.text;
        *content += '\n';
    }
    Digest d;
    platform::Sha256(content->data(), content->size(), d.data());
    return d;
}

std::string hexOf(const Digest& d) { return platform::Hex(d.data(), d.size()); }

std::string chainOf(const std::string& before, long long seq, const std::string& at, const std::string& kind,
                    const std::string& subject, const std::string& digest) {
    return platform::Sha256(before + "\n" + std::to_string(seq) + "\n" + at + "\n" + kind + "\n" + subject + "\n" +
                            digest);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool digestBytes(const std::string& hex, Digest* out) {
    if (hex.size() != 64) return false;
    for (size_t i = 0; i < 32; ++i) {
        const int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        (*out)[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

}  // namespace

const char* TrailColumns(const char* kind) {
    const Covered* c = coveredOf(kind);
    return c ? c->columns : "";
}

bool AppendTrail(Database& db, const std::string& kind, const std::string& subject, std::string* why,
                 const std::string& when) {
    const Covered* c = coveredOf(kind);
    std::vector<Row> rows;
    const Value key = kind == "board" ? Value::of(std::atoll(subject.c_str())) : RequiredText(subject);
    std::vector<Value> params;
    if (c != &kHead) params.push_back(key);
    if (!db.exec(std::string("SELECT ") + c->columns + " FROM " + c->table + " WHERE " + c->where, params, &rows, why))
        return false;
    if (rows.empty()) {
        *why = db.name() + ": the " + kind + " " + subject + " just written is not there";
        return false;
    }
    std::string content;
    const std::string digest = hexOf(digestOf(c->kind, namesOf(c->columns), rows[0], 0, &content));
    rows.clear();
    if (!db.exec("SELECT seq, chain FROM trail_head WHERE one = 1" + ForUpdate(db), {}, &rows, why)) return false;
    if (rows.empty()) {
        *why = db.name() + ": the trail has no head (trail_head is empty)";
        return false;
    }
    const long long seq = rows[0][0].asInt() + 1;
    const std::string at = when.empty() ? Store::Now() : when;
    const std::string chain = chainOf(rows[0][1].text, seq, at, kind, subject, digest);
    if (!db.exec("INSERT INTO trail (seq, at, kind, subject, digest, chain) VALUES (?, ?, ?, ?, ?, ?)",
                 {Value::of(seq), Value::of(at), Value::of(kind), RequiredText(subject), Value::of(digest),
                  Value::of(chain)},
                 nullptr, why)) {
        // The entry's number is taken already: the head no longer names the
        // trail's last entry, which only a change outside the tool does.
        std::string ignored;
        rows.clear();
        if (!db.unavailable() && db.exec("SELECT MAX(seq) FROM trail", {}, &rows, &ignored) && !rows.empty() &&
            !rows[0][0].null && rows[0][0].asInt() >= seq)
            *why = db.name() + ": the trail's head (entry " + std::to_string(seq - 1) + ") is behind its last entry (" +
                   std::to_string(rows[0][0].asInt()) + "): trail_head was changed outside the tool (vesk-cli records"
                   " verify); " + *why;
        return false;
    }
    return db.exec("UPDATE trail_head SET seq = ?, chain = ? WHERE one = 1", {Value::of(seq), Value::of(chain)},
                   nullptr, why);
}

Result Store::trailHead(long long* seq, std::string* chain) {
    std::string why;
    std::vector<Row> rows;
    if (!db_->exec("SELECT seq, chain FROM trail_head WHERE one = 1", {}, &rows, &why)) return failed(why);
    if (rows.empty()) return Result::Refused(db_->name() + ": the trail has no head (trail_head is empty): it was removed");
    *seq = rows[0][0].asInt();
    *chain = rows[0][1].text;
    return Result::Ok();
}

Result Store::holdsEntry(long long seq, const std::string& chain, std::string* differs) {
    std::string why;
    std::vector<Row> rows;
    differs->clear();
    if (!db_->exec("SELECT chain FROM trail WHERE seq = ?", {Value::of(seq)}, &rows, &why)) return failed(why);
    if (rows.empty())
        *differs = "the trail no longer holds entry " + std::to_string(seq) + ", the head noted: it was removed";
    else if (rows[0][0].text != chain)
        *differs = "entry " + std::to_string(seq) + " of the trail is not the head noted (its chain is " + rows[0][0].text +
                   "): the trail up to it was rewritten";
    return Result::Ok();
}

Result Store::jobAsTrailed(const std::string& name, const std::string& revision, std::string* changed) {
    changed->clear();
    std::string why;
    const std::string subject = name + "@" + revision;
    std::vector<Row> rows;
    if (!db_->exec("SELECT digest, seq FROM trail WHERE kind = 'job' AND subject = ? ORDER BY seq DESC LIMIT 1",
                   {RequiredText(subject)}, &rows, &why))
        return failed(why);
    if (rows.empty()) {
        *changed = "the trail holds no entry for it: it was put in outside the tool";
        return Result::Ok();
    }
    const std::string entry = rows[0][0].text, seq = rows[0][1].text;
    rows.clear();
    if (!db_->exec(std::string("SELECT ") + kJobs.columns + " FROM jobs WHERE " + kJobs.where, {RequiredText(subject)},
                   &rows, &why))
        return failed(why);
    if (rows.empty()) {
        *changed = "it is no longer in the database";
        return Result::Ok();
    }
    std::string content;
    if (hexOf(digestOf(kJobs.kind, namesOf(kJobs.columns), rows[0], 0, &content)) != entry)
        *changed = "its row is not the one the trail took (entry " + seq + ")";
    return Result::Ok();
}

Result Store::verifyTrail(const Query& period, TrailCheck* out, bool onlyChain) {
    *out = TrailCheck{};
    std::string why;
    Database& db = *db_;
    constexpr size_t kListed = 20;
    auto problem = [&](const std::string& text) {
        if (out->problems.size() < kListed) out->problems.push_back(text);
        else ++out->moreProblems;
    };
    std::vector<Row> rows;
    if (!db.exec("SELECT seq, chain, before_trail, before_pools FROM trail_head WHERE one = 1", {}, &rows, &why))
        return failed(why);
    if (rows.empty()) return Result::Refused(db.name() + ": the trail has no head (trail_head is empty): it was removed");
    out->headSeq = rows[0][0].asInt();
    out->headChain = rows[0][1].text;
    const long long beforeTrail = rows[0][2].asInt();
    std::set<std::string> poolsBefore;  // "pool NAME"
    {
        const std::string& names = rows[0][3].text;
        for (size_t at = 0; at < names.size();) {
            const size_t end = std::min(names.find('\n', at), names.size());
            poolsBefore.insert("pool " + names.substr(at, end - at));
            at = end + 1;
        }
    }
    // What came before the trail is as its entry took it (a head whose
    // before_trail was raised would hide records put in outside the tool).
    if (!onlyChain) {
        std::string content;
        const std::string now = hexOf(digestOf(kHead.kind, namesOf(kHead.columns), rows[0], 2, &content));
        std::vector<Row> noted;
        if (!db.exec("SELECT seq, digest FROM trail WHERE kind = 'head' ORDER BY seq DESC LIMIT 1", {}, &noted, &why))
            return failed(why);
        if (noted.empty() && (beforeTrail > 0 || !poolsBefore.empty()))
            problem("the trail's head says records up to " + std::to_string(beforeTrail) +
                    " came before the trail, which no entry of the trail holds: it was changed outside the tool");
        else if (!noted.empty() && noted[0][1].text != now)
            problem("what the trail's head says came before the trail (records up to " + std::to_string(beforeTrail) +
                    ") is not what entry " + noted[0][0].text + " took: it was changed outside the tool");
    }

    // The entries to walk: all of them; for a period, from its first entry
    // (by when entries were written) to the trail's end, so that a record
    // of the period that ended after it is met too. The chain goes on from
    // the entry before the first.
    long long from = 1, last = out->headSeq;  // last: the period's last entry
    std::string chain;
    const bool periodGiven = !period.since.empty() || !period.until.empty();
    if (periodGiven) {
        rows.clear();
        if (!db.exec("SELECT MIN(seq), MAX(seq) FROM trail WHERE at >= ? AND at < ?",
                     {Value::of(period.since), Value::of(period.until.empty() ? "~" : period.until)}, &rows, &why))
            return failed(why);
        if (rows.empty() || rows[0][0].null) from = out->headSeq + 1, last = 0;
        else from = rows[0][0].asInt(), last = rows[0][1].asInt();
        if (from > 1 && from <= out->headSeq) {
            rows.clear();
            if (!db.exec("SELECT chain FROM trail WHERE seq = ?", {Value::of(from - 1)}, &rows, &why)) return failed(why);
            if (rows.empty()) problem("entry " + std::to_string(from - 1) + " of the trail was removed");
            else chain = rows[0][0].text;
        }
    }
    // The latest digest of each row the walk met, to compare with the rows.
    struct Seen {
        Digest digest{};
        long long seq = 0;
    };
    std::unordered_map<long long, Seen> boards;
    std::unordered_map<std::string, Seen> others;  // "job name@rev", "pool name"
    long long expected = from;
    auto walk = [&](Row& r) {
        const long long seq = r[0].asInt();
        ++out->entries;
        if (seq != expected)
            problem(seq > expected ? "entries " + std::to_string(expected) + " to " + std::to_string(seq - 1) +
                                         " of the trail were removed"
                                   : "entry " + std::to_string(seq) + " of the trail is out of its order");
        const std::string& at = r[1].text;
        const std::string& kind = r[2].text;
        const std::string& subject = r[3].text;
        const std::string& digest = r[4].text;
        const std::string& stored = r[5].text;
        // Past the head: said once, after the walk.
        if (seq == expected && seq <= out->headSeq && chainOf(chain, seq, at, kind, subject, digest) != stored)
            problem("entry " + std::to_string(seq) + " of the trail (" + kind + " " + subject + ", at " + at +
                    ") does not follow from the entry before it: it was changed or put in between");
        chain = stored;  // the walk goes on from what it holds, to find what else was done
        expected = seq + 1;
        if (onlyChain) return;
        Seen seen;
        seen.seq = seq;
        if (!digestBytes(digest, &seen.digest) || !coveredOf(kind)) return;
        if (kind == "board") boards[std::atoll(subject.c_str())] = seen;
        else if (kind != kHead.kind) others[kind + " " + subject] = seen;
    };
    if (!db.each("SELECT seq, at, kind, subject, digest, chain FROM trail WHERE seq >= ? ORDER BY seq",
                 {Value::of(from)}, walk, &why))
        return failed(why);
    const long long head = out->headSeq;
    if (from <= head && expected <= head)
        problem("entries " + std::to_string(expected) + " to " + std::to_string(head) + " of the trail were removed");
    else if (expected - 1 > head)
        problem("entries " + std::to_string(head + 1) + " to " + std::to_string(expected - 1) +
                " lie past the trail's head (entry " + std::to_string(head) + "): they were put in outside the tool");
    else if (from <= head && chain != out->headChain)
        problem("the trail's last entry (" + std::to_string(head) + ") does not match its head: one of them was changed");

    if (onlyChain) return Result::Ok();

    // Each row against the entry that took it last.
    auto compare = [&](const Covered& c, const std::string& filter, const std::vector<Value>& params) -> Result {
        const std::vector<std::string> names = namesOf(c.columns);
        const bool isBoard = &c == &kBoards;
        std::string content;
        size_t resultAt = 0;
        while (resultAt < names.size() && names[resultAt] != "result") ++resultAt;
        auto each = [&](Row& r) {
            const std::string& subject = r[0].text;
            const Digest d = digestOf(c.kind, names, r, 1, &content);
            Seen* seen = nullptr;
            long long id = 0;
            if (isBoard) {
                ++out->records;
                id = std::atoll(subject.c_str());
                auto it = boards.find(id);
                if (it != boards.end()) seen = &it->second;
            } else {
                auto it = others.find(std::string(c.kind) + " " + subject);
                if (it != others.end()) seen = &it->second;
            }
            if (!seen) {
                if (isBoard && r[1 + resultAt].text == "running") ++out->running;
                else if (isBoard ? id <= beforeTrail : poolsBefore.count(std::string(c.kind) + " " + subject) > 0)
                    ++out->older;
                else
                    problem(std::string(isBoard ? "record " : std::string(c.kind) + " ") + subject +
                            " is not in the trail: it was put in outside the tool");
                return;
            }
            if (seen->digest != d)
                problem(std::string(isBoard ? "record " : std::string(c.kind) + " ") + subject +
                        " was changed after the trail took it (entry " + std::to_string(seen->seq) + ")");
            seen->seq = -1;  // met
        };
        const std::string sql = std::string("SELECT ") + c.subject + ", " + c.columns + " FROM " + c.table + filter;
        if (!db.each(sql, params, each, &why)) return failed(why);
        return Result::Ok();
    };
    std::string filter = " WHERE 1 = 1";
    std::vector<Value> params;
    if (!period.since.empty()) filter += " AND started >= ?", params.push_back(Value::of(period.since));
    if (!period.until.empty()) filter += " AND started < ?", params.push_back(Value::of(period.until));
    if (Result r = compare(kBoards, filter + " ORDER BY id", params); !r.ok()) return r;
    // Jobs and pools are few and written at any time: the whole trail
    // compares them (a period's walk holds only some of their entries).
    if (!periodGiven) {
        if (Result r = compare(kJobs, " ORDER BY name, revision", {}); !r.ok()) return r;
        if (Result r = compare(kPools, " ORDER BY name", {}); !r.ok()) return r;
    }
    // Entries whose row the comparison did not meet, by their place in the
    // trail: gone, or (for a period) moved out of it by its start time,
    // which the row itself holds; the trail's order and time are the
    // writer's, so the period's entries name every record written in it.
    std::vector<std::pair<long long, std::string>> gone;
    const std::vector<std::string> boardNames = namesOf(kBoards.columns);
    std::string content;
    for (const auto& [id, seen] : boards) {
        // A period's own entries: those after it belong to later records.
        if (seen.seq < 0 || seen.seq > last) continue;
        rows.clear();
        if (!db.exec(std::string("SELECT ") + kBoards.columns + " FROM boards WHERE id = ?", {Value::of(id)}, &rows, &why))
            return failed(why);
        if (rows.empty()) gone.emplace_back(seen.seq, "record " + std::to_string(id));
        else if (digestOf(kBoards.kind, boardNames, rows[0], 0, &content) != seen.digest)
            problem("record " + std::to_string(id) + " was changed after the trail took it (entry " +
                    std::to_string(seen.seq) + ")");
    }
    if (!periodGiven)
        for (const auto& [name, seen] : others)
            if (seen.seq >= 0) gone.emplace_back(seen.seq, name);
    std::sort(gone.begin(), gone.end());
    for (const auto& [seq, name] : gone)
        problem(name + " is in the trail (entry " + std::to_string(seq) + ") but no longer in the database: it was removed");
    return Result::Ok();
}

}  // namespace records
