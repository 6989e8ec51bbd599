// Released jobs: a job file with its image, stored as an engineer released
// it, so that a station runs exactly that under the job's name.
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/digest/sha256.h"
#include "platform/os/system.h"
#include "records/columns.h"
#include "records/period.h"

#include "records/store.h"

namespace records {
namespace {

// The image's bytes in a text column: base64 (RFC 4648), which every
// database and driver carries unchanged.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters, the last group padded with "=". The single byte "M" (0x4D)
// gives n = 0x4D0000, indexes 19 and 16, and so "TQ==".
std::string base64(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Through unsigned char first: where char is signed, a byte of 0x80 or more would
        // otherwise spread its sign over the upper bits of n.
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

// Reads up to the first "=" and gives false at a character outside the alphabet, a line break
// included; out may then hold part of the bytes. In "TQ==" the two letters bring 12 bits: eight
// make "M" and the last four, mere padding, are dropped.
bool unbase64(const std::string& text, std::string* out) {
    out->clear();
    uint32_t n = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        // The length of 64 keeps the array's closing NUL out of the search, so a NUL in the text
        // counts as a bad character.
        const char* at = std::char_traits<char>::find(kAlphabet, 64, c);
        if (!at) return false;
        // Bits already written out are left to shift off the top of n; at most 12 are still wanted
        // at a time, so 32 are plenty.
        n = (n << 6) | static_cast<uint32_t>(at - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out += static_cast<char>((n >> bits) & 0xFF);
        }
    }
    return true;
}

const char kJobColumns[] =
    "name, revision, part, image_name, image_sha256, content, released, released_by, released_on, retired,"
    " retired_by";

// Goes by position: the fields listed here must stay in the order of kJobColumns, all eleven of
// them. Columns after those are ignored, which lets findJob add the image at the end of the row.
Job jobOf(const Row& r) {
    Job j;
    size_t i = 0;
    for (std::string* s : {&j.name, &j.revision, &j.part, &j.imageName, &j.imageSha256, &j.content, &j.released,
                           &j.releasedBy, &j.releasedOn, &j.retired, &j.retiredBy})
        *s = r[i++].text;
    return j;
}

std::string releasedText(const Job& j) {
    return LocalOfUtc(j.released) + " by " + j.releasedBy + " on " + j.releasedOn;
}

// Who releases or retires: the user at this machine, and on a server the
// role the server knows them by (which is what its access rules go by).
bool actor(Database& db, std::string* who, std::string* why) {
    *who = platform::userName();
    if (db.kind() != Database::Kind::Postgres) return true;
    std::vector<Row> rows;
    if (!db.exec("SELECT current_user", {}, &rows, why)) return false;
    if (!rows.empty()) *who += " (role " + rows[0][0].text + ")";
    return true;
}

}  // namespace

Result Store::releaseJob(Job* job) {
    std::string why;
    Database& db = *db_;
    if (!actor(db, &job->releasedBy, &why)) return failed(why);
    job->releasedOn = platform::hostName();
    job->released = Now();
    job->retired.clear();
    job->retiredBy.clear();
    if (!db.beginWrite(&why)) return failed(why);
    std::vector<Row> rows;
    if (!db.exec(std::string("SELECT ") + kJobColumns + " FROM jobs WHERE name = ? AND revision = ?",
                 {RequiredText(job->name), RequiredText(job->revision)}, &rows, &why))
        return db.rollback(), failed(why);
    // A job's latest revision is the one released last: two releases in
    // one millisecond would leave that to chance, so a release waits for
    // the next millisecond after the one before it (a clock set back
    // waits at most a second).
    std::vector<Row> latest;
    if (!db.exec("SELECT released FROM jobs WHERE name = ? ORDER BY released DESC LIMIT 1", {RequiredText(job->name)},
                 &latest, &why))
        return db.rollback(), failed(why);
    for (int i = 0; i < 1000 && !latest.empty() && job->released <= latest[0][0].text; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        job->released = Now();
    }
    if (!rows.empty()) {
        db.rollback();
        return Result::Refused("the job " + job->name + " revision " + job->revision + " was released " +
                               releasedText(jobOf(rows[0])) +
                               "; a released job never changes: release the new one under another revision");
    }
    if (serverSide()) {
        // The server says when and by whom (its login) the job was released.
        rows.clear();
        if (!db.exec("SELECT o_released, o_by FROM vesk_release_job(?, ?, ?, ?, ?, ?, ?, ?)",
                     {RequiredText(job->name), RequiredText(job->revision), RequiredText(job->part),
                      RequiredText(job->imageName), RequiredText(job->imageSha256), Value::of(base64(job->image)),
                      RequiredText(job->content), RequiredText(job->releasedOn)},
                     &rows, &why) ||
            rows.empty())
            return db.rollback(), failed(why);
        if (!db.commit(&why)) return failed(why);
        job->released = rows[0][0].text;
        job->releasedBy = rows[0][1].text;
        return Result::Ok();
    }
    if (!db.exec("INSERT INTO jobs (name, revision, part, image_name, image_sha256, image_data, content, released,"
                 " released_by, released_on) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {RequiredText(job->name), RequiredText(job->revision), RequiredText(job->part),
                  RequiredText(job->imageName), RequiredText(job->imageSha256), Value::of(base64(job->image)),
                  RequiredText(job->content), RequiredText(job->released), RequiredText(job->releasedBy),
                  RequiredText(job->releasedOn)},
                 nullptr, &why) ||
        !AppendTrail(db, "job", job->name + "@" + job->revision, &why))
        return db.rollback(), failed(why);
    return db.commit(&why) ? Result::Ok() : failed(why);
}

Result Store::listJobs(std::vector<Job>* out) {
    std::string why;
    std::vector<Row> rows;
    if (!db_->exec(std::string("SELECT ") + kJobColumns + " FROM jobs ORDER BY name, released", {}, &rows, &why))
        return failed(why);
    // Cleared only after the query has succeeded, so a failure leaves the caller's list as it was.
    out->clear();
    for (const Row& r : rows) out->push_back(jobOf(r));
    return Result::Ok();
}

// Gives the revision released last, retired or not: the caller has to look at out->retired before
// running it. On failure or refusal *out is left alone.
Result Store::findJob(const std::string& name, Job* out) {
    std::string why;
    std::vector<Row> rows;
    if (!db_->exec(std::string("SELECT ") + kJobColumns +
                       ", image_data FROM jobs WHERE name = ? ORDER BY released DESC LIMIT 1",
                   {RequiredText(name)}, &rows, &why))
        return failed(why);
    if (rows.empty())
        return Result::Refused("no job \"" + name + "\" was released in " + db_->name() + " (vesk-cli job list)");
    Job j = jobOf(rows[0]);
    // image_data was added after kJobColumns, so it is the row's last column.
    if (!unbase64(rows[0].back().text, &j.image))
        return Result::Refused("the job " + j.name + " revision " + j.revision + " in " + db_->name() +
                               " holds an image that is not base64: it was changed outside the tool");
    *out = std::move(j);
    return Result::Ok();
}

Result Store::retireJob(const std::string& name, Job* out) {
    std::string why;
    Database& db = *db_;
    std::string by;
    if (!actor(db, &by, &why)) return failed(why);
    if (!db.beginWrite(&why)) return failed(why);
    std::vector<Row> rows;
    if (!db.exec(std::string("SELECT ") + kJobColumns + " FROM jobs WHERE name = ? AND retired IS NULL ORDER BY released" +
                     (serverSide() ? "" : ForUpdate(db)),
                 {RequiredText(name)}, &rows, &why))
        return db.rollback(), failed(why);
    if (rows.empty()) {
        db.rollback();
        return Result::Refused("no released job \"" + name + "\" that still runs in " + db.name() + " (vesk-cli job list)");
    }
    if (serverSide()) {
        // The server retires each revision still released, by its login, now.
        std::vector<Row> retired;
        if (!db.exec("SELECT o_revision, o_retired, o_by FROM vesk_retire_job(?)", {RequiredText(name)}, &retired, &why))
            return db.rollback(), failed(why);
        if (!db.commit(&why)) return failed(why);
        if (retired.empty())
            return Result::Refused("no released job \"" + name + "\" that still runs in " + db.name() + " (vesk-cli job list)");
        *out = jobOf(rows.back());
        out->revision = retired.back()[0].text;
        out->retired = retired.back()[1].text;
        out->retiredBy = retired.back()[2].text;
        return Result::Ok();
    }
    const std::string now = Now();
    for (const Row& r : rows) {
        const Job j = jobOf(r);
        if (!db.exec("UPDATE jobs SET retired = ?, retired_by = ? WHERE name = ? AND revision = ?",
                     {RequiredText(now), RequiredText(by), RequiredText(j.name), RequiredText(j.revision)}, nullptr,
                     &why) ||
            !AppendTrail(db, "job", j.name + "@" + j.revision, &why))
            return db.rollback(), failed(why);
    }
    if (!db.commit(&why)) return failed(why);
    *out = jobOf(rows.back());
    out->retired = now;
    out->retiredBy = by;
    return Result::Ok();
}

// An empty *retired means that the revision may still run; otherwise it holds the reason for a
// message. A row that is gone counts as a reason too, not as an error.
Result Store::jobRetired(const std::string& name, const std::string& revision, std::string* retired) {
    std::string why;
    std::vector<Row> rows;
    if (!db_->exec("SELECT retired, retired_by FROM jobs WHERE name = ? AND revision = ?",
                   {RequiredText(name), RequiredText(revision)}, &rows, &why))
        return failed(why);
    retired->clear();
    if (rows.empty()) *retired = "removed from the database";
    else if (!rows[0][0].null) *retired = LocalOfUtc(rows[0][0].text) + " by " + rows[0][1].text;
    return Result::Ok();
}

Result Store::passedUnder(const std::string& job, const std::string& revision, long long* count) {
    std::string why;
    std::vector<Row> rows;
    // Boards are counted by the word that ResultWord gives for a job that is done, so the two must
    // stay the same.
    if (!db_->exec("SELECT COUNT(*) FROM boards WHERE job = ? AND job_revision = ? AND result = 'ok'",
                   {RequiredText(job), RequiredText(revision)}, &rows, &why))
        return failed(why);
    *count = rows.empty() ? 0 : rows[0][0].asInt();
    return Result::Ok();
}

}  // namespace records
