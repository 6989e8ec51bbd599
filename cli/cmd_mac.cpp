#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/mac_series.h"
#include "cli/output.h"

namespace cli {

jobs::Result writeMac(JobRun& run, const jobs::Mac& mac) {
    const std::string shown = jobs::formatMac(mac);
    run.setMac(shown);
    run.view().note("MAC address " + shown + " to bank 45\n");
    return jobs::WriteMac(run.job(), mac.data());
}

SeriesRun::SeriesRun(const Options& o) : opt_(o) {
    if (!o.macSeries.empty()) series_ = std::make_unique<MacSeries>(o.macSeries);
}
SeriesRun::~SeriesRun() = default;

bool SeriesRun::checkOutputs(const std::vector<std::string>& inputs, std::string* why) const {
    std::vector<std::string> all = inputs;
    if (series_) all.push_back(series_->file());
    const std::vector<std::pair<std::string, std::string>> outputs = {{"trace file", opt_.trace},
                                                                      {"log file", opt_.logFile}};
    if (!checkOutputsApart(all, outputs, why)) return false;
    for (const auto& [what, out] : outputs) {
        if (series_ && series_->isOwnFile(out)) {
            *why = "the " + what + " " + out + " is one of the series file's own files (" + series_->file() +
                   ", its journal, its lock or its temporary files): writing it would destroy the series";
            return false;
        }
    }
    return true;
}

bool SeriesRun::takeAddress(JobRun& run, jobs::Mac* mac, int* exitCode) {
    if (series_) {
        if (!takeFromSeries(run, exitCode)) return false;
        *mac = mac_;
        return true;
    }
    return opt_.macPool.empty() || run.takeFromPool(opt_.macPool, mac, exitCode);
}

bool SeriesRun::takeFromSeries(JobRun& run, int* exitCode) {
    MacSeries::Take t;
    t.port = run.portName();
    t.allowAnyMac = opt_.allowAnyMac;
    t.lockWait = opt_.lockWait;
    t.cancel = [] { return interrupted(); };
    t.notice = [this](const std::string& s) {
        err("vesk-cli: " + s);
        if (opt_.json) jsonLine({{"event", "waiting"}, {"for", "the series file"}, {"seconds", opt_.lockWait}});
    };
    std::string why;
    bool stopped = false;
    if (series_->take(t, &mac_, &why, &stopped)) {
        // Known from now on, so that a worker's address is in the runner's
        // summary whatever becomes of the worker.
        run.setMac(jobs::formatMac(mac_));
        run.view().event({{"event", "mac"}, {"mac", jobs::formatMac(mac_)}});
        return true;
    }
    *exitCode = stopped ? run.close(kExitInterrupted, "vesk-cli: " + why) : run.refuse(why);
    return false;
}

int SeriesRun::finish(JobRun& run, const jobs::Result& r, const std::string& done) {
    if (!series_) return run.finish(r, done);
    const std::string result = r.ok() ? "ok" : r.outcome == jobs::Outcome::Cancelled ? "interrupted" : "failed";
    std::string why;
    if (!series_->record(opt_.ports.front().text(), mac_, result, &why))
        return run.fail("the result for MAC address " + jobs::formatMac(mac_) + " (" + result +
                        ") could not be recorded in " + series_->journal() + ": " + why);
    return run.finish(r, done);
}

int runMac(const Options& o) {
    jobs::Mac mac{};
    if (o.macSeries.empty() && o.macPool.empty()) {
        auto parsed = jobs::parseMac(o.mac);
        if (!parsed)
            return setupError(o, "\"" + o.mac + "\" is not a MAC address (expected six hex bytes like "
                                 "02:00:5E:10:00:01)");
        mac = *parsed;
        if (std::string why = jobs::unusualMac(mac); !why.empty() && !o.allowAnyMac)
            return setupError(o, why + "; --allow-any-mac writes it all the same");
    }
    std::string why;
    SeriesRun series(o);
    if (!series.checkOutputs({}, &why)) return setupError(o, why);
    JobRun run(o);
    if (!run.open()) return run.refused();
    int code = kExitSetup;
    if (!series.takeAddress(run, &mac, &code) || !run.beginJob(&code)) return code;
    const jobs::Result r = writeMac(run, mac);
    return series.finish(run, r, "MAC address " + jobs::formatMac(mac) + " written to bank 45 and verified");
}

}  // namespace cli
