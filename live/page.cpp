// The status page: one HTML page with its style and script inline, that
// asks for /status.json every second and draws a tile a port. What the
// records and the workers wrote (station and port names, reasons) is put
// in as text, never as markup.
#include "live/status.h"
#include "report/plot.h"

namespace live {
namespace {

// The template that Page fills at its four @...@ markers; the figures and tiles come from the
// script. poll() hands each answer to draw(), which reads the keys that StatusJson writes, so a
// key renamed there must be renamed here too. The next poll is set only after the last one ended,
// so slow answers do not pile up. In look() the order decides the colour: a warning or a held
// state goes before programming, and that before the last board's result. The text must not hold
// the raw string's own end mark, a closing bracket followed by PAGE and a quote.
const char* const kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>@TITLE@</title>
<style>
  :root { color-scheme: light; }
  body { margin: 0; font-family: system-ui, sans-serif; background: #eef0f3; color: #1c1f24; }
  header { display: flex; flex-wrap: wrap; align-items: baseline; gap: 0.4em 2em; padding: 0.6em 1em;
           background: #1c1f24; color: #fff; }
  header h1 { font-size: 1.6em; margin: 0; }
  header .job { font-size: 1.2em; font-weight: bold; }
  .figure { font-size: 1.3em; }
  .figure b { font-size: 1.4em; }
  #note { padding: 0.5em 1em; font-size: 1.2em; font-weight: bold; }
  #note:empty { display: none; }
  #note.bad { background: #fde2a7; }
  #tiles { display: grid; grid-template-columns: repeat(auto-fill, minmax(16em, 1fr)); gap: 0.6em; padding: 0.8em; }
  .tile { background: #fff; border: 0.35em solid #9aa3ad; border-radius: 0.4em; padding: 0.5em 0.7em; }
  .tile h2 { margin: 0; font-size: 1.5em; overflow-wrap: anywhere; }
  .state { font-size: 1.6em; font-weight: bold; margin: 0.15em 0; }
  .doing, .last, .counts, .warn { font-size: 1.05em; margin: 0.15em 0; overflow-wrap: anywhere; }
  .warn { font-weight: bold; color: #8a1c00; }
  .warn:empty { display: none; }
  .bar { height: 0.7em; background: #dde1e6; border-radius: 0.35em; overflow: hidden; }
  .bar > div { height: 100%; background: #1f6fd1; width: 0; }
  .pass { border-color: #1e8e3e; } .pass .state { color: #1e7a36; }
  .fail { border-color: #c5221f; } .fail .state { color: #b3261e; }
  .busy { border-color: #1f6fd1; } .busy .state { color: #1a5db0; }
  .held { border-color: #e8a200; background: #fff8e6; } .held .state { color: #8a5a00; }
  .off { opacity: 0.6; }
  footer { padding: 0.4em 1em; color: #555; }
</style>
</head>
<body>
<header>
  <h1 id="station">@STATION@</h1>
  <span class="job" id="job">@JOB@</span>
  <span class="figure">passed <b id="passed">-</b></span>
  <span class="figure">failed <b id="failed">-</b></span>
  <span class="figure">boards <b id="boards">-</b></span>
  <span class="figure">interrupted <b id="interrupted">-</b></span>
  <span class="figure" title="passed / (passed + failed); interrupted boards are not counted">yield <b id="yield">-</b></span>
  <span class="figure" title="units whose first attempt passed, of the units tried">first pass <b id="fpy">-</b></span>
  <span class="figure">per hour <b id="rate">-</b></span>
  <span class="figure" id="pools"></span>
</header>
<div id="note"></div>
<main id="tiles"></main>
<footer id="foot">Vesk @VERSION@ &middot; read-only &middot; updated every second</footer>
<script>
"use strict";
const el = (tag, cls, text) => { const e = document.createElement(tag); if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text; return e; };
const words = { starting: "STARTING", waiting: "WAITING FOR A BOARD", key: "SCAN THE NEXT BOARD",
  database: "HELD: DATABASE AWAY", lost: "HELD: PORT LOST", programming: "PROGRAMMING",
  remove: "TAKE THE BOARD OUT", stopped: "STOPPED" };
function look(p) {
  if (p.state === "database" || p.state === "lost" || p.warning) return "held";
  if (p.state === "programming") return "busy";
  if (p.state === "stopped") return "off";
  if (p.last_board.startsWith("PASS")) return "pass";
  if (p.last_failed) return "fail";
  return "";
}
function stateWords(p) {
  if (p.state === "remove" && p.last_board.startsWith("PASS")) return "PASS: TAKE IT OUT";
  if (p.state === "remove" && p.last_failed) return "FAIL: TAKE IT OUT";
  return words[p.state] || p.state.toUpperCase();
}
function draw(s) {
  document.getElementById("passed").textContent = s.shift.passed;
  document.getElementById("failed").textContent = s.shift.failed;
  document.getElementById("boards").textContent = s.shift.boards;
  document.getElementById("interrupted").textContent = s.shift.interrupted;
  const percent = v => v === null ? "-" : v.toFixed(1) + " %";
  document.getElementById("yield").textContent = percent(s.shift.yield_percent);
  document.getElementById("fpy").textContent = percent(s.shift.first_pass_yield_percent);
  document.getElementById("rate").textContent = s.shift.passed_per_hour === null ? "-" : s.shift.passed_per_hour.toFixed(0);
  document.getElementById("pools").textContent = s.pools.map(p => "pool " + p.pool + ": " + p.free + " free" +
    (p.low ? " (LOW)" : "")).join("  ");
  const warnings = s.ports.filter(p => p.warning).map(p => p.port + ": " + p.warning);
  const note = document.getElementById("note");
  note.textContent = warnings.join("  |  ") || (s.ended ? "The station has stopped." : "");
  note.className = warnings.length ? "bad" : "";
  const tiles = document.getElementById("tiles");
  tiles.replaceChildren(...s.ports.map(p => {
    const t = el("section", "tile " + look(p));
    t.append(el("h2", "", p.port), el("div", "state", stateWords(p)), el("div", "doing", p.doing));
    if (p.progress_percent !== null) {
      const bar = el("div", "bar"), fill = el("div");
      fill.style.width = p.progress_percent.toFixed(0) + "%";
      bar.append(fill);
      t.append(bar);
    }
    t.append(el("div", "last", p.last_board ? "last: " + p.last_board + (p.last_ended ? " at " + p.last_ended : "") : ""),
             el("div", "counts", "passed " + p.passed + "  failed " + p.failed +
               (p.record_pending ? "  record pending" : "")),
             el("div", "warn", p.warning));
    return t;
  }));
  // The station's own clock (its time zone), not the reader's.
  document.getElementById("foot").textContent = "Vesk " + s.version + " \u00b7 read-only \u00b7 started " +
    s.started_local + " \u00b7 updated " + s.now_local + " (station time)";
}
async function poll() {
  try {
    const r = await fetch("status.json", { cache: "no-store" });
    if (r.ok) draw(await r.json());
  } catch (e) {
    document.getElementById("note").textContent = "The station does not answer (stopped, or the network).";
    document.getElementById("note").className = "bad";
  }
  setTimeout(poll, 1000);
}
poll();
</script>
</body>
</html>
)PAGE";

void replace(std::string& s, const std::string& what, const std::string& with) {
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

}  // namespace

// Fills in the names on the server, so they show before the script has its first answer; until
// then the figures read "-". The values go into the HTML source here, so each is escaped first,
// whereas the script sets textContent and needs no escaping. draw() does not touch the title, the
// station or the job: these stay as they were when the page was loaded, until it is loaded again.
// The footer with the version is rewritten at each draw.
std::string Page(const Snapshot& s) {
    // A copy for each request, since replace() works in place and the template is shared by all of
    // them.
    std::string page = kPage;
    // The name and the fixed words are joined first and escaped as one text. A marker added to the
    // template needs its own line here, or it is shown to the reader as it stands.
    replace(page, "@TITLE@", report::Escaped(s.station + " - Vesk station"));
    replace(page, "@STATION@", report::Escaped(s.station));
    // The same JobLine that StatusJson gives as the job's "line", so the page and the JSON word
    // the job alike.
    replace(page, "@JOB@", report::Escaped(JobLine(s.job)));
    replace(page, "@VERSION@", report::Escaped(s.version));
    return page;
}

}  // namespace live
