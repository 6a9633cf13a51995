// What one live-transcript update costs at 2 hours of text against 1 minute (plain text, speaker
// labels, a meeting's two channels), and how long the record page takes to show a 3-hour record
// against a 1-minute one, measured in the application's own web view and printed as ratios of
// interleaved rounds. Events reach the page through the shell's own dispatch, as the core sends
// them. Last, what the web processes spend while the recording view shows 2 hours of text and
// nothing changes. `pages_bench idle` measures that alone.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ratio.h"
#include "shell/event_listeners.h"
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

// The updates of one kind of transcript, at both sizes, as the core writes them: about ten words a
// segment, as the live loop cuts them, a sentence every twelve words. The i-th update redoes the
// last segment (of one channel) with other words and keeps the transcript's size, as the core
// redoes its last chunk: the 1-minute transcript stays a minute long however many rounds run.
// Updates repeat after six; each size gives those six as [event, payload text].
//
// KIND picks the transcript: plain text ("text-only" updates, as without speaker labels), speaker
// labels (segments of two speakers in turns), or a meeting (the microphone's and the system's
// segments in two events).
constexpr const char* kTranscriptUpdates = R"(
  const kind = KIND, sizes = [SHORT_WORDS, LONG_WORDS];
  const meeting = kind === 'meeting';
  const transcriptOf = (words) => {
    const local = [], remote = [];
    let text = '';
    for (let i = 0; i < words; i += 10) {
      const piece = Array.from({ length: Math.min(10, words - i) }, (_, j) => ((i + j) % 12 === 11 ? 'word.' : 'word')).join(' ');
      const channel = meeting && (i / 10) % 4 >= 2 ? remote : local;
      channel.push({ text: (i ? ' ' : '') + piece, start: i * 0.4, end: i * 0.4 + 4,
        speaker: meeting ? (channel === remote ? 'remote' : 'local') : kind === 'speakers' ? 'Speaker ' + (1 + ((i / 30) | 0) % 2) : null });
      text += (i ? ' ' : '') + piece;
    }
    return { text, local, remote };
  };
  const event = (transcript, i) => {
    const ending = [' more words here.', ' other words', ' and then some more.'][i % 3];
    if (kind === 'text') return ['transcription-update', JSON.stringify({ text: transcript.text + ending, is_final: false })];
    const remoteTurn = meeting && i % 2 === 1;
    const channel = remoteTurn ? transcript.remote : transcript.local;
    const last = channel[channel.length - 1];
    const segments = [...channel.slice(0, -1), { ...last, text: last.text + ending, end: last.end + 1 }];
    return remoteTurn
      ? ['remote-transcription-update', JSON.stringify({ text: transcript.text + ending, is_final: false, segments })]
      : ['transcription-update', JSON.stringify({ text: transcript.text + ending, is_final: false, segments })];
  };
  return sizes.map((words) => { const transcript = transcriptOf(words); return Array.from({ length: 6 }, (_, i) => event(transcript, i)); });
)";

// One update's cost: the delivery dispatched as the shell does (its JSON parse included), the
// microtasks the view's update runs in flushed, and the layout forced; no timer or frame is
// waited for inside the timing, so work that ends within such a wait still counts. A round is
// `updates` updates timed as one stretch (the page's clock is coarse); each round first sends
// its size's first six deliveries untimed (the first of each event whole), since the other size
// went before it.
//
// DELIVERIES holds, for each size, twelve [event, payload, sequence, kept, base]: what the shell
// sends for the six updates twice over. The timed updates repeat the second six, whose bases
// are the deliveries before them in that repeating order.
//
// The two sizes alternate, in turns of which goes first; the result is the ratio of each pair of
// rounds (long / short).
constexpr const char* kTranscriptCost = R"(
  const meeting = KIND === 'meeting', deliveries = DELIVERIES, rounds = ROUNDS, updates = 60;
  const toggle = () => [...document.querySelectorAll('label.toggle')].find((l) => l.textContent.includes('Meeting')).querySelector('input');
  if (meeting) toggle().click();
  send('streaming-status', { is_recording: true, duration: 1, error: null });
  const area = await wait(() => document.querySelector('.recording .transcript-text'));
  const flush = async () => { for (let i = 0; i < 3; i++) await null; };
  const dispatch = (delivery) => window.__corvel__.__dispatch(...delivery);
  const round = async (size) => {
    const warm = deliveries[size].slice(0, 6), cycle = deliveries[size].slice(6);
    for (const delivery of warm) dispatch(delivery);
    await frame();
    const start = performance.now();
    for (let i = 0; i < updates; i++) {
      dispatch(cycle[i % cycle.length]);
      await flush();
      void area.scrollHeight;
    }
    return (performance.now() - start) / updates;
  };
  const ratios = [], short = [], long = [];
  for (let r = 0; r < rounds + 1; r++) {
    let a, b;
    if (r % 2 === 0) { a = await round(0); b = await round(1); }
    else { b = await round(1); a = await round(0); }
    if (r === 0) continue;  // warming up
    short.push(a); long.push(b); ratios.push(b / a);
  }
  send('streaming-status', { is_recording: false, duration: 0, error: null });
  await wait(() => document.querySelector('.record-row'));
  if (meeting) toggle().click();
  return { ratios, short: median(short), long: median(long) };
)";

// What the shell sends a listening page for the updates, twice over, as [event, payload,
// sequence, kept, base]; a delivery's number is its place in the six, so that the second six
// repeat as they stand.
Json deliveries_of(const Json& updates) {
  corvel::shell::EventListeners listeners;
  Json out = Json::array();
  for (const char* event : {"transcription-update", "remote-transcription-update"}) listeners.add("main", event);
  std::uint64_t first = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Json& update : updates) {
      const std::string event = update[0].get<std::string>();
      const auto payload = corvel::parse_json_strict(update[1].get<std::string>());
      if (!payload.ok()) {
        std::fprintf(stderr, "%s\n", payload.error().c_str());
        std::exit(1);
      }
      const corvel::shell::Delivery delivery = listeners.deliver(event, *payload).front().second;
      if (first == 0) first = delivery.sequence;
      const auto place = [&](std::uint64_t sequence) { return std::to_string((sequence - first) % updates.size() + 1); };
      out.push_back({event, delivery.payload, place(delivery.sequence), delivery.kept,
                     delivery.kept.empty() ? "0" : place(delivery.base)});
    }
  }
  return out;
}

// Three stored records: one to warm the record page up on, a 1-minute and a 3-hour one. Each
// record's first words name it, so its row in the history list can be found.
constexpr const char* kStoreRecords = R"(
  const store = async (name, count) => {
    const id = crypto.randomUUID();
    const segments = Array.from({ length: count }, (_, i) => ({ id: 0, recordId: id, idx: i, startTime: i * 5.4,
      endTime: i * 5.4 + 5, text: (i ? '' : name + ' record. ') + 'This is sentence number ' + i + ' of the record.', speaker: null, isEdited: false }));
    await window.__corvel__.invoke('create_history_record', { record: { id, createdAt: new Date().toISOString(),
      audioPath: AUDIO, audioCopied: false, durationSecs: count * 5.4, language: 'english', modelId: 'bench',
      fullText: segments.map((s) => s.text).join(' '), isEdited: false, status: 'completed' }, segments, copyAudio: false });
  };
  await store('Warm-up', 11);
  await store('Short', 11);
  await store('Long', 2000);
  return true;
)";

// Opens each record from the history list, in turns of which goes first, timed from the click to
// the page showing the record's segments, laid out; then goes back to the list. The warm-up
// record is opened first and not counted.
constexpr const char* kDetailOpen = R"(
  const rounds = ROUNDS;
  const shown = () => new Promise((resolve) => {
    const ready = () => document.querySelector('.detail .item') && document.querySelector('.detail .meta').textContent.includes('duration')
      && !document.querySelector('.detail .meta').textContent.includes('--:--');
    if (ready()) return resolve();
    const watcher = new MutationObserver(() => { if (ready()) { watcher.disconnect(); resolve(); } });
    watcher.observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  const open = async (name) => {
    const row = await wait(() => [...document.querySelectorAll('.history .row')].find((r) => r.textContent.includes(name + ' record.')));
    await frame();
    const start = performance.now();
    row.querySelector('.open').click();
    await shown();
    void document.querySelector('.detail .transcript').scrollHeight;
    const took = performance.now() - start;
    await frame();
    document.querySelector('.detail button[aria-label="Back"]').click();
    await wait(() => document.querySelector('.history .row'));
    return took;
  };
  await open('Warm-up');
  const ratios = [], short = [], long = [];
  for (let r = 0; r < rounds; r++) {
    let a, b;
    if (r % 2 === 0) { a = await open('Short'); b = await open('Long'); }
    else { b = await open('Long'); a = await open('Short'); }
    short.push(a); long.push(b); ratios.push(b / a);
  }
  return { ratios, short: median(short), long: median(long) };
)";

// The recording view with 2 hours of plain text (20,000 words), left alone to settle.
constexpr const char* kIdleRecording = R"(
  const text = Array.from({ length: 20000 }, (_, i) => (i % 12 === 11 ? 'word.' : 'word')).join(' ');
  send('streaming-status', { is_recording: true, duration: 7200, error: null });
  await wait(() => document.querySelector('.recording .transcript-text'));
  send('transcription-update', { text, is_final: false });
  await wait(() => document.querySelector('.recording .transcript-text').textContent.length > text.length / 2);
  await new Promise((r) => setTimeout(r, 5000));
  return true;
)";

// A process's name, parent and processor time in seconds, from /proc/PID/stat; none once gone.
struct ProcessStat {
  std::string name;
  long parent = -1;
  double cpu_seconds = 0;
};

std::optional<ProcessStat> process_stat(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  ProcessStat stat;
  stat.name = line.substr(open + 1, close - open - 1);
  std::istringstream fields(line.substr(close + 2));
  std::string state, skipped;
  fields >> state >> stat.parent;
  for (int i = 0; i < 9; ++i) fields >> skipped;  // pgrp .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  stat.cpu_seconds = (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return stat;
}

// The processor time (in seconds) the web processes under this one have used so far.
double web_processes_cpu_seconds() {
  double seconds = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const long pid = std::atol(entry.path().filename().c_str());
    const auto stat = pid > 0 ? process_stat(pid) : std::nullopt;
    if (!stat || stat->name.rfind("WebKitWebProces", 0) != 0) continue;
    bool ours = false;
    for (auto up = process_stat(stat->parent); up && !ours && up->parent > 1; up = process_stat(up->parent)) {
      ours = up->parent == getpid();
    }
    if (ours) seconds += stat->cpu_seconds;
  }
  return seconds;
}

// The web processes' cores in use over ten one-second spans, median and spread.
corvel::bench::Spread idle_cores() {
  std::vector<double> cores;
  for (int span = 0; span < 10; ++span) {
    const double before = web_processes_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cores.push_back((web_processes_cpu_seconds() - before) / wall);
  }
  return corvel::bench::spread_of(cores);
}

// The idle recording view against the idle main page it opens from (with the overlay's page,
// all of the application's web processes).
void print_idle_recording(corvel::shell::testing::WebDriver& driver) {
  run(driver, "await new Promise((r) => setTimeout(r, 3000)); return true;");
  const auto page = idle_cores();
  run(driver, kIdleRecording);
  const auto recording = idle_cores();
  std::printf("web processes' cores, idle main page:           %.3f (min %.3f, max %.3f)\n", page.median, page.min, page.max);
  std::printf("web processes' cores, idle recording view, 2 h:  %.3f (min %.3f, max %.3f; goal under 0.1)%s\n",
              recording.median, recording.min, recording.max, recording.median < 0.1 ? "" : "  OVER GOAL");
  run(driver, "send('streaming-status', { is_recording: false, duration: 0, error: null }); return true;");
}

std::vector<double> numbers(const Json& values) {
  std::vector<double> out;
  for (const Json& value : values) out.push_back(value.get<double>());
  return out;
}

void replace_marker(std::string& text, std::string_view marker, const std::string& value) {
  text.replace(text.find(marker), marker.size(), value);
}

}  // namespace

int main(int argc, char** argv) {
  const bool idle_only = argc > 1 && std::string_view(argv[1]) == "idle";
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

  if (idle_only) {
    print_idle_recording(driver);
    return 0;
  }
  const int rounds = 9;
  std::printf("live transcript update, 2 h (20,000 words) / 1 min (150 words), %d interleaved rounds:\n", rounds);
  for (const auto& [kind, label] : {std::pair{"text", "plain text"}, std::pair{"speakers", "speaker labels"},
                                    std::pair{"meeting", "meeting, two channels"}}) {
    std::string updates = kTranscriptUpdates;
    replace_marker(updates, "KIND", corvel::dump_json(kind));
    replace_marker(updates, "SHORT_WORDS", "150");
    replace_marker(updates, "LONG_WORDS", "20000");
    const Json sizes = run(driver, updates);
    std::string body = kTranscriptCost;
    replace_marker(body, "KIND", corvel::dump_json(kind));
    replace_marker(body, "DELIVERIES", corvel::dump_json(Json::array({deliveries_of(sizes[0]), deliveries_of(sizes[1])})));
    replace_marker(body, "ROUNDS", std::to_string(rounds));
    const Json figures = run(driver, body);
    corvel::bench::print_ratio(label, corvel::bench::spread_of(numbers(figures["ratios"])), 2.0);
    std::printf("  (median %.3f ms at 1 min, %.3f ms at 2 h)\n", figures.value("short", 0.0), figures.value("long", 0.0));
  }

  // A record may name only audio the system wrote: a file in its temporary folder (not a WAV, so
  // that no waveform is made of it).
  const fs::path audio = home.path() / "tmp" / "corvel-voice" / "bench.mp3";
  fs::create_directories(audio.parent_path());
  fs::permissions(audio.parent_path(), fs::perms::owner_all);
  std::ofstream(audio) << "not really audio";
  std::string store = kStoreRecords;
  replace_marker(store, "AUDIO", corvel::dump_json(audio.string()));
  run(driver, store);
  (void)driver.navigate("corvel://localhost/index.html");
  std::string open = kDetailOpen;
  replace_marker(open, "ROUNDS", std::to_string(rounds + 2));
  const Json opened = run(driver, open);
  std::printf("record page open, 3 h (2,000 segments) / 1 min (11 segments), %d interleaved rounds:\n", rounds + 2);
  corvel::bench::print_ratio("shown, laid out", corvel::bench::spread_of(numbers(opened["ratios"])), 1.5);
  std::printf("  (median %.1f ms for 1 min, %.1f ms for 3 h)\n", opened.value("short", 0.0), opened.value("long", 0.0));
  (void)driver.navigate("corvel://localhost/index.html");
  run(driver, "await wait(() => document.querySelector('.record-row')); return true;");
  print_idle_recording(driver);
  return 0;
}
