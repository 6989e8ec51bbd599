// Where a board's MAC address comes from: none, an address typed for this
// one board, the next address of a series file, or the next free address of
// a pool in the record database. Whatever the source, the address is taken
// (and on record) before anything is sent, an address is never given twice,
// and one that is not an ordinary unicast address is written only when the
// user says so.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "jobs/job.h"
#include "jobs/mac_address.h"
#include "run/board_record.h"
#include "run/mac_series.h"
#include "run/verdict.h"

namespace run {

// The board that the records give `mac` to, in words ("board SN-C001
// (line3-a sim, 2026-12-17 03:17:02 +01:00)"), when it is known by a serial
// other than `serial`; "" when no such board holds it.
std::string OnAnotherBoard(records::Store& store, const std::string& mac, const std::string& serial);

class MacSource {
public:
    enum class Kind { None, Typed, Series, Pool };

    MacSource() = default;
    static MacSource Typed(const jobs::Mac& mac);
    static MacSource Series(const std::string& path);
    static MacSource Pool(const std::string& name);

    Kind kind() const { return kind_; }
    bool givesAddress() const { return kind_ != Kind::None; }
    // The series file's name or the pool's name, for messages.
    const std::string& name() const { return name_; }
    MacSeries* series() { return series_.get(); }
    const MacSeries* series() const { return series_.get(); }

    // How many addresses are left to give (a typed address: one; none: no
    // limit, as -1). A pool needs the store.
    Verdict left(records::Store* store, long long* count) const;

    struct Take {
        std::string port;          // the port, in the series' journal
        bool allowAnyMac = false;  // also broadcast, multicast and all-zero addresses
        double lockWait = 30;      // seconds to wait for another run's hold on a series file
        std::function<bool()> stop;
        std::function<void(const std::string&)> waiting;  // "the series file ... is in use; waiting ..."
        // A typed address that the records give to another board: written
        // only with reuseMac, or when askReuse (the question) says yes.
        bool reuseMac = false;
        std::function<bool(const std::string& question)> askReuse;
    };
    // Takes this board's address and begins its record: from a pool in one
    // transaction with the record; otherwise the address is taken first
    // (a series' under its lock and journalled) and the record written
    // next. Nothing is sent before; *mac is the address (when any).
    Verdict take(BoardRecord& record, const Take& t, jobs::Mac* mac);
    // The job's result for the address taken, in the series' journal (a
    // pool's is in the record). Refused when it cannot be written.
    Verdict finish(const std::string& port, const jobs::Result& r);
    // The address taken goes back unsent: a series' is free again (its
    // journal says "unused"); a pool's is spent with its record.
    void release(const std::string& port);

private:
    Kind kind_ = Kind::None;
    std::string name_;
    jobs::Mac mac_{};
    bool taken_ = false;
    std::shared_ptr<MacSeries> series_;
};

}  // namespace run
