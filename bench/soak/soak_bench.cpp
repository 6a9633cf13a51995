// A long live recording in the real application: espeak-ng speech with pauses plays into the test
// desktop's virtual microphone, the stand-in server answers every chunk with a sentence of
// words aligned one a segment, and the main process's and each web process's memory is printed
// every EVERY minutes of recording, then the growth per hour after the first ten minutes.
//
//   soak_bench [meeting] [MINUTES [EVERY [WORDS]]]   (180, 10 and 12 by default)
//                                           in meeting mode with "meeting"
//   soak_bench page MINUTES EVERY [EVENTS [SPEED]]
//                                           the page alone: no recording, the recording view fed
//                                           from inside the page, at the core's rates, with the
//                                           events named (audio-level,streaming-status,
//                                           transcription-update by default; remote-transcription-update
//                                           for a meeting, segments for updates with one segment
//                                           a word), to tell its share from the core's;
//                                           SPEED times as fast a transcript (1 by default), so that
//                                           MINUTES of recording take MINUTES / SPEED
//
// The recording runs in real time: audio comes through the audio server at its own pace and the
// application's passes keep their 3 s. WORDS is what each chunk brings (a sentence ends every 12
// words): more words make a short run's transcript as long as a longer run's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/child_process.h"
#include "shell/webdriver_client.h"
#include "soak/process_memory.h"
#include "support/temp_folder.h"

namespace {

using corvel::Json;
using corvel::bench::ProcessMemory;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kHelpers = R"(
const wait = (check, ms = 120000) => new Promise((resolve, reject) => {
  const end = Date.now() + ms;
  const tick = () => { let v; try { v = check(); } catch (e) { v = undefined; }
    if (v) resolve(v); else if (Date.now() > end) reject(new Error('timed out')); else setTimeout(tick, 50); };
  tick();
});
const button = (label) => [...document.querySelectorAll('button')].find((b) => b.textContent.includes(label));
)";

Json run(corvel::shell::testing::WebDriver& driver, const std::string& body) {
  const auto outcome = driver.run_async(std::string(kHelpers) + "(async () => {" + body +
                                        "})().then((v) => done({v: v ?? null}), (e) => done({error: String(e.message || e)}));");
  if (!outcome.ok() || outcome->contains("error")) {
    std::fprintf(stderr, "%s\n", outcome.ok() ? outcome->value("error", "").c_str() : outcome.error().c_str());
    std::exit(1);
  }
  return outcome->value("v", Json());
}

std::string sentence_of(int words, int& counter) {
  std::string text;
  for (int i = 0; i < words; ++i, ++counter) text += (i ? " " : "") + std::string(counter % 12 == 11 ? "word." : "word");
  return text;
}

// What the stand-in answers, chunk after chunk: the words, then the same words aligned one a
// segment, as an aligner does.
Json scripted_answers(int chunks, int words) {
  Json transcribe = Json::array(), align = Json::array();
  int counter = 0;
  for (int chunk = 0; chunk < chunks; ++chunk) {
    const std::string text = sentence_of(words, counter);
    Json segments = Json::array();
    double at = 0;
    for (std::size_t from = 0; from < text.size();) {
      const std::size_t blank = std::min(text.find(' ', from), text.size());
      segments.push_back({{"text", text.substr(from, blank - from)}, {"start_time", at}, {"end_time", at + 0.2}});
      at += 0.25;
      from = blank + 1;
    }
    const auto answer = [](const Json& body) {
      return Json{{"status", 200}, {"body", corvel::dump_json(body)}, {"content_type", "application/json"}};
    };
    transcribe.push_back(answer({{"text", text}, {"language", "en"}, {"processing_time", 0.1}}));
    align.push_back(answer({{"text", ""}, {"language", "en"}, {"segments", segments}, {"processing_time", 0.1}}));
  }
  return {{"answers", {{"/transcribe", transcribe}, {"/align", align}}}};
}

bool run_tool(const std::vector<std::string>& argv) {
  return corvel::shell::testing::run_to_end(argv, {}).status == 0;
}

// About a minute of speech: phrases of two to three seconds, a second of silence after each.
fs::path speech(const fs::path& folder) {
  const char* phrases[] = {"The meeting starts at nine in the morning.", "Please bring the quarterly report with you.",
                           "We will finish well before lunch today.", "Then everyone goes back to their own work.",
                           "Questions can be sent by mail afterwards.", "The next meeting is on Thursday."};
  std::vector<std::string> join = {"/usr/bin/sox"};
  int index = 0;
  for (const char* phrase : phrases) {
    const std::string spoken = (folder / ("spoken" + std::to_string(index) + ".wav")).string();
    const std::string padded = (folder / ("padded" + std::to_string(index++) + ".wav")).string();
    if (!run_tool({"/usr/bin/espeak-ng", "-w", spoken, phrase}) ||
        !run_tool({"/usr/bin/sox", spoken, "-r", "44100", "-c", "2", padded, "pad", "0", "1"})) {
      std::fprintf(stderr, "espeak-ng or sox failed\n");
      std::exit(1);
    }
    join.push_back(padded);
  }
  const fs::path all = folder / "speech.wav";
  join.push_back(all.string());
  run_tool(join);
  return all;
}

// The processes to watch: the application and its web processes, by pid.
std::vector<ProcessMemory> sample_processes() {
  std::vector<ProcessMemory> found;
  for (const pid_t pid : corvel::bench::descendants_named({"corvel-voice", "WebKitWebProces"})) {
    if (auto memory = corvel::bench::process_memory(pid)) found.push_back(*memory);
  }
  return found;
}

void print_sample(double minutes, const std::vector<ProcessMemory>& processes, const Json& page) {
  std::printf("%6.1f min  transcript %s chars, %s elements\n", minutes, page.value("chars", Json(0)).dump().c_str(),
              page.value("elements", Json(0)).dump().c_str());
  for (const auto& p : processes) {
    std::printf("    %-16s pid %-7d RSS %8ld KiB  anon %8ld KiB  (rollup %8ld / %8ld)  threads %3ld  fds %4ld\n",
                p.name.c_str(), p.pid, p.rss_kib, p.anonymous_kib, p.rollup_rss_kib, p.rollup_anonymous_kib, p.threads,
                p.open_files);
  }
  std::fflush(stdout);
}

constexpr const char* kMeetingToggle = R"(
  [...document.querySelectorAll('label.toggle')].find((l) => l.textContent.includes('Meeting')).querySelector('input').click();
  return true;
)";

// What the page shows of the transcript.
constexpr const char* kPageFigures = R"(
  const area = document.querySelector('.recording .transcript-text') || document.querySelector('.recording');
  return { chars: area ? area.textContent.length : 0, elements: document.getElementsByTagName('*').length };
)";

// The recording view fed from inside the page for SECONDS, as the core feeds it: levels at 20 Hz,
// the status at 10 Hz, an update every 3 s (every TICKS * 50 ms when sped up) that redoes the last
// three words and brings a sentence of twelve more. With "segments" among the events the updates
// carry the words as segments, one a word, as the aligner gives them; with
// "remote-transcription-update" the view is in meeting mode and the updates take turns between
// the microphone's and the system's channel. Updates reach the page as the shell delivers them:
// the change from the event's update before, its kept text and segments cut off.
// window.__soak carries the transcript from one call to the next.
constexpr const char* kFeedPage = R"(
  const events = EVENTS, seconds = SECONDS;
  const meeting = events.includes('remote-transcription-update'), withSegments = events.includes('segments');
  const send = (event, payload) => window.__corvel__.__dispatch(event, JSON.stringify(payload), '0', '', '0');
  const state = window.__soak ??= { words: 0, updates: 0, sequence: 0, started: Date.now(),
    channels: { 'transcription-update': { segments: [], ends: [], text: '' }, 'remote-transcription-update': { segments: [], ends: [], text: '' } } };
  if (!document.querySelector('.recording')) {
    const toggle = [...document.querySelectorAll('label.toggle')].find((l) => l.textContent.includes('Meeting')).querySelector('input');
    if (toggle.checked !== meeting) toggle.click();
    send('streaming-status', { is_recording: true, duration: 1, error: null });
    await wait(() => document.querySelector('.recording'));
  }
  // The channel's last three words again, other words this time, and twelve new ones.
  const update = (event, duration) => {
    const channel = state.channels[event];
    const keep = Math.max(0, channel.segments.length - 3);
    const keptText = keep ? channel.ends[keep - 1] : 0;
    channel.segments.length = keep;
    channel.ends.length = keep;
    channel.text = channel.text.slice(0, keptText);
    const speaker = meeting ? (event === 'transcription-update' ? 'local' : 'remote') : null;
    const redo = ['more', 'other', 'then'][state.updates % 3];
    for (let i = 0; i < 15; i++, state.words++) {
      const word = (channel.text ? ' ' : '') + (i < 3 ? redo : 'word') + (state.words % 12 === 11 ? '.' : '');
      channel.text += word;
      channel.ends.push(channel.text.length);
      channel.segments.push({ text: word, start: state.words * 0.4, end: state.words * 0.4 + 0.4, speaker });
    }
    state.words -= 3;
    const sequence = String(++state.sequence), base = channel.sequence;
    channel.sequence = sequence;
    const payload = { text: channel.text.slice(base ? keptText : 0), is_final: false, duration };
    const kept = { text: keptText };
    if (withSegments) {
      payload.segments = channel.segments.slice(base ? keep : 0);
      kept.segments = keep;
    }
    window.__corvel__.__dispatch(event, JSON.stringify(payload), sequence, base ? JSON.stringify(kept) : '', base ?? '0');
  };
  const end = Date.now() + seconds * 1000;
  let tick = 0;
  while (Date.now() < end) {
    await new Promise((r) => setTimeout(r, 50));
    tick++;
    const duration = (Date.now() - state.started) / 1000;
    if (events.includes('audio-level')) send('audio-level', { rms: 0.1 + 0.05 * (tick % 7), peak: 0.5, time: duration });
    if (tick % 2 === 0 && events.includes('streaming-status')) send('streaming-status', { is_recording: true, duration, error: null });
    if (tick % TICKS === 0 && events.includes('transcription-update')) {
      update(meeting && state.updates % 2 === 1 ? 'remote-transcription-update' : 'transcription-update', duration);
      state.updates++;
    }
  }
  return true;
)";

std::string replaced(std::string text, std::string_view marker, const std::string& value) {
  return text.replace(text.find(marker), marker.size(), value);
}

// Prints every sample and, at the end, each process's growth per hour from its first sample once
// settled (at ten minutes of a recording).
class Memory {
 public:
  explicit Memory(double settle_minutes) : settle_(settle_minutes) {}

  void sample(double minutes, const Json& page) {
    last_ = sample_processes();
    print_sample(minutes, last_, page);
    if (settled_.empty() && minutes >= settle_ - 1e-6) {
      settled_at_ = minutes;
      for (const auto& p : last_) settled_[p.pid] = p;
    }
    last_at_ = minutes;
  }

  void print_growth() const {
    const double hours = (last_at_ - settled_at_) / 60;
    if (settled_.empty() || hours <= 0) return;
    std::printf("growth per hour of recording after %.1f min, over %.2f h:\n", settled_at_, hours);
    for (const auto& p : last_) {
      const auto before = settled_.find(p.pid);
      if (before == settled_.end()) continue;
      std::printf("    %-16s pid %-7d RSS %+9.1f MiB/h  anon %+9.1f MiB/h\n", p.name.c_str(), p.pid,
                  (p.rss_kib - before->second.rss_kib) / 1024.0 / hours,
                  (p.anonymous_kib - before->second.anonymous_kib) / 1024.0 / hours);
    }
  }

 private:
  double settle_;
  std::map<pid_t, ProcessMemory> settled_;
  double settled_at_ = 0;
  double last_at_ = 0;
  std::vector<ProcessMemory> last_;
};

// The application under the driver, on its main page with the setup skipped.
std::unique_ptr<corvel::shell::testing::WebDriver> start_app(const fs::path& root, const fs::path& script) {
  const fs::path model = root / "home" / ".cache" / "corvel-voice" / "models" / "qwen3-asr-1.7b";
  fs::create_directories(model);
  std::ofstream(model / ".download_complete").put('\n');
  auto started = corvel::shell::testing::WebDriver::start({
      {"HOME", (root / "home").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_STATE_HOME", (root / "state").string()},
      {"XDG_CACHE_HOME", (root / "cache").string()},
      {"TMPDIR", (root / "tmp").string()},
      {"CORVEL_STANDIN_SCRIPT", script.string()},
  });
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    std::exit(1);
  }
  auto driver = std::move(*started);
  if (!driver->open_session(CORVEL_APP_BINARY).ok() || !driver->set_script_timeout(std::chrono::seconds(300)).ok() ||
      !driver->navigate("corvel://localhost/index.html").ok()) {
    std::fprintf(stderr, "no session\n");
    std::exit(1);
  }
  run(*driver, "localStorage.setItem('corvel-voice-setup-skipped', 'true'); return true;");
  (void)driver->navigate("corvel://localhost/index.html");
  run(*driver, "await wait(() => { const b = document.querySelector('.record-row button.record'); return b && !b.disabled; });");
  return driver;
}

double minutes_since(Clock::time_point start) {
  return std::chrono::duration<double, std::ratio<60>>(Clock::now() - start).count();
}

void record_live(const fs::path& root, double minutes, double every, int words, bool meeting) {
  // A chunk comes about every pass: enough answers for one every 2 s.
  const fs::path script = root / "script.json";
  std::ofstream(script) << corvel::dump_json(scripted_answers(static_cast<int>(minutes * 30) + 100, words));
  const fs::path audio = speech(root / "audio");
  auto driver = start_app(root, script);

  const pid_t player = corvel::shell::testing::start_process(
      {"/bin/sh", "-c", "while /usr/bin/paplay \"$0\"; do :; done", audio.string()}, {});
  if (meeting) run(*driver, kMeetingToggle);
  run(*driver, "document.querySelector('.record-row button.record').click(); await wait(() => document.querySelector('.recording')); return true;");
  const auto start = Clock::now();
  std::printf("recording %.0f min in real time%s, memory every %.0f min, %d words a chunk\n", minutes,
              meeting ? " in meeting mode" : "", every, words);
  Memory memory(10);
  for (double next = 0; next <= minutes + 1e-6; next += every) {
    while (minutes_since(start) < next) std::this_thread::sleep_for(std::chrono::seconds(1));
    memory.sample(minutes_since(start), run(*driver, kPageFigures));
  }
  memory.print_growth();
  run(*driver, "button('Stop').click(); await wait(() => !document.querySelector('.recording')); return true;");
  corvel::shell::testing::stop_process(player);
}

// MINUTES and EVERY are minutes of recording; at SPEED a minute of it lasts 1 / SPEED.
void feed_page(const fs::path& root, double minutes, double every, const std::string& events, double speed) {
  const fs::path script = root / "script.json";
  std::ofstream(script) << "{}";
  auto driver = start_app(root, script);
  const int ticks = std::max(1, static_cast<int>(60 / speed + 0.5));
  speed = 60.0 / ticks;
  std::printf("the page alone for %.0f min of recording at %.1fx, memory every %.0f min, events %s\n", minutes,
              speed, every, events.c_str());
  const std::string feed = replaced(replaced(replaced(kFeedPage, "EVENTS", corvel::dump_json(events)), "SECONDS",
                                             std::to_string(every * 60 / speed)),
                                    "TICKS", std::to_string(ticks));
  Memory memory(std::min(10.0, minutes / 3));
  const auto start = Clock::now();
  const auto recorded = [&] { return minutes_since(start) * speed; };
  memory.sample(0, run(*driver, kPageFigures));
  while (recorded() < minutes - 1e-6) {
    run(*driver, feed);
    memory.sample(recorded(), run(*driver, kPageFigures));
  }
  memory.print_growth();
}

}  // namespace

int main(int argc, char** argv) {
  const bool page = argc > 1 && std::string_view(argv[1]) == "page";
  const bool meeting = argc > 1 && std::string_view(argv[1]) == "meeting";
  const int first = page || meeting ? 2 : 1;
  const double minutes = argc > first ? std::atof(argv[first]) : 180;
  const double every = argc > first + 1 ? std::atof(argv[first + 1]) : 10;
  corvel::test::TempFolder root;
  for (const char* folder : {"home", "data", "state", "cache", "tmp", "audio"}) fs::create_directories(root.path() / folder);
  if (page) {
    const double speed = argc > 5 ? std::atof(argv[5]) : 1;
    if (!(speed > 0)) {
      std::fprintf(stderr, "SPEED must be a number above 0, not \"%s\"\n", argv[5]);
      return 2;
    }
    feed_page(root.path(), minutes, every, argc > 4 ? argv[4] : "audio-level,streaming-status,transcription-update",
              speed);
  } else {
    record_live(root.path(), minutes, every, argc > first + 2 ? std::atoi(argv[first + 2]) : 12, meeting);
  }
  return 0;
}
