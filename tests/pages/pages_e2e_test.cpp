// The main window's pages in the application itself under the test desktop: speech played into
// the virtual microphone becomes growing live text with the stand-in server, the stopped
// recording is saved and listed, found by a search, played on its record page through the media
// address with its waveform, and a pin and a text edit outlive a reload. Audio files chosen in the
// real open-file dialog (answered with keystrokes through the X server) are transcribed with
// their text growing and saved; a meeting recording shows and saves both channels. Every main
// view is photographed in light and dark.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "desktop_receiver/receiver.h"
#include "recorder/pulse_server.h"
#include "shell/webdriver_client.h"
#include "support/temp_folder.h"

namespace corvel::pages {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using recorder::testing::kSpeakers;

// Polling helpers every script gets; a check that throws counts as not yet.
constexpr const char* kPrelude = R"(
const wait = (check, ms = 60000) => new Promise((resolve, reject) => {
  const end = Date.now() + ms;
  const tick = () => {
    let value;
    try { value = check(); } catch (error) { value = undefined; }
    if (value) resolve(value);
    else if (Date.now() > end) reject(new Error('timed out waiting for ' + check.toString()));
    else setTimeout(tick, 100);
  };
  tick();
});
const $ = (selector) => document.querySelector(selector);
const $$ = (selector) => [...document.querySelectorAll(selector)];
const button = (text) => $$('button').find((b) => b.textContent.trim() === text);
)";

// The stand-in's answers: " {word} 1.", " {word} 2.", ... in turn, each after `delay_ms`.
Json scripted_answers(const std::string& word = "Phrase", int delay_ms = 0) {
  Json transcribe = Json::array(), align = Json::array();
  for (int i = 1; i <= 40; ++i) {
    const std::string text = " " + word + " " + std::to_string(i) + ".";
    transcribe.push_back({{"status", 200}, {"content_type", "application/json"}, {"delay_ms", delay_ms},
                          {"body", dump_json(Json{{"text", text}, {"language", "en"}, {"processing_time", 0.1}})}});
    const Json segments = Json::array({Json{{"text", word}, {"start_time", 0.0}, {"end_time", 0.5}},
                                       Json{{"text", std::to_string(i) + "."}, {"start_time", 0.5}, {"end_time", 1.0}}});
    align.push_back({{"status", 200}, {"content_type", "application/json"},
                     {"body", dump_json(Json{{"text", ""}, {"language", "en"}, {"segments", segments}, {"processing_time", 0.1}})}});
  }
  return {{"/transcribe", transcribe}, {"/align", align}};
}

// Three spoken phrases with pauses around each, so that the live loop cuts chunks at them.
fs::path phrases(const fs::path& folder) {
  std::vector<std::string> parts;
  int index = 0;
  for (const char* text : {"The meeting starts at nine.", "Please bring the report.", "We finish before lunch."}) {
    const fs::path spoken = recorder::testing::speak(text, folder);
    const fs::path padded = folder / ("padded" + std::to_string(index++) + ".wav");
    recorder::testing::run("sox", {spoken.string(), "-r", "16000", "-c", "1", padded.string(), "pad", "1", "2"});
    parts.push_back(padded.string());
  }
  const fs::path all = folder / "phrases.wav";
  parts.push_back(all.string());
  recorder::testing::run("sox", parts);
  return all;
}

// `speech` with a faint hiss under it, as a room has: the virtual microphone's pauses are then
// not the digital silence that the recorder takes for a dead device.
fs::path with_room_tone(const fs::path& speech) {
  const fs::path hiss = speech.parent_path() / "hiss.wav", mixed = speech.parent_path() / "with-room-tone.wav";
  recorder::testing::run("sox", {speech.string(), hiss.string(), "synth", "whitenoise", "vol", "0.004"});
  recorder::testing::run("sox", {"-m", speech.string(), hiss.string(), mixed.string()});
  return mixed;
}

// The window that has the keyboard focus once the focus has settled (the window manager names none
// for a moment while it moves, as when a dialog opens), as a decimal id; empty when none has.
std::string focused_window() {
  const unsigned long id = corvel::testing::settled_active_window();
  return id ? std::to_string(id) : "";
}

// The role of the window that has the keyboard focus, as xprop prints it; empty when none has.
std::string focused_window_role() {
  const std::string id = focused_window();
  if (id.empty()) return "";
  return shell::testing::run_to_end({"/usr/bin/xprop", "-id", id, "WM_WINDOW_ROLE"}, {}).output;
}

// The title of the window that has the keyboard focus.
std::string focused_window_name() {
  const std::string id = focused_window();
  if (id.empty()) return "";
  std::string name = shell::testing::run_to_end({"/usr/bin/xdotool", "getwindowname", id}, {}).output;
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  return name;
}

bool dialog_has_focus() { return focused_window_role().find("\"GtkFileChooserDialog\"") != std::string::npos; }

void press(const std::string& keys) { recorder::testing::run("xdotool", {"key", keys}); }

// Keys typed through the X server go to the window with the focus: the application's own, once the
// focus has settled there.
void focus_main_window() {
  ASSERT_TRUE(recorder::testing::wait_until([] {
    recorder::testing::run("xdotool", {"search", "--sync", "--name", "^Corvelion$", "windowactivate", "--sync"});
    return focused_window_name() == "Corvelion";
  })) << "the main window did not keep the keyboard focus";
}
void type(const std::string& text) { recorder::testing::run("xdotool", {"type", "--delay", "30", text}); }

// Answers the open-file dialog the page has just opened, as a user would with the keyboard
// (typed through the X server's test extension): Control+L opens its location entry, where the
// path is typed. With a folder, the dialog goes into it and every file there is chosen.
void answer_file_dialog(const fs::path& target, bool whole_folder) {
  ASSERT_TRUE(recorder::testing::wait_until(dialog_has_focus)) << "no open-file dialog took the keyboard focus";
  const auto gone = [] { return recorder::testing::wait_until([] { return !dialog_has_focus(); }, 5s); };
  // Keys go out only while the dialog has the focus: at a moment the focus is elsewhere they would
  // reach the main window. A dialog that is gone has nothing left to answer.
  const auto to_dialog = [](const std::function<void()>& keys) {
    if (!recorder::testing::wait_until(dialog_has_focus, 10s)) return false;
    keys();
    return true;
  };
  // Keys that come before the dialog has made its entry are lost: while it stays, type again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::this_thread::sleep_for(1s);
    if (!to_dialog([] { press("ctrl+l"); })) return;
    // Typed twice: the first keys can reach the entry before it is shown and be lost, leaving a
    // different path; by the second time the entry takes them all, over what was there.
    for (int pass = 0; pass < 2; ++pass) {
      std::this_thread::sleep_for(1s);
      if (!to_dialog([&] {
            press("ctrl+a");
            type(whole_folder ? target.string() + "/" : target.string());
          }))
        return;
    }
    std::this_thread::sleep_for(500ms);
    if (!to_dialog([] { press("Return"); })) return;
    if (!whole_folder) {
      if (gone()) return;
      continue;
    }
    // Until the folder is listed, there is nothing to choose and the dialog stays: choose again.
    for (int choice = 0; choice < 3; ++choice) {
      std::this_thread::sleep_for(1500ms);
      if (!to_dialog([] { press("ctrl+a"); })) return;
      std::this_thread::sleep_for(500ms);
      if (!to_dialog([] { press("Return"); })) return;
      if (gone()) return;
    }
  }
}

class MainWindowPages : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_PULSE();
    const fs::path root = home_.path();
    for (const char* folder : {"home", "data", "state", "cache", "tmp", "work"}) fs::create_directories(root / folder);
    // One speech model counts as downloaded; the voice-activity model is in place (no network).
    const fs::path model = root / "home" / ".cache" / "corvel-voice" / "models" / "qwen3-asr-1.7b";
    fs::create_directories(model);
    std::ofstream(model / ".download_complete").flush();
    const fs::path speaker_models = root / "home" / ".corvel-voice" / "models";
    fs::create_directories(speaker_models);
    fs::copy_file(CORVEL_SILERO_VAD_MODEL, speaker_models / "silero_vad.onnx");
    write_script(scripted_answers());
    start_application();
  }

  // The application on the test's folders, past the first-run page (these tests are about the
  // main views); again after driver_.reset() it is a restart on the same files.
  void start_application() {
    const fs::path root = home_.path();
    auto started = shell::testing::WebDriver::start({
        {"HOME", (root / "home").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_STATE_HOME", (root / "state").string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        {"TMPDIR", (root / "tmp").string()},
        {"CORVEL_STANDIN_SCRIPT", (root / "script.json").string()},
    });
    ASSERT_TRUE(started.ok()) << started.error();
    driver_ = std::move(*started);
    ASSERT_TRUE(driver_->open_session(CORVEL_APP_BINARY).ok());
    ASSERT_TRUE(driver_->set_script_timeout(180s).ok());
    ASSERT_TRUE(driver_->set_window_size(1024, 768).ok());
    ASSERT_TRUE(driver_->navigate("corvel://localhost/index.html").ok());
    page("localStorage.setItem('corvel-voice-setup-skipped', 'true'); return true;");
  }

  // The stand-in reads its script when the application first starts it, at the first recording
  // or file: a test may replace it until then.
  void write_script(const Json& answers) {
    std::ofstream(home_.path() / "script.json") << dump_json(Json{{"answers", answers}});
  }

  // Runs `body` (an async function body) in the page; its return value is the result.
  Json page(const std::string& body) {
    const Result<Json> outcome = driver_->run_async(
        std::string(kPrelude) + "(async () => {" + body +
        "})().then((value) => done({value: value ?? null}), (error) => done({error: String(error && error.message || error)}));");
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    if (!outcome.ok()) return Json();
    EXPECT_FALSE(outcome->contains("error")) << outcome->value("error", "");
    return outcome->value("value", Json());
  }

  void reload(const std::string& theme) {
    page("localStorage.setItem('corvel-voice-theme', JSON.stringify('" + theme + "')); return true;");
    ASSERT_TRUE(driver_->navigate("corvel://localhost/index.html").ok());
    page("await wait(() => document.documentElement.dataset.theme === '" + theme + "'); return true;");
  }

  void photograph(const std::string& name) {
    const fs::path folder = fs::path(CORVEL_ARTEFACTS_DIR) / "screens";
    fs::create_directories(folder);
    // The driver's picture is the view's last painted frame: let two frames be drawn and the
    // last transition end, so that it shows the view at rest.
    page("await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))); return true;");
    std::this_thread::sleep_for(1000ms);
    page("await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))); return true;");
    const Result<std::string> png = driver_->screenshot();
    ASSERT_TRUE(png.ok()) << png.error();
    std::ofstream(folder / (name + ".png"), std::ios::binary) << *png;
  }

  // The view as it stands, light and then dark, through the header's theme buttons, which leave
  // the view as it is; back to light afterwards. The record page has no such buttons: there the
  // attribute the page root keeps is flipped for the picture only.
  void photograph_both_themes(const std::string& name) {
    const auto choose = [&](const std::string& theme, const std::string& label) {
      page("const choice = $('button[aria-label=\"" + label + "\"]');"
           "if (choice) choice.click(); else document.documentElement.setAttribute('data-theme', '" + theme + "');"
           "await wait(() => document.documentElement.dataset.theme === '" + theme + "'); return true;");
    };
    choose("light", "Light mode");
    photograph(name + "-light");
    choose("dark", "Dark mode");
    photograph(name + "-dark");
    choose("light", "Light mode");
  }

  // The file mode's choice button opens the open-file dialog, answered as answer_file_dialog
  // does; the button's text afterwards.
  std::string choose_in_file_dialog(const fs::path& target, bool whole_folder) {
    reload("light");
    page(R"(
      await wait(() => button('Start Recording') && !button('Start Recording').disabled);
      $$('button[role=tab]').find((b) => b.textContent.trim() === 'File Import').click();
      (await wait(() => $('.file-choice .drop'))).click();
      return true;)");
    if (recorder::testing::wait_until(dialog_has_focus)) dialog_title = focused_window_name();
    answer_file_dialog(target, whole_folder);
    const Json chosen = page(
        "return await wait(() => $('.file-choice .drop strong')?.textContent.includes('selected') &&"
        " $('.file-choice .drop').textContent, 20000);");
    return chosen.is_string() ? chosen.get<std::string>() : "";
  }

  // Every file and folder the application wrote in its own folders is the user's alone: the
  // recordings, the imported files' audio copies, the database, the log, the web view's storage.
  void expect_written_files_private() {
    for (const char* own : {"data/app.quillhorn.corvelvoice", "cache/app.quillhorn.corvelvoice",
                            "state/app.quillhorn.corvelvoice", "tmp/corvel-voice"}) {
      const fs::path top = home_.path() / own;
      ASSERT_TRUE(fs::is_directory(top)) << top;
      for (const auto& entry : fs::recursive_directory_iterator(top)) {
        const auto mode = static_cast<unsigned>(entry.symlink_status().permissions());
        EXPECT_EQ(mode & 077u, 0u) << fs::relative(entry.path(), home_.path()) << " is open to others";
      }
    }
  }

  test::TempFolder home_;
  std::unique_ptr<shell::testing::WebDriver> driver_;
  std::string dialog_title;  // of the last open-file dialog
};

TEST_F(MainWindowPages, RecordingIsSavedListedFoundPlayedPinnedAndEdited) {
  for (const std::string theme : {"light", "dark"}) {
    reload(theme);
    page("await wait(() => button('Start Recording') && !button('Start Recording').disabled &&"
         " $('.device-name').textContent !== 'Select Microphone' && $('select').value === 'qwen3'); return true;");
    photograph("main-realtime-" + theme);
    page("$$('button[role=tab]').find((b) => b.textContent.trim() === 'File Import').click(); await wait(() => $('.file-choice')); return true;");
    photograph("main-file-" + theme);
  }

  reload("light");
  page("await wait(() => button('Start Recording') && !button('Start Recording').disabled); button('Start Recording').click();"
       "await wait(() => $('.recording .badge.live')); return true;");
  const fs::path speech = phrases(home_.path() / "work");
  std::thread speaker([&] { recorder::testing::play(speech, kSpeakers); });

  // The live transcript grows at its end: the first phrase, then more, above it unchanged.
  const Json first = page("return await wait(() => { const t = $('.transcript-text').textContent; return t.includes('Phrase') ? t : null; }, 90000);");
  photograph("recording-light");
  // The same view in dark: the attribute the page root keeps is flipped for the picture only.
  page("document.documentElement.setAttribute('data-theme', 'dark'); return true;");
  photograph("recording-dark");
  page("document.documentElement.setAttribute('data-theme', 'light'); return true;");
  const Json grown = page(
      "const before = " + dump_json(first) + ";"
      "return await wait(() => { const t = $('.transcript-text').textContent; return t.length > before.length ? t : null; }, 90000);");
  speaker.join();
  EXPECT_TRUE(grown.get<std::string>().starts_with(first.get<std::string>().substr(0, 6))) << grown;

  // Stop: the record is saved and its page opens, playing through the media address.
  page("$('.recording button.stop').click(); await wait(() => $('.detail h1'), 180000); return true;");
  const Json played = page(R"(
    const audio = await wait(() => { const a = $('audio'); return a && a.src ? a : null; });
    if (audio.readyState < 3) await new Promise((resolve) => audio.addEventListener('canplay', resolve, { once: true }));
    const source = audio.src;
    $('button.play').click();
    await wait(() => audio.currentTime > 0.3, 20000);
    $('button.play').click();
    return { source, bars: $$('.waveform .bars.rest rect').length, segments: $$('.detail .item').length };)");
  EXPECT_TRUE(played.value("source", "").starts_with("http://127.0.0.1:")) << played;
  EXPECT_EQ(played.value("bars", 0), 200) << played;
  EXPECT_GT(played.value("segments", 0), 0) << played;
  photograph("detail-light");

  // A pin and a text edit, then a reload.
  page(R"(
    button('Pin').click();
    await wait(() => $('.pin-tag'));
    const item = $('.detail .item');
    [...item.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Edit').click();
    const box = await wait(() => $('textarea.edit'));
    box.value = 'Edited by the page test.';
    box.dispatchEvent(new Event('input', { bubbles: true }));
    box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await wait(() => $('.detail .item .edited'));
    return true;)");

  reload("dark");
  const Json listed = page(R"(
    const row = await wait(() => $('.history .row .open'));
    const header = $('#history-title').textContent;
    const found = await window.__corvel__.invoke('search_history_records', { query: 'Phrase' });
    return { header, preview: row.textContent, found: found.length };)");
  EXPECT_NE(listed.value("header", "").find("[1]"), std::string::npos) << listed;
  EXPECT_EQ(listed.value("found", 0), 1) << listed;
  photograph("main-history-dark");

  const Json kept = page(R"(
    $('.history .row .open').click();
    await wait(() => $('.pin-tag') && $('.detail .item'));
    return { pins: $$('.pin-tag').length, text: $('.detail .item .text').textContent, edited: !!$('.detail .item .edited') };)");
  EXPECT_EQ(kept.value("pins", 0), 1) << kept;
  EXPECT_EQ(kept.value("text", ""), "Edited by the page test.") << kept;
  EXPECT_TRUE(kept.value("edited", false)) << kept;
  photograph("detail-dark");
  expect_written_files_private();
}

// Keeps every text the file view's transcript shows (not its placeholder), in order, in window.fileTexts, and each
// "n / total" it shows in window.filePositions: a view may come and go between two polls.
constexpr const char* kWatchFileView = R"(
  window.fileTexts = [];
  window.filePositions = [];
  new MutationObserver(() => {
    const text = $('.file-view .transcript-text .block') && $('.file-view .transcript-text').textContent.trim();
    if (text && text !== window.fileTexts.at(-1)) window.fileTexts.push(text);
    const position = $('.file-view .bar .tabular')?.textContent.trim();
    if (position && position !== window.filePositions.at(-1)) window.filePositions.push(position);
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
  return true;)";

// A generated recording imported through the real open-file dialog: the file view shows the
// file's facts and its text growing window by window, and the finished file is saved with that
// text and listed in the history.
TEST_F(MainWindowPages, FileImportShowsItsUpdatesAndIsSaved) {
  Json answers = scripted_answers("Part");
  answers["/transcribe"][1]["delay_ms"] = 10000;  // time to look at the view between two windows
  write_script(answers);
  const fs::path folder = home_.path() / "work" / "import";
  fs::create_directories(folder);
  const fs::path file = folder / "interview.wav";
  fs::copy_file(phrases(home_.path() / "work"), file);

  const std::string chosen = choose_in_file_dialog(file, false);
  EXPECT_NE(chosen.find("1 file selected"), std::string::npos) << chosen;
  EXPECT_NE(chosen.find("interview.wav"), std::string::npos) << chosen;

  page(kWatchFileView);
  const Json during = page(R"(
    $('.file-choice button.suggested').click();
    await wait(() => window.fileTexts.some((t) => t.includes('Part 1.')), 90000);
    const facts = $$('.file-view dd').map((d) => d.textContent.trim());
    return { facts, tag: $('.file-view .badge.accent').textContent, state: $('.file-view .progress-state').textContent };)");
  EXPECT_EQ(during.value("tag", ""), "TRANSCRIBING") << during;
  EXPECT_EQ(during.value("state", ""), "Processing...") << during;
  ASSERT_EQ(during["facts"].size(), 4u) << during;
  EXPECT_EQ(during["facts"][0], "interview.wav") << during;
  EXPECT_NE(during["facts"][1], "Unknown") << during;
  EXPECT_NE(during["facts"][2], "Unknown") << during;  // the facts of the file itself
  photograph_both_themes("file-import");

  // Finished: the record's page opens; the view showed the first window's text, then both.
  const Json seen = page("await wait(() => $('.detail h1'), 120000); return window.fileTexts;");
  ASSERT_FALSE(seen.empty());
  const std::string first = seen.front().get<std::string>(), last = seen.back().get<std::string>();
  EXPECT_NE(first.find("Part 1."), std::string::npos) << seen;
  EXPECT_EQ(first.find("Part 2."), std::string::npos) << seen;
  EXPECT_LT(last.find("Part 1."), last.find("Part 2.")) << seen;
  EXPECT_NE(last.find("Part 2."), std::string::npos) << seen;
  photograph_both_themes("file-import-saved");

  const Json saved = page(R"(
    const rows = await window.__corvel__.invoke('list_history_records', {});
    const record = await window.__corvel__.invoke('get_history_record', { id: rows[0].id });
    return { count: rows.length, text: record.fullText, copied: record.audioCopied, duration: record.durationSecs,
             segments: record.segments.length };)");
  EXPECT_EQ(saved.value("count", 0), 1) << saved;
  EXPECT_EQ(saved.value("text", ""), last) << saved;
  EXPECT_TRUE(saved.value("copied", false)) << saved;  // the history keeps its own copy
  // The length the job measured, not the estimate from the file's size shown before the run.
  const double seconds = std::stod(recorder::testing::run("sox", {"--i", "-D", file.string()}));
  EXPECT_NEAR(saved.value("duration", 0.0), seconds, 0.1) << saved;
  EXPECT_GT(saved.value("segments", 0), 0) << saved;

  // Back on the panel, the file mode's HISTORY lists it with its text.
  const Json listed = page(R"(
    $('button[aria-label="Back"]').click();
    (await wait(() => $$('button[role=tab]').find((b) => b.textContent.trim() === 'File Import'))).click();
    return (await wait(() => $('.history .row .open'))).textContent;)");
  EXPECT_NE(listed.get<std::string>().find("Part 1."), std::string::npos) << listed;
  photograph_both_themes("file-import-listed");
  expect_written_files_private();
}

// The file view's duration of each file, by file name, as the view showed it.
constexpr const char* kWatchFileDurations = R"(
  window.fileDurations = {};
  new MutationObserver(() => {
    const facts = $$('.file-view dd').map((d) => d.textContent.trim());
    if (facts.length >= 2) window.fileDurations[facts[0]] = facts[1];
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
  return true;)";

// A folder of a WAV, an MP3 named in capitals and a text file, chosen whole in the real dialog:
// its filter offers the two audio files only. The WAV's length is the one its header states, the
// MP3's an estimate said as one; the MP3's record has the waveform of its audio.
TEST_F(MainWindowPages, AWavAndAnMp3ChosenInTheDialogShowTheirLengthAndWaveform) {
  write_script(scripted_answers("Clip"));
  const fs::path folder = home_.path() / "work" / "mixed";
  fs::create_directories(folder);
  const fs::path wav = folder / "speech.wav", mp3 = folder / "SPEECH.MP3";
  fs::copy_file(phrases(home_.path() / "work"), wav);
  recorder::testing::run("ffmpeg", {"-loglevel", "error", "-y", "-i", wav.string(), "-codec:a", "libmp3lame",
                                    "-f", "mp3", mp3.string()});
  std::ofstream(folder / "notes.txt") << "not audio";
  const double seconds = std::stod(recorder::testing::run("sox", {"--i", "-D", wav.string()}));
  const int whole = static_cast<int>(seconds);
  char length[16];
  std::snprintf(length, sizeof length, "%d:%02d", whole / 60, whole % 60);

  const std::string chosen = choose_in_file_dialog(folder, true);
  EXPECT_NE(chosen.find("2 files selected"), std::string::npos) << chosen;
  EXPECT_NE(chosen.find("speech.wav"), std::string::npos) << chosen;
  EXPECT_NE(chosen.find("SPEECH.MP3"), std::string::npos) << chosen;
  EXPECT_EQ(chosen.find("notes.txt"), std::string::npos) << chosen;
  EXPECT_EQ(dialog_title, "Choose Audio Files to Transcribe");

  page(kWatchFileDurations);
  const Json run = page(R"(
    $('.file-choice button.suggested').click();
    await wait(() => $('.detail h1'), 180000);
    await wait(() => Object.keys(window.fileDurations).length === 2, 60000);
    return window.fileDurations;)");
  EXPECT_EQ(run.value("speech.wav", ""), length) << run;
  EXPECT_TRUE(run.value("SPEECH.MP3", "").starts_with("about ")) << run;

  const Json drawn = page(R"(
    $('button[aria-label="Back"]').click();
    (await wait(() => $$('button[role=tab]').find((b) => b.textContent.trim() === 'File Import'))).click();
    const rows = await window.__corvel__.invoke('list_history_records', {});
    const records = [];
    for (const row of rows) records.push(await window.__corvel__.invoke('get_history_record', { id: row.id }));
    const mp3 = records.find((r) => r.audioPath.toLowerCase().endsWith('.mp3'));
    // The list shows the records in the order the core lists them.
    const open = await wait(() => $$('.history .row .open').length === rows.length && $$('.history .row .open'));
    open[rows.findIndex((row) => row.id === mp3.id)].click();
    await wait(() => $('.detail h1') && $('.waveform'));
    const heights = $$('.waveform .bars.rest rect').map((r) => Number(r.getAttribute('height')));
    return { bars: heights.length, distinct: new Set(heights).size, none: !!$('.no-waveform'), stored: (mp3.waveform ?? []).length };)");
  EXPECT_EQ(drawn.value("stored", 0), 200) << drawn;
  EXPECT_EQ(drawn.value("bars", 0), 200) << drawn;
  EXPECT_GT(drawn.value("distinct", 0), 10) << drawn;  // speech and pauses, not a flat line
  EXPECT_FALSE(drawn.value("none", true)) << drawn;
  photograph_both_themes("detail-mp3-waveform");
}

// Two files chosen at once in the dialog are transcribed one after the other, and both are saved,
// though the first one's record page could have taken the panel away.
TEST_F(MainWindowPages, FileRunOfTwoFilesSavesBoth) {
  write_script(scripted_answers("Take"));
  const fs::path folder = home_.path() / "work" / "run";
  fs::create_directories(folder);
  const fs::path speech = phrases(home_.path() / "work");
  fs::copy_file(speech, folder / "first.wav");
  fs::copy_file(speech, folder / "second.wav");

  const std::string chosen = choose_in_file_dialog(folder, true);
  EXPECT_NE(chosen.find("2 files selected"), std::string::npos) << chosen;
  EXPECT_NE(chosen.find("first.wav, second.wav"), std::string::npos) << chosen;

  page(kWatchFileView);
  const Json run = page(R"(
    $('.file-choice button.suggested').click();
    await wait(() => $('.detail h1'), 180000);
    const rows = await window.__corvel__.invoke('list_history_records', {});
    const texts = [];
    for (const row of rows) texts.push((await window.__corvel__.invoke('get_history_record', { id: row.id })).fullText);
    return { positions: window.filePositions, texts };)");
  EXPECT_EQ(run["positions"], Json::array({"1 / 2", "2 / 2"})) << run;
  ASSERT_EQ(run["texts"].size(), 2u) << run;
  // The queue of answers ran through both files: each record has its own part of it.
  std::set<std::string> texts;
  for (const Json& text : run["texts"]) {
    EXPECT_NE(text.get<std::string>().find("Take"), std::string::npos) << run;
    texts.insert(text.get<std::string>());
  }
  EXPECT_EQ(texts.size(), 2u) << run;
}

// Meeting mode: the microphone and the computer's own sound (the default output's monitor) are
// two channels; speech played to the output reaches both, each channel's live lines carry its
// speaker tag, and the saved record has the segments of both.
TEST_F(MainWindowPages, MeetingRecordingShowsBothChannelsAndSavesThem) {
  // Made first, so that the speech follows the start at once.
  const fs::path speech = with_room_tone(phrases(home_.path() / "work"));
  reload("light");
  const Json started = page(R"(
    await wait(() => button('Start Recording') && !button('Start Recording').disabled &&
                     $('.device-name').textContent !== 'Select Microphone');
    const meeting = $$('label.toggle').find((l) => l.textContent.trim() === 'Meeting').querySelector('input');
    meeting.click();
    await wait(() => meeting.checked);
    button('Start Recording').click();
    await wait(() => $('.recording .badge.live'));
    return { tag: $('.recording .badge.accent')?.textContent, meters: $$('.recording .meter-label').map((m) => m.textContent) };)");
  EXPECT_EQ(started.value("tag", ""), "MEETING") << started;
  EXPECT_EQ(started["meters"], Json::array({"MIC", "SYS"})) << started;
  std::thread speaker([&] { recorder::testing::play(speech, kSpeakers); });

  const Json lines = page(R"(
    await wait(() => $('.transcript-text .speaker.local') && $('.transcript-text .speaker.remote'), 90000);
    const tag = (channel) => $('.transcript-text .speaker.' + channel).textContent;
    const text = (channel) => $('.transcript-text .speaker.' + channel).nextElementSibling.textContent;
    return { local: tag('local'), remote: tag('remote'), localText: text('local'), remoteText: text('remote') };)");
  EXPECT_EQ(lines.value("local", ""), "[我]") << lines;
  EXPECT_EQ(lines.value("remote", ""), "[對方]") << lines;
  EXPECT_NE(lines.value("localText", "").find("Phrase"), std::string::npos) << lines;
  EXPECT_NE(lines.value("remoteText", "").find("Phrase"), std::string::npos) << lines;
  photograph_both_themes("meeting");
  speaker.join();

  const Json saved = page(R"(
    $('.recording button.stop').click();
    await wait(() => $('.detail h1'), 180000);
    const rows = await window.__corvel__.invoke('list_history_records', {});
    const record = await window.__corvel__.invoke('get_history_record', { id: rows[0].id });
    const speakers = [...new Set(record.segments.map((s) => s.speaker))].sort();
    return { count: rows.length, speakers, text: record.fullText };)");
  EXPECT_EQ(saved.value("count", 0), 1) << saved;
  EXPECT_EQ(saved["speakers"], Json::array({"local", "remote"})) << saved;
  EXPECT_NE(saved.value("text", "").find("Phrase"), std::string::npos) << saved;
  photograph_both_themes("meeting-saved");
}

// With the unscripted stand-in every chunk's transcription fails: the recording view says so in
// the core's words while it goes on recording, and the stopped recording is kept as a record
// with its audio, whose page says why it has no transcript.
TEST_F(MainWindowPages, ARecordingWhoseChunksFailShowsTheErrorAndIsSavedWithItsAudio) {
  write_script(Json::object());
  const fs::path speech = with_room_tone(phrases(home_.path() / "work"));
  reload("light");
  page("await wait(() => button('Start Recording') && !button('Start Recording').disabled); button('Start Recording').click();"
       "await wait(() => $('.recording .badge.live')); return true;");
  std::thread speaker([&] { recorder::testing::play(speech, kSpeakers); });
  const Json shown = page(R"(
    const alert = await wait(() => $('.recording .failure-text'), 90000);
    return { error: alert.textContent, live: !!$('.recording .badge.live') };)");
  speaker.join();
  const std::string error = shown.value("error", "");
  EXPECT_NE(error.find("501"), std::string::npos) << shown;
  EXPECT_TRUE(shown.value("live", false)) << "the recording goes on";
  photograph_both_themes("recording-failed");

  const Json saved = page(R"(
    $('.recording button.stop').click();
    const line = await wait(() => $('.detail .transcription-failure'), 180000);
    const rows = await window.__corvel__.invoke('list_history_records', {});
    const record = await window.__corvel__.invoke('get_history_record', { id: rows[0].id });
    const audio = await wait(() => { const a = $('audio'); return a && a.src ? a : null; });
    if (audio.readyState < 1) await new Promise((resolve) => audio.addEventListener('loadedmetadata', resolve, { once: true }));
    return { count: rows.length, text: record.fullText, copied: record.audioCopied, shown: line.textContent,
             seconds: audio.duration };)");
  EXPECT_EQ(saved.value("count", 0), 1) << saved;
  EXPECT_EQ(saved.value("text", "x"), "") << saved;
  EXPECT_TRUE(saved.value("copied", false)) << "the history keeps the audio: " << saved;
  EXPECT_GT(saved.value("seconds", 0.0), 5.0) << saved;
  EXPECT_NE(saved.value("shown", "").find(error), std::string::npos) << saved;
  photograph_both_themes("recording-failed-saved");

  // After a restart the record still says why, in its list row and on its page.
  driver_.reset();
  ASSERT_NO_FATAL_FAILURE(start_application());
  reload("light");
  const Json reopened = page(R"(
    const row = await wait(() => $('.history .row .open'));
    const title = row.querySelector('.preview').textContent;
    row.click();
    const line = await wait(() => $('.detail .transcription-failure'), 20000);
    return { title, shown: line.textContent };)");
  EXPECT_EQ(reopened.value("title", ""), "Not transcribed") << reopened;
  EXPECT_EQ(reopened.value("shown", ""), "Not transcribed: " + error) << reopened;
}

// A server that answers but never reports its model loaded: while it loads the live view says so,
// not "Listening..."; when its start gives up the capture stops, the view says why, and the
// recording is kept as a record with its audio and the reason, which it still gives after a
// restart.
TEST_F(MainWindowPages, ARecordingWhoseServerNeverLoadsIsKeptWithItsAudioAndTheReason) {
  std::ofstream(home_.path() / "script.json") << dump_json(Json{{"loaded_after", -1}});
  reload("light");
  const Json loading = page(R"(
    await wait(() => button('Start Recording') && !button('Start Recording').disabled);
    button('Start Recording').click();
    return await wait(() => { const p = $('.recording .placeholder'); return p && p.textContent.startsWith('Loading model') && p.textContent; }, 30000);)");
  EXPECT_TRUE(loading.is_string() && loading.get<std::string>().starts_with("Loading model")) << loading;
  photograph_both_themes("recording-model-loading");
  const fs::path speech = with_room_tone(phrases(home_.path() / "work"));
  recorder::testing::play(speech, kSpeakers);

  const Json kept = page(R"(
    const line = await wait(() => $('.detail .transcription-failure'), 150000);
    const audio = await wait(() => { const a = $('audio'); return a && a.src ? a : null; });
    if (audio.readyState < 1) await new Promise((resolve) => audio.addEventListener('loadedmetadata', resolve, { once: true }));
    const rows = await window.__corvel__.invoke('list_history_records', {});
    return { shown: line.textContent, seconds: audio.duration, count: rows.length };)");
  const std::string reason = "Model loading timed out. Please try again.";
  EXPECT_EQ(kept.value("shown", ""), "Not transcribed: " + reason) << kept;
  EXPECT_GT(kept.value("seconds", 0.0), 5.0) << "the speech is kept: " << kept;
  EXPECT_EQ(kept.value("count", 0), 1) << kept;
  photograph_both_themes("recording-never-loaded-saved");

  driver_.reset();
  ASSERT_NO_FATAL_FAILURE(start_application());
  reload("light");
  const Json reopened = page(R"(
    (await wait(() => $('.history .row .open'))).click();
    return (await wait(() => $('.detail .transcription-failure'), 20000)).textContent;)");
  EXPECT_EQ(reopened, "Not transcribed: " + reason);
}

// A dictation by the hotkey whose server exits as it starts: the dictation ends by itself and its
// speech so far is kept as a record that says why.
TEST_F(MainWindowPages, ADictationWhoseServerExitsAtStartKeepsItsSpeech) {
  std::ofstream(home_.path() / "script.json") << dump_json(Json{{"exit", Json{{"code", 1}}}});
  const fs::path speech = with_room_tone(phrases(home_.path() / "work"));
  reload("light");
  page("await wait(() => button('Start Recording') && !button('Start Recording').disabled); return true;");
  focus_main_window();
  std::thread speaker([&] { recorder::testing::play(speech, kSpeakers); });
  press("Control_R");
  speaker.join();
  const Json kept = page(R"(
    const row = await wait(() => [...document.querySelectorAll('.history .row .open')]
      .find((open) => open.querySelector('.preview').textContent === 'Not transcribed'), 60000);
    row.click();
    const line = await wait(() => $('.detail .transcription-failure'), 20000);
    const rows = await window.__corvel__.invoke('list_history_records', {});
    const status = await window.__corvel__.invoke('get_dictation_status', {});
    return { shown: line.textContent, source: rows[0].source, active: status.isActive };)");
  const std::string shown = kept.value("shown", "");
  EXPECT_TRUE(shown.starts_with("Not transcribed: ") && shown.size() > 20) << kept;
  EXPECT_EQ(shown.find("501"), std::string::npos) << "the start's failure, not a chunk's: " << kept;
  EXPECT_EQ(kept.value("source", ""), "dictation") << kept;
  EXPECT_FALSE(kept.value("active", true)) << kept;
}

// Right Control on a home without a model: the overlay says why and where models come from.
TEST_F(MainWindowPages, RightControlWithoutAModelSaysWhyInTheOverlay) {
  fs::remove_all(home_.path() / "home" / ".cache" / "corvel-voice" / "models" / "qwen3-asr-1.7b");
  reload("light");
  page("await wait(() => $('.app-header')); await new Promise((resolve) => setTimeout(resolve, 1500)); return true;");
  focus_main_window();
  press("Control_R");
  const Json shown = page(R"(
    for (let i = 0; i < 100; i++) {
      const status = await window.__corvel__.invoke('get_dictation_status', {});
      if (status.isCountdown) return status;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return null;)");
  ASSERT_TRUE(shown.is_object()) << "Right Control showed nothing";
  EXPECT_EQ(shown.value("pendingText", "x"), "") << shown;
  const Json ended = page(R"(
    for (let i = 0; i < 100; i++) {
      const status = await window.__corvel__.invoke('get_dictation_status', {});
      if (!status.isCountdown && !status.isActive) return true;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return false;)");
  EXPECT_TRUE(ended.is_boolean() && ended.get<bool>()) << "the message stays only for a moment";
}

// A dictation by the hotkey on the unscripted stand-in: its speech cannot be transcribed, so it is
// kept as a record with its audio (auto-save is off, as by default) whose row and page say why.
TEST_F(MainWindowPages, AFailedDictationIsKeptAsARecordThatSaysWhy) {
  write_script(Json::object());
  const fs::path speech = with_room_tone(phrases(home_.path() / "work"));
  reload("light");
  page("await wait(() => button('Start Recording') && !button('Start Recording').disabled); return true;");
  focus_main_window();
  press("Control_R");
  const Json started = page(R"(
    for (let i = 0; i < 200; i++) {
      if ((await window.__corvel__.invoke('get_dictation_status', {})).isActive) return true;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return false;)");
  ASSERT_TRUE(started.is_boolean() && started.get<bool>()) << "Right Control started no dictation";
  recorder::testing::play(speech, kSpeakers);
  press("Control_R");
  const Json kept = page(R"(
    const row = await wait(() => [...document.querySelectorAll('.history .row .open')]
      .find((open) => open.querySelector('.preview').textContent === 'Not transcribed'), 120000);
    row.click();
    const line = await wait(() => $('.detail .transcription-failure'), 20000);
    const audio = await wait(() => { const a = $('audio'); return a && a.src ? a : null; });
    if (audio.readyState < 1) await new Promise((resolve) => audio.addEventListener('loadedmetadata', resolve, { once: true }));
    const rows = await window.__corvel__.invoke('list_history_records', {});
    return { shown: line.textContent, seconds: audio.duration, source: rows[0].source };)");
  EXPECT_NE(kept.value("shown", "").find("Not transcribed: "), std::string::npos) << kept;
  EXPECT_NE(kept.value("shown", "").find("501"), std::string::npos) << kept;
  EXPECT_GT(kept.value("seconds", 0.0), 5.0) << "the speech is kept: " << kept;
  EXPECT_EQ(kept.value("source", ""), "dictation") << kept;
}

// A server that writes why it cannot run and exits while it starts: the recording view's error
// card gives the start's own code and message with the server's lines under it, the last ones
// first and all of them unfolded. The recording it stopped is kept: its record page opens first.
TEST_F(MainWindowPages, AServerThatExitsAtStartShowsItsOutputUnderTheError) {
  Json output = Json::array();
  for (const char* line : {"Loading model", "Traceback (most recent call last):", "  File \"server.py\", line 12",
                           "    import backend", "RuntimeError: no usable device"})
    output.push_back(Json{{"stream", "stderr"}, {"text", line}});
  std::ofstream(home_.path() / "script.json") << dump_json(Json{{"output", output}, {"exit", Json{{"code", 1}}}});
  reload("light");
  const Json shown = page(R"(
    await wait(() => button('Start Recording') && !button('Start Recording').disabled);
    button('Start Recording').click();
    await wait(() => $('.detail h1'), 90000);
    $('button[aria-label="Back"]').click();
    const card = await wait(() => $('.service-card.error'), 20000);
    await new Promise((resolve) => setTimeout(resolve, 1500));  // anything after the failure has come
    const folded = card.querySelector('.detail').textContent;
    button('Show all 5 lines').click();
    await wait(() => card.querySelector('.detail').textContent !== folded);
    return { message: card.querySelector('.service-message').textContent.replace(/\s+/g, ' ').trim(),
             folded, whole: card.querySelector('.detail').textContent, copy: !!button('Copy Error') };)");
  EXPECT_EQ(shown.value("message", "").rfind("[E002] ", 0), 0u) << shown;
  EXPECT_EQ(shown.value("folded", ""), "  File \"server.py\", line 12\n    import backend\nRuntimeError: no usable device") << shown;
  EXPECT_EQ(shown.value("whole", ""),
            "Loading model\nTraceback (most recent call last):\n  File \"server.py\", line 12\n    import backend\n"
            "RuntimeError: no usable device") << shown;
  EXPECT_TRUE(shown.value("copy", false)) << shown;
  photograph_both_themes("service-start-failed");
}

// A file run on the unscripted stand-in: the file is prepared, its first window's transcription
// fails, and the job ends as a failure that the file view shows in the core's words, the file
// still chosen and nothing saved.
TEST_F(MainWindowPages, AFailedFileRunShowsItsError) {
  write_script(Json::object());
  const fs::path folder = home_.path() / "work" / "import";
  fs::create_directories(folder);
  const fs::path file = folder / "interview.wav";
  fs::copy_file(phrases(home_.path() / "work"), file);
  const std::string chosen = choose_in_file_dialog(file, false);
  ASSERT_NE(chosen.find("interview.wav"), std::string::npos) << chosen;

  const Json failed = page(R"(
    $('.file-choice button.suggested').click();
    const failure = await wait(() => $('.file-failure'), 120000);
    const rows = await window.__corvel__.invoke('list_history_records', {});
    return { shown: failure.textContent, chosen: $('.file-choice .drop').textContent, saved: rows.length };)");
  EXPECT_NE(failed.value("shown", "").find("interview.wav could not be transcribed"), std::string::npos) << failed;
  EXPECT_NE(failed.value("shown", "").find("501"), std::string::npos) << failed;
  EXPECT_NE(failed.value("chosen", "").find("1 file selected"), std::string::npos) << failed;
  EXPECT_EQ(failed.value("saved", -1), 0) << failed;
  photograph_both_themes("file-import-failed");
}

// The four keys the settings page lists, pressed on the keyboard: each does what its row says
// where the view has that action, and nothing where it has not.
TEST_F(MainWindowPages, TheListedShortcutsDoWhatTheirRowsSay) {
  const fs::path speech = with_room_tone(phrases(home_.path() / "work"));
  reload("light");
  page("await wait(() => button('Start Recording') && !button('Start Recording').disabled); return true;");
  focus_main_window();
  const auto view_after = [&](const std::string& keys, const std::string& check) {
    press(keys);
    return page("return await wait(() => " + check + ", 20000);");
  };
  EXPECT_EQ(view_after("ctrl+comma", "$('.app-header .title')?.textContent === 'Settings' && 'settings'"), "settings");
  EXPECT_EQ(view_after("Escape", "button('Start Recording') && 'main'"), "main");

  // Ctrl+R starts and stops; with nothing said, nothing is saved.
  EXPECT_EQ(view_after("ctrl+r", "$('.recording .badge.live') && 'recording'"), "recording");
  EXPECT_EQ(view_after("ctrl+r", "button('Start Recording') && 'idle'"), "idle");

  // Ctrl+S saves what was said: the record's page opens; Esc goes back from it.
  EXPECT_EQ(view_after("ctrl+r", "$('.recording .badge.live') && 'recording'"), "recording");
  recorder::testing::play(speech, kSpeakers);
  page("await wait(() => $('.transcript-text').textContent.includes('Phrase'), 90000); return true;");
  EXPECT_EQ(view_after("ctrl+s", "$('.detail h1') && 'saved'"), "saved");
  EXPECT_EQ(view_after("Escape", "button('Start Recording') && 'main'"), "main");

  // In the chat there is no recording to start, nor a settings page from the record page.
  page("$$('.app-header button[role=tab]').find((b) => b.textContent.trim() === 'Chat').click(); return true;");
  press("ctrl+r");
  const Json status = page("await new Promise((resolve) => setTimeout(resolve, 1500));"
                           "return await window.__corvel__.invoke('get_streaming_status', {});");
  EXPECT_FALSE(status.value("is_recording", true)) << status;
  page("$$('.app-header button[role=tab]').find((b) => b.textContent.trim() === 'Transcribe').click();"
       "(await wait(() => $('.history .row .open'))).click(); await wait(() => $('.detail h1')); return true;");
  press("ctrl+comma");
  const Json still = page("await new Promise((resolve) => setTimeout(resolve, 1000)); return !!$('.detail h1');");
  EXPECT_TRUE(still.get<bool>()) << "the record page has no way to the settings";
}

// The main window cannot be made as small as the overlay window: the page is shown in a frame of
// the overlay's size inside it, which is what the overlay window's web view lays out.
TEST_F(MainWindowPages, DictationOverlayIsReadableAtItsSize) {
  const Json shown = page(R"(
    document.body.replaceChildren();
    const frame = document.createElement('iframe');
    frame.setAttribute('width', '320');
    frame.setAttribute('height', '88');
    frame.setAttribute('frameborder', '0');
    frame.src = '/dictation.html';
    document.body.append(frame);
    await new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
    const inner = frame.contentDocument;
    const status = await wait(() => inner.querySelector('.status'));
    const hints = inner.querySelector('.hints').getBoundingClientRect();
    const preview = inner.querySelector('.preview').getBoundingClientRect();
    return { status: status.textContent, preview: inner.querySelector('.preview').textContent,
             hintsBottom: hints.bottom, previewHeight: preview.height, height: frame.contentWindow.innerHeight,
             overflow: inner.documentElement.scrollWidth > frame.contentWindow.innerWidth };)");
  EXPECT_EQ(shown.value("status", ""), "Listening...");
  EXPECT_EQ(shown.value("preview", ""), "Waiting for speech...");
  EXPECT_LE(shown.value("hintsBottom", 1e9), shown.value("height", 0.0)) << shown;
  EXPECT_GE(shown.value("previewHeight", 0.0), 14.0) << shown;
  EXPECT_FALSE(shown.value("overflow", true)) << shown;
  photograph("overlay-recording");

}

// The overlay page on its own, with the core's dictation events delivered through the shell's
// dispatch as the core delivers them: the countdown runs down, copy mode stops it.
TEST_F(MainWindowPages, DictationOverlayCountsDownAndSwitchesToCopyMode) {
  ASSERT_TRUE(driver_->navigate("corvel://localhost/dictation.html").ok());
  const Json result = page(R"(
    await wait(() => $('.status'));
    await new Promise((resolve) => setTimeout(resolve, 500));  // the page's listeners are registered
    const send = (event, payload) => window.__corvel__.__dispatch(event, JSON.stringify(payload));
    send('dictation-text-update', { text: 'x'.repeat(30) + 'Please send the report before Friday and copy the whole team on it.' });
    const preview = await wait(() => ($('.preview').textContent.startsWith('...') ? $('.preview').textContent : null), 5000);
    send('dictation-result', { text: 'Please send the report before Friday.', countdownSecs: 3 });
    const first = await wait(() => $('.countdown')?.textContent);
    await wait(() => $('.countdown').textContent === '2s', 5000);
    return { preview, first };)");
  EXPECT_EQ(result.value("preview", "").substr(0, 3), "...") << result;
  EXPECT_EQ(result.value("first", ""), "3s") << result;
  photograph("overlay-result");
  const Json copy = page(R"(
    window.__corvel__.__dispatch('dictation-copy-mode', JSON.stringify({ text: 'Please send the report before Friday.' }));
    await wait(() => $('.status')?.textContent === 'App Changed');
    return $('.text').textContent;)");
  EXPECT_EQ(copy.get<std::string>(), "Please send the report before Friday.");
  photograph("overlay-copy");

  // A dictation whose transcription failed: the core's text stands where the words would.
  const Json failed = page(R"(
    window.__corvel__.__dispatch('dictation-result', JSON.stringify({ text: '', countdownSecs: 3,
      error: 'HTTP 501 Not Implemented: no inference backend on this platform' }));
    const text = await wait(() => $('.text[role=alert]'));
    return text.textContent;)");
  EXPECT_EQ(failed.get<std::string>(), "HTTP 501 Not Implemented: no inference backend on this platform");
  photograph("overlay-failed");
}

// The overlay's page laid out at the overlay window's size (the main window cannot be made that
// small): a long live text shows whole lines only (its second line was cut in half), the text's
// last ones, the first of them starting at a word.
TEST_F(MainWindowPages, DictationOverlayShowsTheLastWholeLinesOfALongText) {
  ASSERT_TRUE(driver_->navigate("corvel://localhost/dictation.html").ok());
  const Json cut = page(R"(
    const overlay = await wait(() => $('.overlay'));
    overlay.style.width = '320px';
    overlay.style.height = '88px';
    await new Promise((resolve) => setTimeout(resolve, 500));  // the page's listeners are registered
    window.__corvel__.__dispatch('dictation-text-update', JSON.stringify({
      text: 'We agreed to move the meeting to Thursday so that everyone can read the report before we decide on the budget for next year.' }));
    const preview = await wait(() => { const p = $('.preview'); return p.textContent.startsWith('...') && p; }, 5000);
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const box = preview.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(preview);
    const lines = [...range.getClientRects()].filter((r) => r.width > 0);
    const inside = (r) => r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
    const outside = (r) => r.bottom <= box.top + 0.5 || r.top >= box.bottom - 0.5;
    return { text: preview.textContent, shown: lines.filter(inside).length,
             halves: lines.filter((r) => !inside(r) && !outside(r)).length, lastShown: inside(lines.at(-1)),
             hintsBottom: $('.hints').getBoundingClientRect().bottom, overlayBottom: overlay.getBoundingClientRect().bottom };)");
  EXPECT_GE(cut.value("shown", 0), 1) << cut;
  EXPECT_EQ(cut.value("halves", -1), 0) << cut;
  EXPECT_TRUE(cut.value("lastShown", false)) << cut;
  EXPECT_LE(cut.value("hintsBottom", 1e9), cut.value("overlayBottom", 0.0)) << cut;
  EXPECT_TRUE(cut.value("text", "").starts_with("...everyone can read")) << cut;
  photograph("overlay-long-text");
}

}  // namespace
}  // namespace corvel::pages
