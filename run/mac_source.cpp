#include "run/mac_source.h"


namespace run {

MacSource MacSource::Typed(const jobs::Mac& mac) {
    MacSource s;
    s.kind_ = Kind::Typed;
    s.mac_ = mac;
    s.name_ = jobs::formatMac(mac);
    return s;
}

MacSource MacSource::Series(const std::string& path) {
    MacSource s;
    s.kind_ = Kind::Series;
    s.name_ = path;
    s.series_ = std::make_shared<MacSeries>(path);
    return s;
}

MacSource MacSource::Pool(const std::string& name) {
    MacSource s;
    s.kind_ = Kind::Pool;
    s.name_ = name;
    return s;
}

Verdict MacSource::left(records::Store* store, long long* count) const {
    switch (kind_) {
        case Kind::None: *count = -1; return Verdict::Ok();
        case Kind::Typed: *count = 1; return Verdict::Ok();
        case Kind::Series: return series_->remaining(count);
        case Kind::Pool:
            if (!store) return Verdict::Refused("a MAC address pool needs the record database (not --db none)");
            return Verdict::Of(store->freeAddresses(name_, count));
    }
    return Verdict::Ok();
}

std::string OnAnotherBoard(records::Store& store, const std::string& mac, const std::string& serial) {
    records::Query q;
    q.mac = mac;
    q.limit = 50;
    for (const records::Board& b : LatestPassed(store, q)) {
        // Another board is one known by another serial: the same board may
        // be written again, and a record without a serial (a bench's) is no
        // sign of another board.
        if (b.serial.empty() || b.serial == serial) continue;
        return "board " + b.serial + " (" + b.station + " " + b.port + ", " + StartedText(b) + ")";
    }
    return "";
}

Verdict MacSource::take(BoardRecord& record, const Take& t, jobs::Mac* mac) {
    taken_ = false;
    switch (kind_) {
        case Kind::None: return record.begin();
        case Kind::Typed: break;
        case Kind::Series: {
            MacSeries::Take st;
            st.port = t.port;
            st.allowAnyMac = t.allowAnyMac;
            st.lockWait = t.lockWait;
            st.cancel = t.stop;
            st.notice = t.waiting;
            if (const Verdict v = series_->take(st, &mac_); !v.ok()) return v;
            taken_ = true;
            break;
        }
        case Kind::Pool: {
            if (!record.recording())
                return Verdict::Refused("a MAC address pool needs the record database (not --db none)");
            const Verdict v = record.takeAddress(name_);
            if (!v.ok()) return v;
            mac_ = *jobs::parseMac(record.board().mac);
            taken_ = true;
            // A pool made to give any address gives it; the user's word is
            // not asked again.
            *mac = mac_;
            return Verdict::Ok();
        }
    }
    // Whatever the source, an address that is not ordinary goes out only
    // when the user said so.
    if (const std::string odd = jobs::unusualMac(mac_); !odd.empty() && !t.allowAnyMac) {
        if (taken_) {
            series_->record(t.port, mac_, "unused");
            taken_ = false;
        }
        return Verdict::Refused(odd + "; --allow-any-mac writes it all the same");
    }
    // A typed address that another board holds on record: one address goes
    // on one board.
    if (kind_ == Kind::Typed && record.recording() && !t.reuseMac) {
        const std::string other = OnAnotherBoard(*record.store(), jobs::formatMac(mac_), record.board().serial);
        if (!other.empty()) {
            const std::string said = jobs::formatMac(mac_) + " is on record for " + other;
            if (!t.askReuse) return Verdict::Refused(said + ": an address goes on one board; --reuse-mac writes it all the same");
            if (!t.askReuse(said + ".\nWrite it to this board too?")) return Verdict::Refused(said + "; not written");
        }
    }
    *mac = mac_;
    record.board().mac = jobs::formatMac(mac_);
    const Verdict v = record.begin();
    if (!v.ok() && taken_) {
        // Not on record, and nothing was sent: the address goes back.
        series_->record(t.port, mac_, "unused");
        taken_ = false;
    }
    return v;
}

void MacSource::release(const std::string& port) {
    if (kind_ != Kind::Series || !taken_) return;
    taken_ = false;
    series_->record(port, mac_, "unused");
}

Verdict MacSource::finish(const std::string& port, const jobs::Result& r) {
    if (kind_ != Kind::Series || !taken_) return Verdict::Ok();
    taken_ = false;
    const std::string result = r.ok() ? "ok" : r.outcome == jobs::Outcome::Cancelled ? "interrupted" : "failed";
    const Verdict v = series_->record(port, mac_, result);
    if (v.ok()) return v;
    return Verdict::Refused("the result for MAC address " + jobs::formatMac(mac_) + " (" + result +
                            ") could not be recorded in " + series_->journal() + ": " + v.why);
}

}  // namespace run
