// What one live-transcript update costs to render at 1 minute and at 2 hours of text, and how long
// the record page takes to show a 1-minute and a 3-hour record, measured in the application's own
// web view. Events reach the page through the shell's own dispatch, as the core sends them.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "shell/webdriver_client.h"
#include "support/temp_folder.h"

namespace {

using corvel::Json;
using corvel::Result;
namespace fs = std::filesystem;

constexpr const char* kPrelude = R"(
const wait = (check, ms = 60000) => new Promise((resolve, reject) => {
  const end = Date.now() + ms;
  const tick = () => { let v; try { v = check(); } catch (e) { v = undefined; }
    if (v) resolve(v); else if (Date.now() > end) reject(new Error('timed out')); else setTimeout(tick, 20); };
  tick();
});
const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const median = (values) => { const s = [...values].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const send = (event, payload) => window.__corvel__.__dispatch(event, JSON.stringify(payload));
)";

Json run(corvel::shell::testing::WebDriver& driver, const std::string& body) {
  const Result<Json> outcome = driver.run_async(std::string(kPrelude) + "(async () => {" + body +
                                                "})().then((v) => done({v}), (e) => done({error: String(e.message || e)}));");
  if (!outcome.ok()) {
    std::fprintf(stderr, "%s\n", outcome.error().c_str());
    std::exit(1);
  }
  if (outcome->contains("error")) {
    std::fprintf(stderr, "%s\n", outcome->value("error", "").c_str());
    std::exit(1);
  }
  return outcome->value("v", Json());
}

// One update's cost: the event handled, the view updated and laid out (forced), averaged over
// `updates` updates that each append a few words. Frames are not waited for inside the timing:
// the test desktop's window gets few of them, and the page's clock counts whole milliseconds.
constexpr const char* kTranscriptCost = R"(
  const words = WORDS, updates = 50;
  const base = Array.from({ length: words }, (_, i) => (i % 12 === 11 ? 'word.' : 'word')).join(' ');
  send('streaming-status', { is_recording: true, duration: 1, error: null });
  await wait(() => document.querySelector('.recording .transcript-text'));
  send('transcription-update', { text: base, is_final: false });
  await frame();
  let text = base;
  const rounds = [];
  for (let round = 0; round < 5; round++) {
    const start = performance.now();
    for (let i = 0; i < updates; i++) {
      text += ' more words here' + (i % 3 === 2 ? '.' : '');
      send('transcription-update', { text, is_final: false });
      await new Promise((resolve) => setTimeout(resolve, 0));
      void document.querySelector('.recording .transcript-text').scrollHeight;
    }
    rounds.push((performance.now() - start) / updates);
  }
  send('streaming-status', { is_recording: false, duration: 0, error: null });
  return median(rounds);
)";

// A record of `segments` segments is stored, then opened from the history list; timed from the click
// to the page showing its first segments (a long record gets the rest in batches after that, also
// reported). The command's own time is measured beside it.
constexpr const char* kDetailOpen = R"(
  const count = SEGMENTS;
  const id = crypto.randomUUID();
  const segments = Array.from({ length: count }, (_, i) => ({ id: 0, recordId: id, idx: i, startTime: i * 5.4,
    endTime: i * 5.4 + 5, text: 'This is sentence number ' + i + ' of the record.', speaker: null, isEdited: false }));
  await window.__corvel__.invoke('create_history_record', { record: { id, createdAt: new Date().toISOString(),
    audioPath: '/nonexistent/bench.wav', audioCopied: false, durationSecs: count * 5.4, language: 'english', modelId: 'bench',
    fullText: segments.map((s) => s.text).join(' '), isEdited: false, status: 'completed' }, segments, copyAudio: false });
  let commandStart = performance.now();
  await window.__corvel__.invoke('get_history_record', { id });
  const command = performance.now() - commandStart;
  return { id, command };
)";

}  // namespace

int main() {
  corvel::test::TempFolder home;
  for (const char* folder : {"home", "data", "state", "cache", "tmp"}) fs::create_directories(home.path() / folder);
  auto started = corvel::shell::testing::WebDriver::start({
      {"HOME", (home.path() / "home").string()},
      {"XDG_DATA_HOME", (home.path() / "data").string()},
      {"XDG_STATE_HOME", (home.path() / "state").string()},
      {"XDG_CACHE_HOME", (home.path() / "cache").string()},
      {"TMPDIR", (home.path() / "tmp").string()},
  });
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  auto& driver = **started;
  if (!driver.open_session(CORVEL_APP_BINARY).ok() || !driver.set_script_timeout(std::chrono::seconds(300)).ok() ||
      !driver.navigate("corvel://localhost/index.html").ok()) {
    std::fprintf(stderr, "no session\n");
    return 1;
  }
  run(driver, "localStorage.setItem('corvel-voice-setup-skipped', 'true'); return true;");
  (void)driver.navigate("corvel://localhost/index.html");
  run(driver, "await wait(() => document.querySelector('.record-row')); await new Promise((r) => setTimeout(r, 1000)); return true;");

  auto transcript = [&](int words) {
    std::string body = kTranscriptCost;
    body.replace(body.find("WORDS"), 5, std::to_string(words));
    return run(driver, body).get<double>();
  };
  const double minute = transcript(150);      // about 150 words a minute
  const double two_hours = transcript(20000);  // about 2 hours of speech
  std::printf("live transcript update, 1 min (150 words):     %.3f ms\n", minute);
  std::printf("live transcript update, 2 h (20,000 words):    %.3f ms  (%.2fx)\n", two_hours, two_hours / minute);

  auto detail = [&](int segments) {
    std::string body = kDetailOpen;
    body.replace(body.find("SEGMENTS"), 8, std::to_string(segments));
    const Json made = run(driver, body);
    (void)driver.navigate("corvel://localhost/index.html");
    const Json opened = run(driver, R"(
      const id = )" + corvel::dump_json(made.value("id", "")) + R"(;
      const row = await wait(() => [...document.querySelectorAll('.history .row .open')][0]);
      await frame();
      const start = performance.now();
      row.click();
      const until = (count) => new Promise((resolve) => {
        const check = () => document.querySelectorAll('.detail .item').length >= count ? resolve() : setTimeout(check, 1);
        check();
      });
      await until(1);
      void document.querySelector('.detail .transcript').scrollHeight;
      const shown = performance.now() - start;
      await until()" + std::to_string(segments) + R"();
      return { shown, all: performance.now() - start };)");
    std::printf("  (%d segments: all of them on the page after %.1f ms)\n", segments, opened.value("all", 0.0));
    return std::pair{opened.value("shown", 0.0), made.value("command", 0.0)};
  };
  const auto [short_open, short_command] = detail(11);
  const auto [long_open, long_command] = detail(2000);
  std::printf("record page open, 1 min (11 segments):         %.1f ms (command %.1f ms)\n", short_open, short_command);
  std::printf("record page open, 3 h (2,000 segments):        %.1f ms (command %.1f ms)  page part %.2fx\n", long_open,
              long_command, (long_open - long_command) / std::max(1.0, short_open - short_command));
  return 0;
}
