// The commands of vesk-cli, one file each.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/job_run.h"
#include "cli/options.h"
#include "jobs/mac_address.h"
#include "run/mac_source.h"
#include "run/program.h"

namespace cli {

int runDownload(const Options& o);
int runMac(const Options& o);
int runVerify(const Options& o);
int runErase(const Options& o);
// One board's job on a run that is open: its address taken and its record
// begun, the job (the address first, when it has one), the run ended. The
// run's exit status.
int runBoard(JobRun& run, const Options& o, run::Command command, run::MacSource& source);
int runReset(const Options& o);
int runTerm(const Options& o);
int runPorts(const Options& o);
// -p auto: the one port whose board answers a reset with the loader's
// banner; false with why when none or several do.
bool resolveAutoPort(Options* o, std::string* why);
int runSim(const Options& o);
int runImage(const Options& o);
int runPool(const Options& o);
int runJob(const Options& o);
int runRecords(const Options& o);
// station --job NAME: the released job read from the record database and
// checked (released, not retired, its image as released), its settings put
// in place of the station's own; false with why.
bool LoadReleasedJob(Options* o, OptionTable* table, const config::Settings& settings, std::string* why);
int runHistory(const Options& o);
int runReport(const Options& o);
int runStation(const Options& o, const OptionTable& table);
int runConfig(const Options& o, const OptionTable& table, const config::Settings& settings);

}  // namespace cli
