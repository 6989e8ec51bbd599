#include "app/window_records.h"

#include "platform/os/system.h"
#include "platform/serial/line.h"
#include "platform/serial/port_state.h"

namespace {
std::string g_where, g_station;
run::MacSource g_source;
}  // namespace

void SetWindowDatabase(const std::string& where, const std::string& station) {
    // The window keeps records only where a database is named.
    g_where = where == "none" ? "" : where;
    g_station = station;
}

void SetWindowMacSource(run::MacSource source) { g_source = std::move(source); }
run::MacSource& WindowMacSource() { return g_source; }

bool WindowRecord::begin(const std::string& command, const image::Image* image, const std::string& serial,
                         run::MacSource& source, jobs::Mac* mac, std::string* why) {
    if (!g_where.empty()) {
        store_ = records::Store::Open(g_where, why);
        if (!store_) return false;
    }
    const std::string device = platform::portDevice(nCOMPORT);
    record_ = run::BoardRecord(store_.get(), run::PlaceOf(g_station, std::to_string(nCOMPORT), device), command);
    record_.board().serial = serial;
    if (image) {
        records::Board& b = record_.board();
        b.imageName = image->name;
        b.imageFormat = image::FormatName(image->format);
        b.imageSize = image->size();
        b.imageSha256 = image->sha256;
    }
    run::MacSource::Take t;
    t.port = std::to_string(nCOMPORT);
    t.allowAnyMac = true;  // the window asked the user before an unusual address
    const run::Verdict v = source.take(record_, t, mac);
    if (!v.ok()) {
        *why = v.why;
        store_.reset();
        return false;
    }
    source_ = &source;
    return true;
}

void WindowRecord::abandon(const std::string& why) {
    if (source_) source_->release(std::to_string(nCOMPORT));
    source_ = nullptr;
    record_.note("interrupted", why);
    run::Waiting once;
    once.stop = [] { return true; };
    record_.complete(once);
    store_.reset();
}

bool WindowRecord::finish(const jobs::Result& r, std::string* why) {
    bool ok = true;
    if (source_) {
        const run::Verdict v = source_->finish(std::to_string(nCOMPORT), r);
        if (!v.ok()) *why = v.why, ok = false;
        source_ = nullptr;
    }
    record_.note(r);
    // The window waits for the database no longer than one try: the user
    // sees the job's end at once and is told the record was not completed.
    run::Waiting once;
    once.stop = [] { return true; };
    const run::Verdict v = record_.complete(once);
    if (!v.ok()) *why = v.why, ok = false;
    store_.reset();
    return ok;
}
