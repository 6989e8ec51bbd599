// What `vesk-cli report` costs over a year of records: a generated history
// of realistic shape (three stations of four ports, two shifts a day for a
// year, one fixture wearing out, an image a season, a pool a station),
// 100 000 records in SQLite and on a PostgreSQL server of its own; the time
// to read and reckon the report, and to make its HTML page. With --html
// FILE it also writes the page of a week of the same history, beside the
// week before and by shift (the README's picture).
//
//   report_bench [RECORDS] [--html FILE] [--keep FILE] [--again FILE]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "records/period.h"
#include "records/columns.h"
#include "records/store.h"
#include "report/model.h"
#include "report/render.h"
#include "tests/pg_server.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const std::time_t kStart = 1767225600;  // 2026-01-01T00:00:00Z

// Writes `count` records into the store's database in large transactions.
bool generate(const std::string& where, int count, std::string* why) {
    std::unique_ptr<records::Store> store;
    if (const records::Result r = records::Store::Open(where, &store); !r.ok()) return *why = r.why, false;
    const records::Location l = records::Locate(where);
    auto db = l.kind == records::Location::Kind::Postgres ? records::OpenPostgres(l.target, why)
                                                          : records::OpenSqlite(l.target, why);
    if (!db) return false;
    for (int s = 0; s < 3; ++s) {
        char first[32], last[32];
        std::snprintf(first, sizeof first, "02:00:5E:%02X:00:00", 0x60 + s);
        std::snprintf(last, sizeof last, "02:00:5E:%02X:FF:FF", 0x60 + s);
        if (const records::Result r = store->addPool("line" + std::to_string(s + 1), first, last, false); !r.ok())
            return *why = r.why, false;
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    static const char* const steps[] = {"erase of bank 40", "CRC check of bank 40", "data transfer to bank 41",
                                        "MAC address check of bank 45", "initial reset of bank 40"};
    const int perShift = count / (365 * 2);
    if (!db->beginWrite(why)) return false;
    int written = 0;
    for (int day = 0; day < 365 && written < count; ++day)
        for (int shift = 0; shift < 2 && written < count; ++shift) {
            const std::time_t shiftStart = kStart + day * 86400 + (6 + 8 * shift) * 3600;
            for (int i = 0; i < perShift + 1 && written < count; ++i, ++written) {
                const int station = written % 3, port = (written / 3) % 4 + 1;
                const bool wearing = station == 1 && port == 3;
                const bool ok = u(rng) > (wearing ? 0.02 + 0.2 * day / 365.0 : 0.02);
                const std::time_t started = shiftStart + static_cast<std::time_t>(8 * 3600.0 * i / (perShift + 1));
                const long ms_ = ok ? 28000 + static_cast<long>(u(rng) * 6000) : 9000 + static_cast<long>(u(rng) * 20000);
                const int image = day / 91;
                char mac[32];
                std::snprintf(mac, sizeof mac, "02:00:5E:%02X:%02X:%02X", 0x60 + station, (written >> 8) & 0xFF, written & 0xFF);
                const std::string serial = "SN" + std::to_string(written - (ok ? 0 : 0));
                std::vector<records::Value> v = {
                    records::Value::of(records::UtcText(started) + ".000Z"),
                    records::Value::of(records::UtcText(started + ms_ / 1000) + ".000Z"),
                    records::Value::of("line" + std::to_string(station + 1)),
                    records::Value::of("/dev/ttyUSB" + std::to_string(port)),
                    records::Value::of("station"),
                    records::Value::of("fw-2026." + std::to_string(image + 1) + ".hex"),
                    records::Value::of(std::string(64, static_cast<char>('a' + image))),
                    records::Value::of(std::string(mac)),
                    records::Value::of("line" + std::to_string(station + 1)),
                    records::Value::of(ok ? "ok" : "failed"),
                    ok ? records::Value::none() : records::Value::of(steps[static_cast<int>(u(rng) * 5)]),
                    records::Value::of(static_cast<long long>(ms_)),
                    records::Value::of(serial)};
                // Each record with its entry in the trail, as a station leaves it.
                std::vector<records::Row> id;
                if (!db->exec("INSERT INTO boards (started, ended, station, port, command, image_name, image_sha256, mac,"
                              " pool, result, failed_step, duration_ms, serial, tool_version) VALUES (?, ?, ?, ?, ?, ?, ?,"
                              " ?, ?, ?, ?, ?, ?, 'bench') RETURNING id",
                              v, &id, why) ||
                    id.empty() || !records::AppendTrail(*db, "board", id[0][0].text, why, v[1].text))
                    return false;
                if (written % 5000 == 4999 && (!db->commit(why) || !db->beginWrite(why))) return false;
            }
        }
    return db->commit(why);
}

// The process's peak resident memory (kB) since the last reset.
long peakKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Starts the peak anew, so that what generating cost is not counted.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// VACUUM on the server (which its autovacuum does in time), a checkpoint
// of SQLite's log (which SQLite does as the log grows), the files on disk.
bool settle(const std::string& where) {
    std::string why;
    const records::Location l = records::Locate(where);
    auto db = l.kind == records::Location::Kind::Postgres ? records::OpenPostgres(l.target, &why)
                                                          : records::OpenSqlite(l.target, &why);
    const bool ok = db && db->exec(l.kind == records::Location::Kind::Postgres ? "VACUUM ANALYZE boards"
                                                                             : "PRAGMA wal_checkpoint(TRUNCATE)",
                                   {}, nullptr, &why);
    if (!ok) std::fprintf(stderr, "%s: %s\n", where.c_str(), why.c_str());
    // What was just written out of the cache too, as it long has been.
    sync();
    return ok;
}

struct Figures {
    double reportMs = 0, htmlMs = 0;
    long peakKb = 0;
    long long attempts = 0;
    double verifyMs = 0;
    bool ok = false;
};

Figures measure(const std::string& where, int count, bool fresh = true) {
    Figures f;
    std::string why;
    if (fresh && !generate(where, count, &why)) {
        std::fprintf(stderr, "%s: %s\n", where.c_str(), why.c_str());
        return f;
    }
    report::Filter filter;
    filter.since = kStart;
    filter.until = kStart + 366 * 86400;
    // A year of records has long been seen by the server's autovacuum and
    // written out of SQLite's log: the same state, before the report runs.
    if (!settle(where)) return f;
    // The median of three runs: these machines' other guests make any one
    // run a second slower now and then.
    std::vector<double> reportMs, htmlMs;
    for (int run = 0; run < 3; ++run) {
        resetPeak();
        const long before = peakKb();
        const auto t0 = Clock::now();
        std::unique_ptr<records::Store> store;
        report::Report r;
        records::Result result = records::Store::Open(where, &store);
        if (result.ok()) result = report::Build(*store, filter, filter.until, &r);
        if (!result.ok()) {
            std::fprintf(stderr, "%s: %s\n", where.c_str(), result.why.c_str());
            return f;
        }
        const auto t1 = Clock::now();
        const std::string page = report::Html(r, where);
        const auto t2 = Clock::now();
        f.peakKb = std::max(f.peakKb, peakKb() - before);
        reportMs.push_back(ms(t1 - t0));
        htmlMs.push_back(ms(t2 - t1));
        f.attempts = r.attempts.attempts;
        f.ok = r.attempts.attempts == count && page.size() > 1000 && r.trail.checked && r.trail.problems == 0;
        if (!f.ok && !r.trail.first.empty()) std::fprintf(stderr, "%s: the trail: %s\n", where.c_str(), r.trail.first.c_str());
        if (!f.ok) return f;
    }
    // The whole trail walked and every record compared, as `vesk-cli records
    // verify` does.
    {
        const auto t0 = Clock::now();
        std::unique_ptr<records::Store> store;
        records::TrailCheck check;
        records::Result result = records::Store::Open(where, &store);
        if (result.ok()) result = store->verifyTrail({}, &check);
        f.verifyMs = ms(Clock::now() - t0);
        if (!result.ok() || !check.whole() || check.records != count) {
            std::fprintf(stderr, "%s: records verify: %s\n", where.c_str(),
                         !result.ok() ? result.why.c_str() : check.whole() ? "not every record compared" : check.problems[0].c_str());
            f.ok = false;
            return f;
        }
    }
    std::sort(reportMs.begin(), reportMs.end());
    std::sort(htmlMs.begin(), htmlMs.end());
    f.reportMs = reportMs[1];
    f.htmlMs = htmlMs[1];
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 100000;
    std::string html, keep, again;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--html") == 0 && i + 1 < argc) html = argv[++i];
        else if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) keep = argv[++i];
        else if (std::strcmp(argv[i], "--again") == 0 && i + 1 < argc) again = argv[++i];
        else count = std::atoi(argv[i]);
    }
    setenv("TZ", "UTC", 1);
    // --again FILE: a file kept before, measured again as it is.
    if (!again.empty()) {
        const Figures f = measure(again, count, false);
        std::printf("records=%d sqlite_report_ms=%.0f sqlite_html_ms=%.0f sqlite_peak_mb=%.1f ok=%d\n", count, f.reportMs,
                    f.htmlMs, f.peakKb / 1024.0, f.ok ? 1 : 0);
        return f.ok ? 0 : 1;
    }
    char dir[] = "/tmp/vesk-report-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    if (!html.empty()) {
        // A week of the same history, for a picture.
        std::string why;
        const std::string file = std::string(dir) + "/week.db";
        if (!generate(file, count, &why)) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
        std::unique_ptr<records::Store> store;
        report::Filter filter;
        filter.since = kStart + 280 * 86400;
        filter.until = filter.since + 7 * 86400;
        for (const char* text : {"early=06:00-14:00", "late=14:00-22:00"}) {
            report::Shift shift;
            report::ParseShift(text, &shift, &why);
            filter.shifts.push_back(shift);
        }
        report::Report r;
        if (!records::Store::Open(file, &store).ok() || !report::BuildAgainst(*store, filter, filter.until, &r).ok())
            return 1;
        std::ofstream(html) << report::Html(r, "records.db");
    }
    const Figures sqlite = measure(std::string(dir) + "/records.db", count);
    // --keep FILE: the SQLite file stays there, to look at its queries.
    if (!keep.empty()) std::system(("mv " + std::string(dir) + "/records.db '" + keep + "'").c_str());
    std::system((std::string("rm -rf ") + dir).c_str());
    test::PgServer server;
    if (!server.running()) std::fprintf(stderr, "PostgreSQL: %s\n", server.why().c_str());
    const Figures pg = server.running() ? measure(server.url(), count) : Figures{};
    std::printf("records=%d sqlite_report_ms=%.0f sqlite_html_ms=%.0f sqlite_peak_mb=%.1f sqlite_verify_ms=%.0f"
                " pg_report_ms=%.0f pg_html_ms=%.0f pg_peak_mb=%.1f pg_verify_ms=%.0f ok=%d\n",
                count, sqlite.reportMs, sqlite.htmlMs, sqlite.peakKb / 1024.0, sqlite.verifyMs, pg.reportMs, pg.htmlMs,
                pg.peakKb / 1024.0, pg.verifyMs, sqlite.ok && pg.ok ? 1 : 0);
    return sqlite.ok && pg.ok ? 0 : 1;
}
