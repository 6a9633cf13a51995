// What one live-transcript update costs to render at 1 minute and at 2 hours of text (plain text,
// speaker labels, a meeting's two channels; beside it what reading so large an event costs
// alone), and how long the record page takes to show a 1-minute and a 3-hour record, measured in
// the application's own web view. Events reach the page through the shell's own dispatch, as the core sends them.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
// Each round's events are written out before its clock starts: turning them into text is the
// core's work, in another process; reading them is the page's.
//
// KIND picks the transcript: plain text ("text-only" updates, as without speaker labels), speaker
// labels (segments of two speakers in turns), or a meeting (the microphone's and the system's
// segments in two events, the panel's meeting switch on).
constexpr const char* kTranscriptCost = R"(
  const words = WORDS, kind = KIND, updates = 50;
  const meeting = kind === 'meeting';
  const toggle = () => [...document.querySelectorAll('label.toggle')].find((l) => l.textContent.includes('Meeting')).querySelector('input');
  if (meeting) toggle().click();
  // About ten words a segment, as the live loop cuts them; a sentence every twelve words.
  const segments = [], remote = [];
  let text = '';
  for (let i = 0; i < words; i += 10) {
    const piece = Array.from({ length: Math.min(10, words - i) }, (_, j) => ((i + j) % 12 === 11 ? 'word.' : 'word')).join(' ');
    const channel = meeting && (i / 10) % 4 >= 2 ? remote : segments;
    channel.push({ text: (i ? ' ' : '') + piece, start: i * 0.4, end: i * 0.4 + 4,
      speaker: meeting ? (channel === remote ? 'remote' : 'local') : kind === 'speakers' ? 'Speaker ' + (1 + ((i / 30) | 0) % 2) : null });
    text += (i ? ' ' : '') + piece;
  }
  const event = (round, i) => {
    const added = ' more words here' + (i % 3 === 2 ? '.' : '');
    text += added;
    if (kind === 'text') return ['transcription-update', JSON.stringify({ text, is_final: false })];
    const channel = meeting && i % 2 === 1 ? remote : segments;
    const last = channel[channel.length - 1];
    // Every third update a new segment; between them the last one grows, as the core redoes it.
    if (i % 3 === 0) channel.push({ text: added, start: last.end, end: last.end + 2, speaker: last.speaker });
    else channel[channel.length - 1] = { ...last, text: last.text + added, end: last.end + 1 };
    return channel === remote
      ? ['remote-transcription-update', JSON.stringify({ text, is_final: false, segments: remote })]
      : ['transcription-update', JSON.stringify({ text, is_final: false, segments })];
  };
  send('streaming-status', { is_recording: true, duration: 1, error: null });
  const area = await wait(() => document.querySelector('.recording .transcript-text'));
  send('transcription-update', { text, is_final: false, segments: kind === 'text' ? null : segments });
  if (meeting) send('remote-transcription-update', { text, is_final: false, segments: remote });
  await frame();
  // The same loop with the events only read, not handed to the page: what the event's size costs
  // whatever the page does with it (reading and collecting it, and the loop's own wait).
  let read;
  const timed = async (round, deliver) => {
    const events = Array.from({ length: updates }, (_, i) => event(round, i));
    const start = performance.now();
    for (const [name, payload] of events) {
      if (deliver) window.__corvel__.__dispatch(name, payload);
      else read = JSON.parse(payload);
      await new Promise((resolve) => setTimeout(resolve, 0));
      void area.scrollHeight;
    }
    return (performance.now() - start) / updates;
  };
  const rounds = [], reading = [];
  for (let round = 0; round < 5; round++) {
    rounds.push(await timed(round, true));
    reading.push(await timed(round, false));
  }
  send('streaming-status', { is_recording: false, duration: 0, error: null });
  await wait(() => document.querySelector('.record-row'));
  if (meeting) toggle().click();
  return { update: median(rounds), reading: median(reading) };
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
    audioPath: AUDIO, audioCopied: false, durationSecs: count * 5.4, language: 'english', modelId: 'bench',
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

  auto transcript = [&](int words, const char* kind) {
    std::string body = kTranscriptCost;
    body.replace(body.find("WORDS"), 5, std::to_string(words));
    body.replace(body.find("KIND"), 4, corvel::dump_json(kind));
    const Json figures = run(driver, body);
    return std::pair{figures.value("update", 0.0), figures.value("reading", 0.0)};
  };
  for (const auto& [kind, label] : {std::pair{"text", "plain text"}, std::pair{"speakers", "speaker labels"},
                                    std::pair{"meeting", "meeting, two channels"}}) {
    const auto [minute, minute_reading] = transcript(150, kind);        // about 150 words a minute
    const auto [two_hours, two_hours_reading] = transcript(20000, kind);  // about 2 hours of speech
    const double page_minute = minute - minute_reading, page_two_hours = two_hours - two_hours_reading;
    std::printf("live transcript update, %s:\n", label);
    std::printf("  1 min (150 words):     %.3f ms  (reading the event alone %.3f ms, the page's own part %.3f ms)\n",
                minute, minute_reading, page_minute);
    std::printf("  2 h (20,000 words):    %.3f ms  (reading the event alone %.3f ms, the page's own part %.3f ms)  %.2fx\n",
                two_hours, two_hours_reading, page_two_hours, two_hours / minute);
  }

  // A record may name only audio the system wrote: a file in its temporary folder (not a WAV, so
  // that no waveform is made of it).
  const fs::path audio = home.path() / "tmp" / "corvel-voice" / "bench.mp3";
  fs::create_directories(audio.parent_path());
  fs::permissions(audio.parent_path(), fs::perms::owner_all);
  std::ofstream(audio) << "not really audio";
  auto detail = [&](int segments) {
    std::string body = kDetailOpen;
    body.replace(body.find("SEGMENTS"), 8, std::to_string(segments));
    body.replace(body.find("AUDIO"), 5, corvel::dump_json(audio.string()));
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
