// What one live-transcript update costs at 2 hours of text against 1 minute (plain text, speaker
// labels, a meeting's two channels), what one window of a file's transcription costs the file view
// at 3 hours against 1 minute (with sentence ends and without), and how long the record page and
// the main thread take to show a 3-hour record (of sentence segments, and of one segment a word)
// against a 1-minute one (the command's reply and its parse also timed apart from the page),
// measured in the application's own web view and printed as ratios of
// interleaved rounds. Events reach the page through the shell's own dispatch, as the shell's own
// code (EventListeners::deliver_change) makes them; what that code spends on the core's main
// thread is timed beside the page's figure, and so is each live update's whole frame, as the
// transcript grows: what the main thread, the web processes and the X server spend to put it on
// the screen, and the pixels drawn. Last, what the web processes spend while a real recording is
// at rest (nobody speaks) with 1 minute or 2 hours of text shown, and a meeting with 2 hours.
// `pages_bench frames [text|speakers|meeting]` measures the whole frames alone (of one kind of
// transcript), `pages_bench idle` the recording at rest alone, `pages_bench file` the file view alone,
// `pages_bench record` the record page alone; `pages_bench history` (not in the full run) the
// history commands at 100,000 records against the page bridge's own floor.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "history/history_file.h"
#include "ratio.h"
#include "shell/child_process.h"
#include "shell/event_listeners.h"
#include "shell/webdriver_client.h"
#include "support/temp_folder.h"
#include "x_damage.h"

namespace {

using corvel::Json;
using corvel::Result;
namespace fs = std::filesystem;

std::vector<double> numbers(const Json& values) {
  std::vector<double> out;
  for (const Json& value : values) out.push_back(value.get<double>());
  return out;
}

void replace_marker(std::string& text, std::string_view marker, const std::string& value) {
  text.replace(text.find(marker), marker.size(), value);
}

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
// The two sizes in turns of which goes first, after one pair of rounds to warm up; each pair's
// ratio is long / short.
const paired = async (rounds, measure) => {
  const ratios = [], short = [], long = [];
  for (let r = 0; r < rounds + 1; r++) {
    let a, b;
    if (r % 2 === 0) { a = await measure(0); b = await measure(1); }
    else { b = await measure(1); a = await measure(0); }
    if (r === 0) continue;
    short.push(a); long.push(b); ratios.push(b / a);
  }
  return { ratios, short: median(short), long: median(long) };
};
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

// Updates as the core cuts them: one word a segment, as the aligner gives them, a sentence every
// twelve words, two and a half words a second. `segment(k, word, speaker)` is the k-th word's.
constexpr const char* kWords = R"(
  const wordOf = (k, word = 'word') => (k % 12 === 11 ? word + '.' : word);
  const segment = (k, word, speaker = null) => ({ text: (k ? ' ' : '') + wordOf(k, word), start: k * 0.4, end: k * 0.4 + 0.4, speaker });
  const textOf = (segments) => segments.map((s) => s.text).join('');
)";

// The live updates of one kind of transcript, at both sizes. The i-th update redoes the last
// three words (of one channel) with other words and keeps the transcript's size, as the core
// redoes its last chunk: the 1-minute transcript stays a minute long however many rounds run.
// Updates repeat after six; each size gives those six as [event, payload text]. With GROWING
// updates the transcript grows as a recording's does instead, a second of speech (two and a half
// words) an update, from the size's own: the first update and GROWING more.
//
// KIND picks the transcript: plain text ("text-only" updates, as without speaker labels), speaker
// labels (segments of two speakers in turns), or a meeting (the microphone's and the system's
// segments in two events, in turns of twenty words).
constexpr const char* kTranscriptUpdates = R"(
  const kind = KIND, sizes = [SHORT_WORDS, LONG_WORDS];
  const meeting = kind === 'meeting';
  const transcriptOf = (words) => {
    const local = [], remote = [];
    for (let k = 0; k < words; k++) {
      const channel = meeting && ((k / 20) | 0) % 2 === 1 ? remote : local;
      channel.push(segment(k, 'word', meeting ? (channel === remote ? 'remote' : 'local') : kind === 'speakers' ? 'Speaker ' + (1 + ((k / 30) | 0) % 2) : null));
    }
    return { local, remote };
  };
  const event = (transcript, i) => {
    const word = ['more', 'other', 'then'][i % 3];
    const remoteTurn = meeting && i % 2 === 1;
    const channel = remoteTurn ? transcript.remote : transcript.local;
    const redone = channel.slice(-3).map((s) => ({ ...s, text: s.text.replace('word', word) }));
    const segments = [...channel.slice(0, -3), ...redone];
    const text = textOf(segments);
    if (kind === 'text') return ['transcription-update', JSON.stringify({ text, is_final: false })];
    return [remoteTurn ? 'remote-transcription-update' : 'transcription-update', JSON.stringify({ text, is_final: false, segments })];
  };
  const growing = GROWING;
  if (growing) return sizes.map((words) => Array.from({ length: growing + 1 }, (_, i) => event(transcriptOf(words + Math.round(i * 2.5)), i)));
  return sizes.map((words) => { const transcript = transcriptOf(words); return Array.from({ length: 6 }, (_, i) => event(transcript, i)); });
)";

// A file's updates at both sizes: each window keeps the transcript up to two seconds before its
// start and brings the twelve seconds after that (the two redone, ten new), thirty words of its
// own; the file's transcript keeps its size from one window to the next, as the live one does.
// UNPUNCTUATED leaves out every sentence end, as some languages and models write.
constexpr const char* kFileUpdates = R"(
  const sizes = [SHORT_WORDS, LONG_WORDS], own = 30;
  const written = (s) => (UNPUNCTUATED ? { ...s, text: s.text.replace('.', '') } : s);
  return sizes.map((words) => {
    const kept = Array.from({ length: words - own }, (_, k) => written(segment(k)));
    return Array.from({ length: 6 }, (_, i) => {
      const segments = kept.concat(Array.from({ length: own }, (_, j) => written(segment(words - own + j, ['more', 'other', 'then'][i % 3] + (i >> 1)))));
      return ['file-transcription-update', JSON.stringify({ text: textOf(segments), isDone: false, filePath: FILE, segments })];
    });
  });
)";

// One update's cost on the page: the delivery dispatched as the shell does (its JSON parse and
// the payload's rebuilding included), the microtasks the view's update runs in flushed, and the
// layout forced, each also timed apart; the next frame's paint is not waited for. Updates come
// apart, as in a recording: a frame drawn, then a few milliseconds more that fall anywhere on the
// page's coarse clock; only the handling is timed, and a round's figure is its updates' mean. A
// round first sends its size's first six deliveries untimed (the first of each event whole),
// since the other size went before it.
//
// DELIVERIES holds, for each size, twelve [event, payload, sequence, kept, base]: what the shell
// sends for the six updates twice over. The timed updates repeat the second six, whose bases
// are the deliveries before them in that repeating order. AREA is where the view lays them out.
constexpr const char* kUpdateCost = R"(
  const deliveries = DELIVERIES, rounds = ROUNDS, updates = 18;
  const area = await wait(() => document.querySelector(AREA));
  const flush = async () => { for (let i = 0; i < 3; i++) await null; };
  const dispatch = (delivery) => window.__corvel__.__dispatch(...delivery);
  const apart = async () => { await frame(); await new Promise((r) => setTimeout(r, Math.random() * 4)); };
  const parts = [[[], [], []], [[], [], []]];
  const figures = await paired(rounds, async (size) => {
    const warm = deliveries[size].slice(0, 6), cycle = deliveries[size].slice(6);
    for (const delivery of warm) dispatch(delivery);
    await frame();
    const spent = [0, 0, 0];
    for (let i = 0; i < updates; i++) {
      await apart();
      const times = [performance.now()];
      dispatch(cycle[i % cycle.length]);
      times.push(performance.now());
      await flush();
      times.push(performance.now());
      void area.scrollHeight;
      times.push(performance.now());
      for (let p = 0; p < 3; p++) spent[p] += times[p + 1] - times[p];
    }
    spent.forEach((ms, p) => parts[size][p].push(ms / updates));
    return (spent[0] + spent[1] + spent[2]) / updates;
  });
  return { ...figures, parts: parts.map((size) => size.map(median)) };
)";

// The recording view, in meeting mode for a meeting, and back.
constexpr const char* kMeetingToggle = R"(
  [...document.querySelectorAll('label.toggle')].find((l) => l.textContent.includes('Meeting')).querySelector('input').click();
  return true;
)";
constexpr const char* kStartRecording = R"(
  send('streaming-status', { is_recording: true, duration: 1, error: null });
  await wait(() => document.querySelector('.recording .transcript-text'));
  return true;
)";
constexpr const char* kStopRecording = R"(
  send('streaming-status', { is_recording: false, duration: 0, error: null });
  await wait(() => document.querySelector('.record-row'));
  return true;
)";

using Updates = std::vector<std::pair<std::string, Json>>;  // event, payload

Updates parsed(const Json& updates) {
  Updates out;
  for (const Json& update : updates) {
    auto payload = corvel::parse_json_strict(update[1].get<std::string>());
    if (!payload.ok()) {
      std::fprintf(stderr, "%s\n", payload.error().c_str());
      std::exit(1);
    }
    out.emplace_back(update[0].get<std::string>(), std::move(*payload));
  }
  return out;
}

// The updates as their producers say them: each the change from its event's update before, the
// first of each event keeping nothing, and the six twice over. Each event is a stream of its own.
struct Said {
  std::string event;
  std::uint64_t stream = 0;
  corvel::shell::PayloadChange change;
};

std::vector<Said> said_twice(const Updates& updates) {
  std::map<std::string, const Json*> last;
  std::map<std::string, std::uint64_t> streams;
  std::vector<Said> out;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [event, payload] : updates) {
      const std::uint64_t stream = streams.try_emplace(event, streams.size() + 1).first->second;
      const Json* before = last[event];
      out.push_back({event, stream, corvel::shell::PayloadChange::between(before ? *before : Json(), payload)});
      last[event] = &payload;
    }
  }
  return out;
}

corvel::shell::Delivery deliver(corvel::shell::EventListeners& listeners, const Said& said) {
  if (!listeners.listens("main", said.event)) listeners.add("main", said.event);
  return listeners.deliver_change(said.stream, said.event, said.change).front().second;
}

// What the shell sends a listening page for the updates, twice over, as [event, payload,
// sequence, kept, base]; a delivery's number is its place in the six, so that the second six
// repeat as they stand.
Json deliveries_of(const Updates& updates) {
  corvel::shell::EventListeners listeners;
  Json out = Json::array();
  std::uint64_t first = 0;
  for (const Said& said : said_twice(updates)) {
    const corvel::shell::Delivery delivery = deliver(listeners, said);
    if (first == 0) first = delivery.sequence;
    const auto place = [&](std::uint64_t sequence) { return std::to_string((sequence - first) % updates.size() + 1); };
    out.push_back({said.event, delivery.payload, place(delivery.sequence), delivery.kept,
                   delivery.kept.empty() ? "0" : place(delivery.base)});
  }
  return out;
}

// The shell's side of the same updates: milliseconds of the core's main thread per update that
// EventListeners::deliver_change spends making the deliveries of the second six, each after the
// one before, as in a recording. The changes are said beforehand, as the producers' threads do.
class CoreSide {
 public:
  explicit CoreSide(const Updates& updates) {
    std::vector<Said> said = said_twice(updates);
    for (std::size_t i = 0; i < said.size(); ++i) {
      if (i < updates.size()) (void)deliver(listeners_, said[i]);
      else cycle_.push_back(std::move(said[i]));
    }
  }
  double pass_ms() {
    const double seconds = corvel::bench::seconds_of([&] {
      for (const Said& said : cycle_) (void)deliver(listeners_, said);
    });
    return seconds * 1000 / static_cast<double>(cycle_.size());
  }

 private:
  std::vector<Said> cycle_;
  corvel::shell::EventListeners listeners_;
};

struct CoreFigures {
  corvel::bench::Spread ratio;
  double short_ms = 0, long_ms = 0;
};

CoreFigures core_figures(const Updates& short_updates, const Updates& long_updates, int rounds) {
  CoreSide short_side(short_updates), long_side(long_updates);
  std::vector<double> short_ms, long_ms;
  CoreFigures figures;
  figures.ratio = corvel::bench::interleaved_ratio(
      rounds, [&] { return short_ms.emplace_back(short_side.pass_ms()); },
      [&] { return long_ms.emplace_back(long_side.pass_ms()); });
  figures.short_ms = corvel::bench::spread_of(short_ms).median;
  figures.long_ms = corvel::bench::spread_of(long_ms).median;
  return figures;
}

// One case's figures: the page's (the goal is for these), then the core's beside them.
void print_case(const char* label, const Json& page, const CoreFigures& core, double goal,
                const char* short_name, const char* long_name) {
  corvel::bench::print_ratio(label, corvel::bench::spread_of(numbers(page["ratios"])), goal);
  for (int size = 0; size < 2; ++size) {
    const Json& parts = page["parts"][size];
    std::printf("  page at %s: median %.3f ms (the bridge's dispatch %.3f, the view's update %.3f, layout %.3f)\n",
                size == 0 ? short_name : long_name, page.value(size == 0 ? "short" : "long", 0.0), parts[0].get<double>(),
                parts[1].get<double>(), parts[2].get<double>());
  }
  std::printf("  core (main thread): %.2fx (min %.2f, max %.2f), median %.1f µs at %s, %.1f µs at %s\n",
              core.ratio.median, core.ratio.min, core.ratio.max, core.short_ms * 1000, short_name, core.long_ms * 1000,
              long_name);
  std::fflush(stdout);
}

// Each size's updates, made by the page from a script of kWords and `body` with its markers.
std::vector<Updates> updates_of(corvel::shell::testing::WebDriver& driver, std::string body,
                                const std::vector<std::pair<std::string, std::string>>& markers) {
  for (const auto& [marker, value] : markers) replace_marker(body, marker, value);
  const Json sizes = run(driver, std::string(kWords) + body);
  return {parsed(sizes[0]), parsed(sizes[1])};
}

// The page's figures for the updates of both sizes, laid out in `area`.
Json page_figures(corvel::shell::testing::WebDriver& driver, const std::vector<Updates>& sizes,
                  const char* area, int rounds) {
  std::string body = kUpdateCost;
  replace_marker(body, "DELIVERIES", corvel::dump_json(Json::array({deliveries_of(sizes[0]), deliveries_of(sizes[1])})));
  replace_marker(body, "ROUNDS", std::to_string(rounds));
  replace_marker(body, "AREA", corvel::dump_json(area));
  return run(driver, body);
}

// Four stored records: one to warm the record page up on, a 1-minute one, a 3-hour one of
// sentence segments and a 3-hour one of one segment a word (as an aligned file stores it). Each
// record's first words name it, so its row in the history list can be found.
constexpr const char* kStoreRecords = R"(
  const store = async (name, count, wordLevel = false) => {
    const id = crypto.randomUUID(), step = wordLevel ? 0.4 : 5.4;
    const said = (i) => (wordLevel ? (i ? ' ' : '') + wordOf(i) : 'This is sentence number ' + i + ' of the record.');
    const segments = Array.from({ length: count }, (_, i) => ({ id: 0, recordId: id, idx: i, startTime: i * step,
      endTime: i * step + step * 0.9, text: (i ? '' : name + ' record. ') + said(i), speaker: null, isEdited: false }));
    await window.__corvel__.invoke('create_history_record', { record: { id, createdAt: new Date().toISOString(),
      audioPath: AUDIO, audioCopied: false, durationSecs: count * step, language: 'english', modelId: 'bench',
      fullText: segments.map((s) => s.text).join(wordLevel ? '' : ' '), isEdited: false, status: 'completed' }, segments, copyAudio: false });
  };
  await store('Warm-up', 11);
  await store('Short', 11);
  await store('Long', 2000);
  await store('Words', 27000, true);
  return true;
)";

// Opens the record NAME from the history list, timed from the click to the page showing the
// record's segments, laid out; then goes back to the list.
constexpr const char* kOpenRecord = R"(
  const shown = () => new Promise((resolve) => {
    const ready = () => document.querySelector('.detail .item') && document.querySelector('.detail .meta').textContent.includes('duration')
      && !document.querySelector('.detail .meta').textContent.includes('--:--');
    if (ready()) return resolve();
    const watcher = new MutationObserver(() => { if (ready()) { watcher.disconnect(); resolve(); } });
    watcher.observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  const row = await wait(() => [...document.querySelectorAll('.history .row')].find((r) => r.textContent.includes(NAME + ' record.')));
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
)";

// The record open's reply alone, outside the page: get_history_record of the records NAMES in
// turns, timed from the message to its reply text in the page (the core's read and text, the
// main thread's delivery and the transfer), then that text's JSON.parse.
constexpr const char* kReplyAlone = R"(
  const names = NAMES, rounds = ROUNDS;
  const list = await window.__corvel__.invoke('list_history_records', {});
  const idOf = (name) => list.find((r) => r.previewText.startsWith(name + ' record.')).id;
  const port = window.webkit.messageHandlers.corvel;
  const out = {};
  for (const name of names) out[name] = { reply: [], parse: [] };
  for (let round = 0; round < rounds; round++) {
    for (const name of round % 2 ? [...names].reverse() : names) {
      const message = JSON.stringify({ command: 'get_history_record', args: { id: idOf(name) } });
      const start = performance.now();
      const text = await port.postMessage(message);
      const arrived = performance.now();
      JSON.parse(text);
      out[name].reply.push(arrived - start);
      out[name].parse.push(performance.now() - arrived);
    }
  }
  return out;
)";

// A real recording at rest, started with the page's own button: the core sends the levels of the
// test desktop's silent microphone (and in a meeting of its output's monitor) and the recording's
// time, as it does while nobody speaks, to every window that listens, the hidden overlay too. The
// transcript it shows, WORDS words of plain text or of a meeting's two channels, is sent once from
// inside the page; then it is left to settle.
constexpr const char* kRecordAtRest = R"(
  const words = WORDS, meeting = MEETING;
  (await wait(() => { const b = document.querySelector('.record-row button.record'); return b && !b.disabled && b; })).click();
  await wait(() => document.querySelector('.recording .transcript-text'));
  const show = () => {
    if (!meeting) return send('transcription-update', { text: textOf(Array.from({ length: words }, (_, k) => segment(k))), is_final: false });
    const local = [], remote = [];
    for (let k = 0; k < words; k++) {
      const far = ((k / 20) | 0) % 2 === 1;
      (far ? remote : local).push(segment(k, 'word', far ? 'remote' : 'local'));
    }
    send('transcription-update', { text: textOf(local), is_final: false, segments: local });
    send('remote-transcription-update', { text: textOf(remote), is_final: false, segments: remote });
  };
  // The recording's own empty first update may come after this one: sent again until it stays.
  const shown = () => document.querySelector('.recording .transcript-text').textContent.length > words * 2;
  for (let attempt = 0; attempt < 5 && !shown(); attempt++) {
    show();
    await new Promise((r) => setTimeout(r, 2000));
  }
  if (!shown()) throw new Error('the recording view did not keep the transcript');
  await new Promise((r) => setTimeout(r, 5000));
  return true;
)";
constexpr const char* kStopAtRest = R"(
  document.querySelector('.recording button.stop').click();
  await wait(() => { const b = document.querySelector('.record-row button.record'); return b && !b.disabled; });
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

// The web processes under this one.
std::vector<long> web_processes() {
  std::vector<long> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const long pid = std::atol(entry.path().filename().c_str());
    const auto stat = pid > 0 ? process_stat(pid) : std::nullopt;
    if (!stat || stat->name.rfind("WebKitWebProces", 0) != 0) continue;
    bool ours = false;
    for (auto up = process_stat(stat->parent); up && !ours && up->parent > 1; up = process_stat(up->parent)) {
      ours = up->parent == getpid();
    }
    if (ours) pids.push_back(pid);
  }
  return pids;
}

// The processor time (in seconds) the web processes under this one have used so far.
double web_processes_cpu_seconds() {
  double seconds = 0;
  for (const long pid : web_processes()) seconds += process_stat(pid).value_or(ProcessStat{}).cpu_seconds;
  return seconds;
}

// The application's process: the one of that name under this one.
long app_pid() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const long pid = std::atol(entry.path().filename().c_str());
    const auto stat = pid > 0 ? process_stat(pid) : std::nullopt;
    if (!stat || stat->name != "corvel-voice") continue;
    for (auto up = process_stat(stat->parent); up && up->parent > 1; up = process_stat(up->parent)) {
      if (up->parent == getpid()) return pid;
    }
  }
  return -1;
}

// Seconds a thread has run so far, to the nanosecond (the scheduler's count).
double thread_seconds(long pid, const std::string& thread) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + thread + "/schedstat");
  double nanoseconds = 0;
  in >> nanoseconds;
  return nanoseconds * 1e-9;
}

double main_thread_seconds(long pid) { return thread_seconds(pid, std::to_string(pid)); }

// Seconds all of a process's threads have run so far, those that ended left out.
double process_seconds(long pid) {
  double seconds = 0;
  std::error_code error;
  for (fs::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end; !error && task != end;
       task.increment(error)) {
    seconds += thread_seconds(pid, task->path().filename().string());
  }
  return seconds;
}

// The X server of this display: the process its lock file names, else the one the test desktop
// started.
long x_server_pid() {
  const char* display = std::getenv("DISPLAY");
  long pid = -1;
  if (display && display[0] == ':') std::ifstream("/tmp/.X" + std::to_string(std::atoi(display + 1)) + "-lock") >> pid;
  if (pid <= 0 && std::getenv("CORVEL_TEST_SERVICES")) {
    std::ifstream(fs::path(std::getenv("CORVEL_TEST_SERVICES")) / "desktop" / "xvfb.pid") >> pid;
  }
  return pid;
}

// The web processes' cores in use over spans of several seconds, long enough that the kernel's
// ticks (a hundredth of a second each) resolve a thousandth of a core: median and spread.
corvel::bench::Spread idle_cores() {
  constexpr int kSpans = 6;
  constexpr auto kSpan = std::chrono::seconds(5);
  std::vector<double> cores;
  for (int span = 0; span < kSpans; ++span) {
    const double before = web_processes_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kSpan);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cores.push_back((web_processes_cpu_seconds() - before) / wall);
  }
  return corvel::bench::spread_of(cores);
}

void print_cores(const char* name, const corvel::bench::Spread& cores, std::optional<double> goal) {
  std::printf("  %-34s %.3f (min %.3f, max %.3f", name, cores.median, cores.min, cores.max);
  if (goal) std::printf("; goal under %.2f)%s\n", *goal, cores.median < *goal ? "" : "  OVER GOAL");
  else std::printf(")\n");
}

// The idle main page, then real recordings at rest in the recording view (with the overlay's page,
// all of the application's web processes): plain text at 1 minute and at 2 hours, and a meeting
// at 2 hours.
void print_idle_recording(corvel::shell::testing::WebDriver& driver) {
  constexpr double kGoal = 0.05;
  run(driver, "await new Promise((r) => setTimeout(r, 3000)); return true;");
  std::printf("web processes' cores, each the median of 6 spans of 5 s, with their min and max:\n");
  print_cores("idle main page", idle_cores(), std::nullopt);
  std::vector<double> medians;
  for (const auto& [name, words, meeting] : {std::tuple{"recording at rest, 1 min", 150, false},
                                             std::tuple{"recording at rest, 2 h", 20000, false},
                                             std::tuple{"meeting at rest, 2 h", 20000, true}}) {
    std::string rest = std::string(kWords) + kRecordAtRest;
    replace_marker(rest, "WORDS", std::to_string(words));
    replace_marker(rest, "MEETING", meeting ? "true" : "false");
    if (meeting) run(driver, kMeetingToggle);
    run(driver, rest);
    const corvel::bench::Spread cores = idle_cores();
    run(driver, kStopAtRest);
    if (meeting) run(driver, kMeetingToggle);
    print_cores(name, cores, kGoal);
    medians.push_back(cores.median);
  }
  if (medians[0] > 0) std::printf("  plain text at rest, 2 h / 1 min:   %.2fx\n", medians[1] / medians[0]);
}

// The whole frame of a live update: what the application's main thread, the web processes and
// the X server spend on the processor from the update's dispatch until its frame is on the
// screen, and the pixels the X server reports drawn. The page keeps the shell's deliveries
// (deliveries_of) of both sizes' growing updates; a span first shows its size's first update
// whole, untimed, then sends the UPDATES after it, each followed by a frame and SETTLE ms for the
// main thread and the X server to draw it, or sends none in a span that only waits as long.
// Throughout, the level and the time come as in a recording. What a span with updates costs, over
// its updates, is what a recording spends on each; a waiting span's is printed beside it.
constexpr const char* kKeepDeliveries = "window.__benchDeliveries = DELIVERIES; return true;";
constexpr const char* kFrameSpan = R"(
  const deliveries = window.__benchDeliveries[SIZE], updates = UPDATES, warm = WARM, send = SEND;
  const dispatch = (delivery) => window.__corvel__.__dispatch(...delivery);
  const settle = () => new Promise((r) => setTimeout(r, SETTLE));
  const wait = async () => { await frame(); await settle(); };
  // The microphone's level and the recording's time come as in a recording, 20 and 10 times a second.
  let tick = 0;
  const recording = setInterval(() => {
    tick++;
    dispatch(['audio-level', JSON.stringify({ rms: 0.05 + 0.04 * (tick % 5), peak: 0.5, time: tick / 20 }), '0', '', '0']);
    if (tick % 2 === 0) dispatch(['streaming-status', JSON.stringify({ is_recording: true, duration: 60 + tick / 20, error: null }), '0', '', '0']);
  }, 50);
  if (warm) dispatch(deliveries[0]);
  for (let i = 0; i < (warm ? 4 : updates); i++) {
    if (send) dispatch(deliveries[1 + i]);
    await wait();
  }
  clearInterval(recording);
  return true;
)";

// The main thread's, the web processes' and the X server's figures, and the pixels drawn on the
// screen, in that order.
using FrameCost = std::array<double, 4>;

// The three's seconds of processor so far; no pixels.
FrameCost frame_counters(long app, long x_server) {
  FrameCost seconds{main_thread_seconds(app), 0, process_seconds(x_server), 0};
  for (const long pid : web_processes()) seconds[1] += process_seconds(pid);
  return seconds;
}

// The pixels of the damage the X server reported since the last call.
double damaged_pixels(corvel::bench::DamageWatch& watch) {
  XSync(watch.display(), False);
  double pixels = 0;
  while (XPending(watch.display())) {
    XEvent event;
    XNextEvent(watch.display(), &event);
    if (const XDamageNotifyEvent* damage = watch.damage(event)) pixels += double(damage->area.width) * damage->area.height;
  }
  return pixels;
}

constexpr int kGrowingUpdates = 20;

// `sizes` are of kGrowingUpdates growing updates each.
void print_whole_frames(corvel::shell::testing::WebDriver& driver, const std::vector<Updates>& sizes, const char* label,
                        int rounds) {
  constexpr int kUpdates = kGrowingUpdates;
  const long app = app_pid(), x_server = x_server_pid();
  if (app < 0 || x_server <= 0) {
    std::fprintf(stderr, "the application's process or the X server was not found\n");
    std::exit(1);
  }
  corvel::bench::DamageWatch watch;
  watch.watch(DefaultRootWindow(watch.display()));
  std::string keep = kKeepDeliveries;
  Json deliveries = Json::array();
  for (const Updates& size : sizes) {
    const Json twice = deliveries_of(size);
    deliveries.push_back(Json(twice.begin(), twice.begin() + static_cast<std::ptrdiff_t>(size.size())));
  }
  replace_marker(keep, "DELIVERIES", corvel::dump_json(deliveries));
  run(driver, keep);
  const auto span = [&](int size, bool warm, bool send) {
    std::string body = kFrameSpan;
    replace_marker(body, "SIZE", std::to_string(size));
    replace_marker(body, "UPDATES", std::to_string(kUpdates));
    replace_marker(body, "SETTLE", "120");
    replace_marker(body, "WARM", warm ? "true" : "false");
    replace_marker(body, "SEND", send ? "true" : "false");
    watch.drain();
    const FrameCost before = frame_counters(app, x_server);
    run(driver, body);
    FrameCost spent = frame_counters(app, x_server);
    for (std::size_t p = 0; p < spent.size(); ++p) spent[p] -= before[p];
    spent[3] = damaged_pixels(watch) * 1e-3;  // in thousands, as the seconds are printed in thousandths
    return spent;
  };
  // Milliseconds (and pixels) a recording spends on an update at one size; beside them, what
  // waiting as long without updates cost.
  std::array<std::vector<double>, 4> waiting[2];
  const auto measure = [&](int size) {
    span(size, true, false);
    const FrameCost busy = span(size, false, true), still = span(size, false, false);
    FrameCost cost;
    for (std::size_t p = 0; p < cost.size(); ++p) {
      cost[p] = busy[p] * 1e3 / kUpdates;
      waiting[size][p].push_back(still[p] * 1e3 / kUpdates);
    }
    return cost;
  };
  std::array<std::vector<double>, 4> ratios, costs[2];
  for (int round = 0; round < rounds + 1; ++round) {
    FrameCost short_cost, long_cost;
    if (round % 2 == 0) {
      short_cost = measure(0);
      long_cost = measure(1);
    } else {
      long_cost = measure(1);
      short_cost = measure(0);
    }
    if (round == 0) continue;
    for (std::size_t p = 0; p < ratios.size(); ++p) {
      ratios[p].push_back(long_cost[p] / std::max(short_cost[p], 0.001));
      costs[0][p].push_back(short_cost[p]);
      costs[1][p].push_back(long_cost[p]);
    }
  }
  std::printf("%s, the whole frame of an update, 2 h / 1 min, %d interleaved rounds of %d updates:\n", label, rounds,
              kUpdates);
  const char* names[] = {"  main thread", "  web processes", "  X server", "  pixels drawn"};
  const char* units[] = {"ms", "ms", "ms", "pixels"};
  for (std::size_t p = 0; p < ratios.size(); ++p) {
    corvel::bench::print_ratio(names[p], corvel::bench::spread_of(ratios[p]), 1.5);
    std::printf("    (median %.3f %s an update at 1 min, %.3f at 2 h; as long without updates %.3f and %.3f)\n",
                corvel::bench::spread_of(costs[0][p]).median, units[p], corvel::bench::spread_of(costs[1][p]).median,
                corvel::bench::spread_of(waiting[0][p]).median, corvel::bench::spread_of(waiting[1][p]).median);
  }
}

// The stand-in server's answers: the first window of a file is answered only after the file view
// was measured, and never in time to matter.
constexpr const char* kStandinScript = R"({"answers": {"/transcribe": [{"status": 200, "content_type": "application/json",
  "delay_ms": 280000, "body": "{\"text\": \" Late.\", \"language\": \"en\", \"processing_time\": 0.1}"}]}})";

// The file view, through the page's own controls: the File Import tab, its choice of file in the
// real open-file dialog, Transcribe; then Cancel.
constexpr const char* kOpenFileDialog = R"(
  await wait(() => { const b = [...document.querySelectorAll('.record-row button')].find((b) => b.textContent.includes('Start Recording')); return b && !b.disabled; });
  [...document.querySelectorAll('button[role=tab]')].find((b) => b.textContent.trim() === 'File Import').click();
  (await wait(() => document.querySelector('.file-choice .drop'))).click();
  return true;
)";
constexpr const char* kFileChosen = "return !!document.querySelector('.file-choice .drop strong')?.textContent.includes('selected');";
constexpr const char* kStartFile = R"(
  document.querySelector('.file-choice button.suggested').click();
  await wait(() => document.querySelector('.file-view .transcript-text'));
  return true;
)";
constexpr const char* kCancelFile = R"(
  const shown = !!document.querySelector('.file-view .transcript-text .block');
  [...document.querySelectorAll('.file-view button')].find((b) => b.textContent.trim() === 'Cancel').click();
  await wait(() => document.querySelector('.file-choice'));
  return shown;
)";

// Twenty seconds of noise at 16 kHz: audio that the core takes for sound, made without tools.
void write_noise_wav(const fs::path& path) {
  constexpr std::uint32_t kRate = 16000, kSamples = kRate * 20;
  const auto put = [](std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  std::ofstream out(path, std::ios::binary);
  out << "RIFF";
  put(out, 36 + kSamples * 2, 4);
  out << "WAVEfmt ";
  put(out, 16, 4);
  put(out, 1, 2);  // PCM
  put(out, 1, 2);  // mono
  put(out, kRate, 4);
  put(out, kRate * 2, 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out << "data";
  put(out, kSamples * 2, 4);
  std::uint32_t state = 12345;
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    state = state * 1664525u + 1013904223u;
    put(out, static_cast<std::uint16_t>(static_cast<std::int16_t>((state >> 16) % 8000) - 4000), 2);
  }
}

void xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  (void)corvel::shell::testing::run_to_end(argv, {});
}

// Answers the open-file dialog the page has just opened as a user would with the keyboard, typed
// through the X server: Control+L opens its location entry, where the path is typed. Keys that
// come before the dialog has made its entry are lost: while no file is chosen, type again.
bool choose_in_dialog(corvel::shell::testing::WebDriver& driver, const fs::path& file) {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::this_thread::sleep_for(1500ms);
    xdotool({"key", "ctrl+l"});
    std::this_thread::sleep_for(1s);
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "30", file.string()});
    std::this_thread::sleep_for(500ms);
    xdotool({"key", "Return"});
    std::this_thread::sleep_for(1500ms);
    if (run(driver, kFileChosen).get<bool>()) return true;
  }
  return false;
}

// A file's transcription under way, its updates sent as the shell sends them. The stand-in server
// takes the file and holds its first window's answer back, so that the view stays up and only
// the updates sent here reach it.
void print_file_view(corvel::shell::testing::WebDriver& driver, const fs::path& home, int rounds) {
  const fs::path file = home / "work" / "bench-file.wav";
  fs::create_directories(file.parent_path());
  write_noise_wav(file);
  (void)driver.navigate("corvel://localhost/index.html");
  run(driver, kOpenFileDialog);
  if (!choose_in_dialog(driver, file)) {
    std::fprintf(stderr, "the open-file dialog took no file\n");
    std::exit(1);
  }
  run(driver, kStartFile);
  std::printf("file transcription window, 3 h (27,000 words) / 1 min (150 words), %d interleaved rounds:\n", rounds);
  // Each case is printed as soon as it is measured: a view that falls far behind may see the job
  // end before the next one.
  for (const char* unpunctuated : {"false", "true"}) {
    const auto sizes = updates_of(driver, kFileUpdates, {{"FILE", corvel::dump_json(file.string())}, {"SHORT_WORDS", "150"},
                                                         {"LONG_WORDS", "27000"}, {"UNPUNCTUATED", unpunctuated}});
    const Json page = page_figures(driver, sizes, ".file-view .transcript-text", rounds);
    print_case(std::string_view(unpunctuated) == "true" ? "file view, no sentence ends" : "file view", page,
               core_figures(sizes[0], sizes[1], rounds), 1.5, "1 min", "3 h");
  }
  if (!run(driver, kCancelFile).get<bool>()) {
    std::fprintf(stderr, "the file view showed none of the updates\n");
    std::exit(1);
  }
}

// The record page's open of a 3-hour record (sentence segments, then one segment a word) against
// a 1-minute one, in turns of which goes first after a pair to warm up: the page's time from the
// click to the record laid out, and the application's main thread over the same open. The main
// thread also serves the driver's call the open runs in: its cost alone (a call that does
// nothing) is printed, and each open's figure less it.
void print_record_opens(corvel::shell::testing::WebDriver& driver, int rounds) {
  const long pid = app_pid();
  if (pid < 0) {
    std::fprintf(stderr, "the application's process was not found\n");
    std::exit(1);
  }
  std::vector<double> idle;
  for (int i = 0; i < 11; ++i) {
    const double before = main_thread_seconds(pid);
    run(driver, "return 0;");
    idle.push_back((main_thread_seconds(pid) - before) * 1e3);
  }
  const double call_ms = corvel::bench::spread_of(idle).median;
  struct Open {
    double page_ms, main_ms;
  };
  const auto open = [&](const char* name) {
    std::string body = kOpenRecord;
    replace_marker(body, "NAME", corvel::dump_json(name));
    const double before = main_thread_seconds(pid);
    const double took = run(driver, body).get<double>();
    return Open{took, std::max(0.0, (main_thread_seconds(pid) - before) * 1e3 - call_ms)};
  };
  open("Warm-up");
  for (const char* other : {"Long", "Words"}) {
    std::vector<double> page_ratios, main_ratios, page[2], main[2];
    for (int round = 0; round < rounds + 1; ++round) {
      Open short_open{}, long_open{};
      if (round % 2 == 0) {
        short_open = open("Short");
        long_open = open(other);
      } else {
        long_open = open(other);
        short_open = open("Short");
      }
      if (round == 0) continue;
      page_ratios.push_back(long_open.page_ms / short_open.page_ms);
      main_ratios.push_back(long_open.main_ms / std::max(short_open.main_ms, 0.01));
      page[0].push_back(short_open.page_ms);
      page[1].push_back(long_open.page_ms);
      main[0].push_back(short_open.main_ms);
      main[1].push_back(long_open.main_ms);
    }
    const bool words = std::string_view(other) == "Words";
    std::printf("record page open, 3 h (%s) / 1 min (11 segments), %d interleaved rounds:\n",
                words ? "27,000 segments, one a word" : "2,000 segments", rounds);
    corvel::bench::print_ratio("shown, laid out", corvel::bench::spread_of(page_ratios), 1.5);
    std::printf("  (median %.1f ms for 1 min, %.1f ms for 3 h)\n", corvel::bench::spread_of(page[0]).median,
                corvel::bench::spread_of(page[1]).median);
    corvel::bench::print_ratio("main thread", corvel::bench::spread_of(main_ratios), 1.5);
    std::printf("  (median %.1f ms for 1 min, %.1f ms for 3 h, past the %.1f ms of the driver's call)\n",
                corvel::bench::spread_of(main[0]).median, corvel::bench::spread_of(main[1]).median, call_ms);
    std::string alone = kReplyAlone;
    replace_marker(alone, "NAMES", corvel::dump_json(Json::array({"Short", other})));
    replace_marker(alone, "ROUNDS", "11");
    const Json reply = run(driver, alone);
    const auto median = [&](const char* name, const char* part) { return corvel::bench::spread_of(numbers(reply[name][part])).median; };
    std::printf("  measured apart, the reply from the page's message to its text: %.1f ms for 1 min, %.1f ms for 3 h;\n"
                "  its JSON.parse %.1f ms and %.1f ms\n",
                median("Short", "reply"), median(other, "reply"), median("Short", "parse"), median(other, "parse"));
  }
}

// A record may name only audio the system wrote: a file in its temporary folder (not a WAV, so
// that no waveform is made of it).
void store_and_open_records(corvel::shell::testing::WebDriver& driver, const fs::path& home) {
  const fs::path audio = home / "tmp" / "corvel-voice" / "bench.mp3";
  fs::create_directories(audio.parent_path());
  fs::permissions(audio.parent_path(), fs::perms::owner_all);
  std::ofstream(audio) << "not really audio";
  std::string store = kStoreRecords;
  replace_marker(store, "AUDIO", corvel::dump_json(audio.string()));
  run(driver, std::string(kWords) + store);
  (void)driver.navigate("corvel://localhost/index.html");
  print_record_opens(driver, 21);
}

constexpr int kHistoryRecords = 100'000;

// Each history command as the page calls it, against the bridge's own floor: a command that
// answers the very same JSON text without any work (automation_reply_floor, given the
// command's answer first). TIMES calls of each in a round, the two in turns of which goes first,
// after a pair of rounds to warm up; CALLS holds [label, command, args, times].
constexpr const char* kHistoryCalls = R"(
  const invoke = window.__corvel__.invoke, rounds = ROUNDS, out = [];
  for (const [label, command, args, times] of CALLS) {
    const reply = await invoke(command, args);
    const text = JSON.stringify(reply);
    await invoke('automation_reply_floor', { text });
    const timed = async (call) => { const start = performance.now(); for (let i = 0; i < times; i++) await call(); return performance.now() - start; };
    const ours = () => invoke(command, args), floor = () => invoke('automation_reply_floor', {});
    const ratios = [], mine = [], floors = [];
    for (let r = 0; r < rounds + 1; r++) {
      let a, b;
      if (r % 2 === 0) { a = await timed(floor); b = await timed(ours); } else { b = await timed(ours); a = await timed(floor); }
      if (r === 0) continue;
      ratios.push(b / a); mine.push(b / times); floors.push(a / times);
    }
    out.push({ label, ratios, ours: median(mine), floor: median(floors), bytes: text.length });
  }
  return out;
)";

void print_history_commands(corvel::shell::testing::WebDriver& driver) {
  const std::string some_record = corvel::bench::history_record_id(kHistoryRecords / 2);
  const Json calls = Json::array({
      Json::array({"list, first page (the page's call)", "list_history_records", Json::object(), 40}),
      Json::array({"list, page 1000", "list_history_records", Json{{"limit", 50}, {"offset", 50'000}}, 10}),
      Json::array({"count", "get_history_count", Json::object(), 40}),
      Json::array({"search, common word", "search_history_records", Json{{"query", "common"}}, 10}),
      Json::array({"search, rare word", "search_history_records", Json{{"query", "rare"}}, 40}),
      Json::array({"record without segments", "get_history_record", Json{{"id", some_record}}, 40}),
  });
  const int rounds = 15;
  std::string body = kHistoryCalls;
  replace_marker(body, "CALLS", corvel::dump_json(calls));
  replace_marker(body, "ROUNDS", std::to_string(rounds));
  const Json figures = run(driver, body);
  std::printf("history commands through the page, %d records, against the bridge answering the same bytes with no work,\n"
              "%d interleaved rounds:\n", kHistoryRecords, rounds);
  for (const Json& figure : figures) {
    corvel::bench::print_ratio(figure.value("label", "").c_str(), corvel::bench::spread_of(numbers(figure["ratios"])), 1.5);
    std::printf("  (median %.3f ms a call, the floor %.3f ms; %d bytes)\n", figure.value("ours", 0.0),
                figure.value("floor", 0.0), figure.value("bytes", 0));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view only = argc > 1 ? argv[1] : "";
  corvel::test::TempFolder home;
  for (const char* folder : {"home", "data", "state", "cache", "tmp"}) fs::create_directories(home.path() / folder);
  // The history case's records are in the file before the application opens it.
  if (only == "history" && !corvel::bench::fill_history(corvel::support::Paths::under(home.path()), kHistoryRecords)) {
    return 1;
  }
  // One speech model counts as downloaded, so that the page offers Start Recording and Transcribe.
  const fs::path model = home.path() / "home" / ".cache" / "corvel-voice" / "models" / "qwen3-asr-1.7b";
  fs::create_directories(model);
  std::ofstream(model / ".download_complete").flush();
  std::ofstream(home.path() / "script.json") << kStandinScript;
  auto started = corvel::shell::testing::WebDriver::start({
      {"HOME", (home.path() / "home").string()},
      {"XDG_DATA_HOME", (home.path() / "data").string()},
      {"XDG_STATE_HOME", (home.path() / "state").string()},
      {"XDG_CACHE_HOME", (home.path() / "cache").string()},
      {"TMPDIR", (home.path() / "tmp").string()},
      {"CORVEL_STANDIN_SCRIPT", (home.path() / "script.json").string()},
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

  if (only == "idle") {
    print_idle_recording(driver);
    return 0;
  }
  // Enough pairs of rounds that the median holds from one run to the next.
  const int rounds = 31;
  if (only == "file") {
    print_file_view(driver, home.path(), rounds);
    return 0;
  }
  if (only == "record") {
    store_and_open_records(driver, home.path());
    return 0;
  }
  if (only == "history") {
    print_history_commands(driver);
    return 0;
  }
  // The whole frame's rounds are seconds each.
  const int frame_rounds = 11;
  const bool frames_only = only == "frames";
  if (!frames_only) {
    std::printf("live transcript update, 2 h (20,000 words) / 1 min (150 words), one word a segment, updates a frame apart,\n"
                "%d interleaved rounds of 18 updates; each line the median of the pairs' ratios, with their min and max:\n",
                rounds);
  }
  for (const auto& [kind, label] : {std::pair{"text", "plain text"}, std::pair{"speakers", "speaker labels"},
                                    std::pair{"meeting", "meeting, two channels"}}) {
    if (frames_only && argc > 2 && std::string_view(argv[2]) != kind) continue;
    const bool meeting = std::string_view(kind) == "meeting";
    const auto updates = [&](int growing) {
      return updates_of(driver, kTranscriptUpdates, {{"KIND", corvel::dump_json(kind)}, {"SHORT_WORDS", "150"},
                                                     {"LONG_WORDS", "20000"}, {"GROWING", std::to_string(growing)}});
    };
    if (meeting) run(driver, kMeetingToggle);
    run(driver, kStartRecording);
    if (!frames_only) {
      const auto sizes = updates(0);
      const Json page = page_figures(driver, sizes, ".recording .transcript-text", rounds);
      print_case(label, page, core_figures(sizes[0], sizes[1], rounds), 2.0, "1 min", "2 h");
    }
    print_whole_frames(driver, updates(kGrowingUpdates), label, frame_rounds);
    run(driver, kStopRecording);
    if (meeting) run(driver, kMeetingToggle);
  }
  if (frames_only) return 0;
  print_file_view(driver, home.path(), rounds);

  store_and_open_records(driver, home.path());
  (void)driver.navigate("corvel://localhost/index.html");
  run(driver, "await wait(() => document.querySelector('.record-row')); return true;");
  print_idle_recording(driver);
  return 0;
}
