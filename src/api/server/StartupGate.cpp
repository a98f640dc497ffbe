/*
 * Describes a gateway's start-up to browsers and health checks, as JSON and as a self-contained
 * splash page. The page polls /health/startup and reads the status and phase fields that
 * statusJson writes, reloading once the status is "ready". Until the gate opens, statusJson
 * reports phase and elapsed time; afterwards it reports the first device scan instead. One mutex
 * guards the phase and the start time, the open flag is atomic, and the scan tracker locks for
 * itself.
 */
#include "api/server/StartupGate.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "api/server/SplashMark.h"

namespace arvane::api {

namespace {

// The theme script runs in the head, before the body is drawn, so the page does not flash in the
// wrong colours. Each poll is scheduled only after the last one ended, so polls never overlap.
// Five failures in a row change the label and stretch the wait from 1 to 2.5 seconds; an answer
// that parses resets the count. The seconds shown count from the page's loading, not from the
// gateway's start.
constexpr const char* kSplashPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Arvane Kordo — Starting</title>
<script>
(function () {
  var t = "system";
  try { var s = localStorage.getItem("arvane.theme"); if (s === "light" || s === "dark" || s === "system") t = s; } catch (e) {}
  if (t === "system") {
    var dark = window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches;
    t = dark ? "dark" : "light";
  }
  document.documentElement.setAttribute("data-theme", t);
})();
</script>
<style>
:root { --bg:#f4f5f7; --text:#1b2030; --bright:#0c0e13; --dim:#5e6575; --line:#e0e3e9; --accent:#1f5fff; --wash:rgba(255,255,255,.6); --hint:#5e6575; }
:root[data-theme="dark"] { --bg:#0a0b0e; --text:#d8dbe2; --bright:#f1f2f5; --dim:#808696; --line:#262a33; --accent:#5c8dff; --wash:rgba(19,21,26,.6); --hint:#808696; }
html,body { height:100%; margin:0; }
body { background:var(--bg) radial-gradient(circle at center, var(--wash), transparent 60%); color:var(--text);
  font-family:"Geist","Segoe UI",system-ui,-apple-system,sans-serif; display:flex; align-items:center; justify-content:center; }
.card { max-width:30rem; padding:2rem; text-align:center; transition:opacity .35s; }
.card.ready { opacity:0; }
.mark { display:block; margin:0 auto 1rem; }
.mark-dark { display:none; }
:root[data-theme="dark"] .mark-dark { display:block; }
:root[data-theme="dark"] .mark-light { display:none; }
h1 { font-size:1.35rem; font-weight:600; letter-spacing:.45em; color:var(--bright); margin:0 0 .5rem; }
h1 span { color:var(--dim); font-weight:400; }
.sub { color:var(--accent); font-size:.8rem; text-transform:uppercase; letter-spacing:.2em; margin-bottom:1.25rem; }
.bar { height:4px; max-width:21rem; margin:0 auto 1.25rem; border-radius:999px; background:var(--line); overflow:hidden; }
.band { height:100%; width:200%; background:linear-gradient(90deg,#cb1eff,#2a42ff 16%,#15e4ff 32%,#06aa00 48%,#fff805 64%,#ff5502 80%,#ff0000);
  animation:slide 2.4s linear infinite; }
@keyframes slide { from { transform:translateX(0); } to { transform:translateX(-50%); } }
.dots::after { content:""; animation:dots 1.5s steps(4) infinite; }
@keyframes dots { 0% { content:""; } 25% { content:"."; } 50% { content:".."; } 75% { content:"..."; } }
.elapsed { color:var(--dim); font-size:.8rem; font-variant-numeric:tabular-nums; min-height:1em; margin-top:.5rem; }
.hint { position:fixed; bottom:1rem; left:0; right:0; text-align:center; color:var(--hint); font-size:.8rem; }
@media (prefers-reduced-motion: reduce) { .band, .dots::after { animation:none; } }
</style>
</head>
<body>
<div class="card" id="card">
<!--splash-mark-->
<h1>ARVANE <span>KORDO</span></h1>
<div class="sub">Kordo starting</div>
<div class="bar"><div class="band"></div></div>
<div><span id="phase">Starting</span><span class="dots"></span></div>
<div class="elapsed" id="elapsed"></div>
</div>
<div class="hint">This page refreshes automatically when Kordo is ready.</div>
<script>
(function () {
  var loaded = Date.now(), failures = 0, done = false;
  var phase = document.getElementById("phase"), elapsed = document.getElementById("elapsed");
  function tick() {
    if (done) return;
    var s = Math.floor((Date.now() - loaded) / 1000);
    elapsed.textContent = s >= 3 ? s + "s" : "";
  }
  function poll() {
    if (done) return;
    fetch("/health/startup", { cache: "no-store" }).then(function (r) { return r.json(); }).then(function (doc) {
      failures = 0;
      if (doc && doc.status === "ready") {
        done = true;
        phase.textContent = "Ready";
        document.getElementById("card").classList.add("ready");
        setTimeout(function () { location.reload(); }, 400);
        return;
      }
      if (doc && typeof doc.phase === "string" && doc.phase !== "") phase.textContent = doc.phase;
      setTimeout(poll, 1000);
    }).catch(function () {
      failures += 1;
      if (failures >= 5) phase.textContent = "Waiting for Kordo";
      setTimeout(poll, failures >= 5 ? 2500 : 1000);
    });
  }
  tick();
  setInterval(tick, 1000);
  poll();
})();
</script>
</body>
</html>
)HTML";

}  // namespace

// Arming again starts a fresh scan, as it clears an earlier completion.
void FirstScanTracker::arm(PendingFn pending, std::int64_t timeoutMs, ClockFn clock) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(pending);
  // The clock must be in place before the deadline is computed from it below. An empty one falls
  // back to the steady clock, which changes of the system time do not move.
  clock_ = clock ? std::move(clock) : ClockFn([] { return std::chrono::steady_clock::now(); });
  timeoutMs_ = timeoutMs;
  deadline_ = clock_() + std::chrono::milliseconds(timeoutMs);
  complete_ = false;
}

// Taking the lock waits for a running snapshot, so once this returns the old callback is not
// called again and whatever it captured may go away.
void FirstScanTracker::disarm() {
  std::lock_guard lock(mutex_);
  pending_ = nullptr;
  complete_ = true;
}

// Both callbacks run with the mutex held, so they must not call back into this tracker. Armed with
// 30000 ms and asked 12000 ms later while two devices are pending, it returns complete = false,
// devicesPending = 2 and deadlineMs = 18000.
FirstScanStatus FirstScanTracker::snapshot() {
  std::lock_guard lock(mutex_);
  FirstScanStatus status;
  if (complete_ || !pending_) return status;
  const auto now = clock_();
  const auto names = pending_();
  // Completion is kept: a device that turns pending later does not reopen the scan until arm is
  // called again. Reaching the deadline exactly counts as passed.
  if (names.empty() || now >= deadline_) {
    complete_ = true;
    return status;
  }
  status.complete = false;
  status.devicesPending = names.size();
  // This is the time left, not a point in time. It is rounded down, so it can read 0 in the last
  // millisecond.
  status.deadlineMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
  return status;
}

StartupGate::StartupGate(std::chrono::steady_clock::time_point start) : start_(start) {}

void StartupGate::setPhase(std::string label) {
  std::lock_guard lock(mutex_);
  phase_ = std::move(label);
}

std::string StartupGate::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

void StartupGate::open() { open_.store(true); }

bool StartupGate::isOpen() const { return open_.load(); }

std::int64_t StartupGate::elapsed() const {
  std::chrono::steady_clock::time_point start;
  {
    // backdateStart can move the start from another thread, so it is copied under the lock.
    std::lock_guard lock(mutex_);
    start = start_;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  // Whole seconds, rounded down: 2.9 seconds give 2.
  return ns / 1'000'000'000;
}

// Makes the gateway look older: 60 seconds applied 5 seconds after the start make elapsed return
// 65.
void StartupGate::backdateStart(std::uint64_t seconds) {
  std::lock_guard lock(mutex_);
  start_ -= std::chrono::seconds(seconds);
}

// The exact status path is tested first because it would also match the "/health/" prefix.
// Prefixes include their closing slash, so "/healthy" and a bare "/api" are pages.
GatePathClass StartupGate::classifyPath(std::string_view path) {
  if (path == "/health/startup") return GatePathClass::StartupStatus;
  if (path == "/health" || path.starts_with("/health/")) return GatePathClass::Health;
  if (path.starts_with("/api/") || path.starts_with("/ws/")) return GatePathClass::ApiOrSocket;
  return GatePathClass::Page;
}

std::string StartupGate::statusJson() {
  nlohmann::json doc;
  // The flag is read once, so a document is wholly of one form even if the gate opens meanwhile.
  // phase() and elapsed() each lock mutex_, so it must not be held here.
  if (!isOpen()) {
    doc["status"] = "starting";
    doc["phase"] = phase();
    doc["elapsedSeconds"] = elapsed();
  } else {
    // Asking can itself finish the scan, as the snapshot records completion when it sees it.
    const auto scan = firstScan_.snapshot();
    doc["status"] = "ready";
    doc["firstScan"] = {{"complete", scan.complete},
                        {"devicesPending", scan.devicesPending},
                        {"deadlineMs", scan.deadlineMs}};
  }
  return doc.dump();
}

// The open flag is not consulted, so the caller has to check the gate before sending this.
std::string StartupGate::startingJson() const {
  nlohmann::json doc{{"error", "GATEWAY_STARTING"},
                     {"message", "Arvane Kordo is starting up. Retry shortly."},
                     {"status", "starting"},
                     {"phase", phase()}};
  return doc.dump();
}

std::string StartupGate::splashPage() {
  // The mark goes in at the marker comment of the card.
  static constexpr std::string_view kMarker = "<!--splash-mark-->";
  std::string page = kSplashPage;
  // Without the marker the page is still returned, just without its mark.
  if (const auto at = page.find(kMarker); at != std::string::npos)
    page.replace(at, kMarker.size(), splashMarkSvg());
  return page;
}

// Keep this in step with the page: its styles and scripts are inline, and its polling needs
// connect-src 'self'.
const char* StartupGate::splashCsp() {
  return "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
         "connect-src 'self'; img-src data:";
}

}  // namespace arvane::api
