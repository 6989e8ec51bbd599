// vesk-cli job: a job file checked (what it would have a station do, and
// whether its image is the one it was packed with), released into the
// record database, listed, shown and retired; and a released job loaded for
// `station --job NAME`, which runs only what was released.
#include <string>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/records_view.h"
#include "config/job_file.h"
#include "image/image.h"
#include "jobs/job.h"
#include "platform/digest/sha256.h"
#include "platform/os/files.h"
#include "report/plain.h"

namespace cli {
namespace {

// A setting of the job, as it shows: "mac-pool line-a (line 7)".
std::string settingText(const config::JobFile& job, const std::string& key) {
    // An empty answer means the job does not set the key; whatItDoes leaves such keys out.
    const config::Value* v = job.settings.find(key);
    if (!v) return "";
    std::string text = key;
    if (v->texts.empty()) text += v->flag ? "" : " false";
    for (const std::string& t : v->texts) text += " " + t;
    return text + " (line " + std::to_string(v->line) + ")";
}

// How the job reads its image: its base and fill, if it says them.
image::ReadOptions readOptionsOf(const config::JobFile& job) {
    image::ReadOptions read;
    if (const config::Value* base = job.settings.find("base")) {
        read.base = config::AddressOf(base->texts.front());
        // Tells a base the job states from the default one, which the address alone could not do
        // if both were equal.
        read.baseGiven = true;
    }
    if (const config::Value* fill = job.settings.find("fill"))
        read.fill = static_cast<unsigned char>(config::AddressOf(fill->texts.front()));
    return read;
}

// The job file at `path` and its image, read and checked: the image file's
// SHA-256 is the job's and the image reads as the job reads it.
bool readPacked(const std::string& path, config::JobFile* job, std::string* text, std::string* file, image::Image* img,
                std::string* why) {
    if (!platform::readSmallFile(path, 1 << 20, text, why)) return false;
    if (!config::ParseJob(*text, path, job, why)) return false;
    // Refused by its size first: a file far too large is never read.
    const platform::FileStatus st = platform::fileStatus(job->imagePath);
    if ((st.regular && !image::FitsAsImage(job->imagePath, st.size, why)) ||
        !platform::readSmallFile(job->imagePath, static_cast<size_t>(image::kMaxElfFile), file, why)) {
        *why = "the job's image: " + *why;
        return false;
    }
    const std::string sha = platform::Sha256(*file);
    if (sha != job->sha256) {
        *why = "the job's image " + job->imagePath + " has SHA-256 " + sha + ", the job says " + job->sha256 +
               ": the file changed since the job was packed";
        return false;
    }
    return image::Parse(job->imagePath, *file, readOptionsOf(*job), img, why);
}

// What a station does with the job, a line each.
std::string whatItDoes(const config::JobFile& job, const image::Image& img) {
    std::string text = "  image " + image::Describe(img) + "\n";
    std::string banks;
    const auto split = jobs::SplitImage(img.size());
    for (const auto& b : split) banks += std::string(banks.empty() ? "" : " and ") + image::Hex(b.bank, 2).substr(2);
    const config::Value* pool = job.settings.find("mac-pool");
    text += std::string("  each board: ") + (split.size() == 1 ? "bank " : "banks ") + banks +
            " erased, written and checked" +
            (pool ? ", a MAC address from pool " + pool->texts.front() : std::string()) + "\n";
    text += job.serialPattern.empty() ? "  serial numbers: any\n"
                                      : "  serial numbers must match " + job.serialPattern + "\n";
    if (job.cycleLimit > 0) text += "  at most " + std::to_string(job.cycleLimit) + " boards\n";
    for (const std::string& key : config::JobSettingKeys())
        if (const std::string s = settingText(job, key); !s.empty()) text += "  setting " + s + "\n";
    return text;
}

int check(const Options& o, const std::string& path) {
    std::string why, text, file;
    config::JobFile job;
    image::Image img;
    if (!readPacked(path, &job, &text, &file, &img, &why)) return setupError(o, why);
    if (!o.quiet)
        out(safe("job " + job.name + " revision " + job.revision + ", part " + job.part + " (" + path + ")\n" +
                 "  the image file's SHA-256 is the one the job was packed with\n" + whatItDoes(job, img)));
    return kExitOk;
}

int release(const Options& o, const std::string& path) {
    std::string why, text, file;
    config::JobFile packed;
    image::Image img;
    if (!readPacked(path, &packed, &text, &file, &img, &why)) return setupError(o, why);
    auto store = openStore(o, &why);
    if (!store) return setupError(o, why);
    records::Job job;
    job.name = packed.name;
    job.revision = packed.revision;
    job.part = packed.part;
    job.imageName = packed.image;
    job.imageSha256 = packed.sha256;
    job.image = file;
    job.content = text;
    if (const records::Result r = store->releaseJob(&job); !r.ok()) return setupError(o, r.why);
    if (!o.quiet)
        out(safe("job " + job.name + " revision " + job.revision + " (part " + job.part + ") released into " +
            store->database().name() + " by " + job.releasedBy + " on " + job.releasedOn + ", " +
            localOf(job.released) + "\n  image " + job.imageName + ", SHA-256 " + job.imageSha256 +
            "\n  stations run it with: vesk-cli station --job " + job.name + " -p PORTS\n"));
    return kExitOk;
}

// A job's state as a list shows it: the revision a station runs, one that a
// later revision replaced, or one retired.
std::string stateOf(const records::Job& j, const std::vector<records::Job>& all) {
    // Retirement is looked at first, so a retired revision shows as retired even if a later one
    // also replaced it.
    if (!j.retired.empty()) return "retired " + localOf(j.retired) + " by " + j.retiredBy;
    // Only revisions of the same job count, and the test relies on release times comparing in time
    // order. Of revisions 1, 2 and 3 released in turn, 3 finds none later and is the one that
    // runs.
    for (const records::Job& later : all)
        if (later.name == j.name && later.released > j.released) return "replaced by revision " + later.revision;
    return "runs";
}

// Lists the released jobs with the state of each. With --quiet the database is still opened and
// read, so the exit code tells whether that worked.
int list(const Options& o) {
    std::string why;
    auto store = openStore(o, &why, true);
    if (!store) return setupError(o, why);
    std::vector<records::Job> jobs;
    if (const records::Result r = store->listJobs(&jobs); !r.ok()) return setupError(o, r.why);
    if (o.quiet) return kExitOk;
    if (jobs.empty()) {
        out("no job was released in " + store->database().name() + " (vesk-cli job release FILE)\n");
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows = {{"job", "revision", "part", "released", "by", "on", "state"}};
    // The whole list goes to stateOf along with the job, since whether a revision was replaced
    // depends on the others.
    for (const records::Job& j : jobs)
        rows.push_back({shown(j.name), shown(j.revision), shown(j.part), localOf(j.released), shown(j.releasedBy),
                        shown(j.releasedOn), shown(stateOf(j, jobs))});
    out(report::TableText(rows));
    return kExitOk;
}

int show(const Options& o, const std::string& name) {
    std::string why;
    auto store = openStore(o, &why, true);
    if (!store) return setupError(o, why);
    records::Job j;
    if (const records::Result r = store->findJob(name, &j); !r.ok()) return setupError(o, r.why);
    const std::string sha = platform::Sha256(j.image);
    std::string text = "job " + shown(j.name) + " revision " + shown(j.revision) + ", part " + shown(j.part) + "\n";
    text += "  released " + localOf(j.released) + " by " + shown(j.releasedBy) + " on " + shown(j.releasedOn) + "\n";
    text += j.retired.empty() ? "  stations run it\n"
                              : "  retired " + localOf(j.retired) + " by " + shown(j.retiredBy) + ": no station runs it\n";
    text += "  image " + shown(j.imageName) + ", " + image::Bytes(static_cast<long long>(j.image.size())) + ", SHA-256 " + j.imageSha256 +
            (sha == j.imageSha256 ? "\n" : " (the stored image's is " + sha + ": changed in the database)\n");
    text += "  the job file as released:\n";
    size_t at = 0;
    while (at < j.content.size()) {
        size_t end = j.content.find('\n', at);
        if (end == std::string::npos) end = j.content.size();
        text += "    " + shown(j.content.substr(at, end - at)) + "\n";
        at = end + 1;
    }
    if (!o.quiet) out(safe(text));
    return kExitOk;
}

// Withdraws a job by name. The record stays readable through list and show, and LoadReleasedJob
// turns the job away from then on.
int retire(const Options& o, const std::string& name) {
    std::string why;
    auto store = openStore(o, &why, true);
    if (!store) return setupError(o, why);
    records::Job j;
    if (const records::Result r = store->retireJob(name, &j); !r.ok()) return setupError(o, r.why);
    if (!o.quiet)
        out("job " + shown(j.name) + " revision " + shown(j.revision) + " retired by " + j.retiredBy +
            ": no station runs it from now on (a station running it stops before its next board)\n");
    return kExitOk;
}

}  // namespace

// Picks the action by its name and its exact number of arguments, so "check" without a file or
// "list" with a name gets the usage message instead of a guess.
int runJob(const Options& o) {
    const std::vector<std::string>& a = o.actionArgs;
    const std::string action = a.empty() ? "" : a[0];
    if (a.size() == 2 && action == "check") return check(o, a[1]);
    if (a.size() == 2 && action == "release") return release(o, a[1]);
    if (a.size() == 1 && action == "list") return list(o);
    if (a.size() == 2 && action == "show") return show(o, a[1]);
    if (a.size() == 2 && action == "retire") return retire(o, a[1]);
    return setupError(o, "job takes check FILE, release FILE, list, show NAME, or retire NAME");
}

bool LoadReleasedJob(Options* o, OptionTable* table, const config::Settings& settings, std::string* why) {
    if (!o->image.empty()) {
        *why = "station runs --job " + o->job + " with the image released with it: give --job NAME or an image file, "
               "not both";
        return false;
    }
    const records::Location where = records::Locate(o->db);
    if (where.kind == records::Location::Kind::None || where.kind == records::Location::Kind::Refused) {
        *why = "--job needs the record database the job was released into" +
               (where.kind == records::Location::Kind::Refused ? ": " + where.why : std::string(" (not --db none)"));
        return false;
    }
    std::unique_ptr<records::Store> store;
    if (const records::Result r = records::Store::Open(where, &store); !r.ok()) {
        *why = r.why;
        return false;
    }
    records::Job j;
    if (const records::Result r = store->findJob(o->job, &j); !r.ok()) {
        *why = r.why;
        return false;
    }
    const std::string name = "the job " + j.name + " revision " + j.revision;
    if (!j.retired.empty()) {
        *why = name + " was retired " + localOf(j.retired) + " by " + j.retiredBy + "; no station runs it (vesk-cli job list)";
        return false;
    }
    // The job as the trail took it at its release, its image's bytes
    // included: a row changed in the database (its image and SHA-256
    // together) is not programmed.
    std::string changed;
    if (const records::Result r = store->jobAsTrailed(j.name, j.revision, &changed); !r.ok()) {
        *why = r.why;
        return false;
    }
    if (!changed.empty()) {
        *why = name + " in " + store->database().name() + ": " + changed +
               "; it was changed after its release and is not programmed";
        return false;
    }
    if (const std::string sha = platform::Sha256(j.image); sha != j.imageSha256) {
        *why = name + ": its image in " + store->database().name() + " has SHA-256 " + sha + ", it was released with " +
               j.imageSha256 + "; it was changed after its release and is not programmed";
        return false;
    }
    const std::string origin = "job " + j.name + " revision " + j.revision;
    config::JobFile job;
    if (!config::ParseJob(j.content, origin, &job, why)) return false;
    // How its boards are programmed is the job's to say: an operator's
    // command line or environment does not change it.
    for (const std::string& key : config::JobSettingKeys()) {
        const config::Resolved::Setting& s = table->resolved().get(key);
        const config::Key* k = config::FindKey(key);
        if (s.source == "command line" || (k && !k->environment.empty() && s.source == k->environment)) {
            *why = s.what + " sets " + key + ", which is the job's to say: " + name +
                   " says how its boards are programmed (an engineer releases a new revision to change it)";
            return false;
        }
    }
    if (!table->finish(config::WithJob(settings, job, origin), why)) return false;
    if (!job.serialPattern.empty() && o->next != "key") {
        *why = name + " takes each board's serial number (serial-pattern " + job.serialPattern +
               "): run it with --next key, so that each board's code is scanned";
        return false;
    }
    o->released.name = j.name;
    o->released.revision = j.revision;
    o->released.part = j.part;
    o->released.imageName = j.imageName;
    o->released.image = j.image;
    o->released.serialPattern = job.serialPattern;
    o->released.cycleLimit = job.cycleLimit;
    return true;
}

}  // namespace cli
