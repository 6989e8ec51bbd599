// The commands of vesk-cli, one file each.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/job_run.h"
#include "jobs/mac_address.h"
#include "cli/options.h"

namespace cli {

int runDownload(const Options& o);
// One board's download on a run that is open: its MAC address first when
// the options take one from a series or a pool, then the image. The run's
// exit status.
int downloadBoard(JobRun& run, const Options& o, const image::Image& image);
int runMac(const Options& o);
int runVerify(const Options& o);
int runReset(const Options& o);
int runTerm(const Options& o);
int runPorts(const Options& o);
// -p auto: the one port whose board answers a reset with the loader's
// banner; false with why when none or several do.
bool resolveAutoPort(Options* o, std::string* why);
int runSim(const Options& o);
int runImage(const Options& o);
int runPool(const Options& o);
int runHistory(const Options& o);
int runStation(const Options& o, const OptionTable& table);
int runConfig(const Options& o, const OptionTable& table, const config::Settings& settings);

// The MAC write of a run: the address shown, the job run. Its result.
jobs::Result writeMac(JobRun& run, const jobs::Mac& mac);

class MacSeries;
// Where a run's MAC address comes from: a series file (--series,
// --mac-series), with its outputs kept apart from its files and the result
// journalled, or a pool of the record database (--mac-pool).
class SeriesRun {
public:
    explicit SeriesRun(const Options& o);
    ~SeriesRun();
    // The trace and the log file are none of the inputs, nor the series'
    // own files; false with why.
    bool checkOutputs(const std::vector<std::string>& inputs, std::string* why) const;
    // Whether this run takes its address from a series file or a pool.
    bool givesAddress() const { return series_ != nullptr || !opt_.macPool.empty(); }
    // Takes this board's address from the series file or the pool, when the
    // run names one (else *mac stays as it is); false with the run ended
    // (exit status in *exitCode).
    bool takeAddress(JobRun& run, jobs::Mac* mac, int* exitCode);
    // Records the job's result in the series' journal (where there is one)
    // and ends the run; a result that cannot be recorded fails the run.
    int finish(JobRun& run, const jobs::Result& r, const std::string& done);

private:
    bool takeFromSeries(JobRun& run, int* exitCode);
    const Options& opt_;
    std::unique_ptr<MacSeries> series_;
    jobs::Mac mac_{};
};

}  // namespace cli
