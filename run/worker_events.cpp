#include "run/worker_events.h"

#include "jobs/job.h"

namespace run {
namespace {

using Json = nlohmann::ordered_json;

// A value that is no string comes back as its JSON text, so the number 5 gives "5"; a missing key
// gives "".
std::string text(const Json& e, const char* key) {
    auto it = e.find(key);
    if (it == e.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

}  // namespace

Applied applyEvent(PortModel& m, const Json& e) {
    Applied a;
    const std::string kind = text(e, "event");
    const unsigned bank = e.contains("bank") && e["bank"].is_number() ? e["bank"].get<unsigned>() : 0;
    if (kind == "step" || kind == "step_failed") {
        jobs::Step step;
        if (!jobs::StepFromKey(text(e, "step_key"), &step)) return a;
        a.change = Change::Step;
        a.ok = kind == "step";
        m.stepEnded(bank, step, a.ok);
    } else if (kind == "progress") {
        m.progress(e.value("bytes", 0L), e.value("size", 0L));
    } else if (kind == "waiting") {
        m.waiting(text(e, "for"), e.value("seconds", 0.0));
    } else if (kind == "verify") {
        a.change = Change::Verify;
        if (bank) m.bank = bank;
        a.ok = e.value("match", false);
        a.target = text(e, "target");
        a.image = text(e, "image");
    } else if (kind == "mac") {
        m.mac = text(e, "mac");
    } else if (kind == "record") {
        a.change = Change::Record;
        m.record(e.value("pending", false) ? text(e, "reason") : "");
    } else if (kind == "station") {
        StationState s;
        if (!StateFromWord(text(e, "state"), &s.kind)) return a;
        s.why = text(e, "reason");
        s.board = e.value("board", 0);
        s.passed = e.value("passed", 0);
        s.failed = e.value("failed", 0);
        a.stationEvent = true;
        const bool changed = !m.hasState || s.kind != m.state.kind || s.why != m.state.why;
        m.stationState(s);
        if (changed) a.change = Change::StationState;
    } else if (kind == "result" && m.station && !e.contains("passed")) {
        // A board of a station; one refused before anything was sent is no board's result.
        a.change = Change::BoardEnded;
        a.ok = e.value("ok", false);
        a.notProgrammed = e.value("exit", 0) == kWorkerRefused;
        a.interrupted = !a.ok && e.value("exit", 0) == kWorkerInterrupted;
        if (!a.notProgrammed)
            m.boardEnded(a.ok ? BoardEnd::Kind::Passed : a.interrupted ? BoardEnd::Kind::Interrupted : BoardEnd::Kind::Failed,
                         text(e, "mac"), text(e, "reason"), text(e, "serial"));
        // The board's log could not be written: its line says so.
        if (!a.notProgrammed && e.contains("log_error")) m.lastBoard += " (its log is incomplete)";
    } else if (kind == "result") {
        a.change = Change::Result;
        if (e.contains("incomplete") && e["incomplete"].is_array())
            for (const auto& id : e["incomplete"])
                if (id.is_number_integer()) m.incomplete.push_back(id.get<long long>());
        m.result(text(e, "reason"), text(e, "mac"));
    } else if (kind == "pool_low") {
        a.change = Change::PoolLow;
        m.poolLow = text(e, "reason");
    } else if (kind == "pool") {
        m.pool = text(e, "pool");
        m.poolFree = e.value("free", -1LL);
    } else if (kind == "code_refused") {
        a.change = Change::CodeRefused;
        a.code = text(e, "code");
        a.reason = text(e, "reason");
    }
    return a;
}

}  // namespace run
