// vesk-cli report: a period of the records as a line manager asks about it,
// on a terminal, as JSON, as CSV tables and as one HTML page with plots.
#include <ctime>

#include "cli/commands.h"
#include "cli/job_run.h"
#include "cli/output.h"
#include "cli/records_view.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
#include "records/database.h"
#include "report/model.h"
#include "report/render.h"
#include "run/checks.h"

namespace cli {

int runReport(const Options& o) {
    std::string why;
    const std::time_t now = std::time(nullptr);
    report::Filter f;
    if (!periodOf(o, "today", now, &f.since, &f.until, &why)) return setupError(o, why);
    f.station = o.stationGiven ? o.stationName : "";
    f.port = o.portGiven ? o.ports.front().text() : "";
    f.image = o.reportImage;
    f.pool = o.reportPool;
    f.job = o.job;
    f.part = o.part;
    f.lowStock = o.poolLow;
    for (const std::string& text : o.shifts) {
        report::Shift s;
        if (!report::ParseShift(text, &s, &why)) return setupError(o, why);
        f.shifts.push_back(s);
    }
    auto store = openStore(o, &why, true);
    if (!store) return setupError(o, why);
    report::Report r;
    const records::Result built = o.against ? report::BuildAgainst(*store, f, now, &r) : report::Build(*store, f, now, &r);
    if (!built.ok()) return setupError(o, built.why);
    std::string csv;
    if (o.csv) {
        bool known = false;
        csv = report::Csv(r, o.table, platform::isTerminal(1), &known);
        if (!known)
            return setupError(o, "no table " + o.table + " in the report (summary, steps, stations, ports, times, images, "
                                 "jobs, pools, hours, days, shifts, open, against with --against)");
    }
    if (!o.html.empty()) {
        if (const run::Verdict clash = run::OutputOverKeptFile(o.html, "--html", run::KeptFiles(records::Locate(o.db), {}, ""));
            !clash.ok())
            return setupError(o, clash.why);
        // Written aside and renamed: a page that cannot be written whole
        // (a full disk) leaves the one before as it was.
        std::string failed;
        if (!platform::replaceFileDurably(o.html, report::Html(r, store->database().name()), &failed))
            return setupError(o, "cannot write " + o.html + ": " + failed);
        if (!o.json && !o.quiet) err("report: " + o.html + "\n");
    }
    if (o.json) {
        jsonLine(report::Json(r));
        jsonLine({{"event", "result"}, {"ok", true}, {"exit", kExitOk}, {"database", store->database().name()}});
    } else if (o.csv) {
        out(csv);
    } else if (!o.quiet || o.html.empty()) {
        out(report::Text(r, store->database().name()) +
            (r.attempts.attempts ? "" : whyNothingFound(*store, report::QueryOf(f))));
    }
    return kExitOk;
}

}  // namespace cli
