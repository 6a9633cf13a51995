// The main window's views in the real application, driven through WebKitWebDriver under the test
// desktop: the first-run page shows this desktop's permission answers, a model download from a
// loopback hub shows its progress and can be cancelled, and a failed update check shows its
// reason in the banner. Each view is also kept as a light and a dark screenshot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "shell/webdriver_client.h"
#include "support/fake_model_hub.h"
#include "support/https_server.h"
#include "support/loopback_server.h"
#include "support/json.h"
#include "support/temp_folder.h"

namespace corvel::views {
namespace {

namespace fs = std::filesystem;
using shell::testing::WebDriver;
using test::FakeModelHub;

constexpr const char* kMainPage = "corvel://localhost/index.html";

// Page-side helpers every step can use; `waitFor` polls until its probe answers something truthy.
constexpr const char* kHelpers = R"JS(
const text = (element) => (element ? element.textContent.replace(/\s+/g, ' ').trim() : '');
const $ = (selector) => document.querySelector(selector);
const button = (name, root = document) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === name || b.getAttribute('aria-label') === name);
const waitFor = (probe, ms = 20000) => new Promise((resolve, reject) => {
  const end = Date.now() + ms;
  const poll = () => {
    let value;
    try { value = probe(); } catch (error) { value = undefined; }
    if (value) resolve(value);
    else if (Date.now() > end) reject(new Error('timed out; the page shows: ' + document.body.innerText.slice(0, 800)));
    else setTimeout(poll, 50);
  };
  poll();
});
const invoke = (command, args = {}) => window.__corvel__.invoke(command, args);
)JS";

class Views : public ::testing::Test {
 protected:
  void start(const shell::testing::Environment& extra = {}) {
    const fs::path root = home.path();
    for (const char* folder : {"home", "data", "state", "cache", "tmp"}) fs::create_directories(root / folder);
    shell::testing::Environment environment{
        {"HOME", (root / "home").string()},         {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_STATE_HOME", (root / "state").string()}, {"XDG_CACHE_HOME", (root / "cache").string()},
        {"TMPDIR", (root / "tmp").string()},
    };
    for (const auto& [name, value] : extra) environment[name] = value;
    auto started = WebDriver::start(environment);
    ASSERT_TRUE(started.ok()) << started.error();
    driver = std::move(*started);
    ASSERT_TRUE(driver->open_session(CORVEL_VIEWS_APP).ok());
    ASSERT_TRUE(driver->navigate(kMainPage).ok());
  }

  // Runs `body` (an async function body) in the page; fails the test on a thrown error.
  Json step(const std::string& body) {
    Result<Json> outcome = driver->run_async(std::string(kHelpers) + "(async () => {\n" + body +
                                             "\n})().then((value) => done({value: value ?? null}), "
                                             "(error) => done({error: String(error && error.message || error)}));");
    if (!outcome.ok()) {
      ADD_FAILURE() << outcome.error();
      return nullptr;
    }
    if (outcome->contains("error")) {
      ADD_FAILURE() << (*outcome)["error"].get<std::string>();
      return nullptr;
    }
    return (*outcome)["value"];
  }

  // The first start shows the setup page; the other tests start from the main view.
  void skip_setup() {
    step("localStorage.setItem('corvel-voice-setup-skipped', 'true');");
    ASSERT_TRUE(driver->navigate(kMainPage).ok());
    step("await waitFor(() => $('header') && !text(document.body).includes('Welcome to Corvelion'));");
  }

  // Saves the window in both themes as artefacts of the run.
  void shoot(const std::string& name) {
    fs::create_directories(CORVEL_ARTEFACT_DIR);
    for (const char* theme : {"light", "dark"}) {
      // Through the header's switch where there is one, so the switch shows the theme too.
      step(std::string("const wanted = '") + theme + "';" + R"JS(
        const toggle = button(wanted === 'light' ? 'Light mode' : 'Dark mode');
        if (toggle) toggle.click();
        else document.documentElement.setAttribute('data-theme', wanted);
        // The driver's picture is the last painted frame: let the view come to rest first.
        const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        await frame();
        await new Promise((r) => setTimeout(r, 600));
        await frame();
      )JS");
      Result<std::string> png = driver->screenshot();
      ASSERT_TRUE(png.ok()) << png.error();
      std::ofstream(fs::path(CORVEL_ARTEFACT_DIR) / (name + "-" + theme + ".png"), std::ios::binary) << *png;
    }
  }

  test::TempFolder home;
  std::unique_ptr<WebDriver> driver;
};

TEST_F(Views, SetupPageShowsThePermissionAnswersOfThisDesktopAndIsNotShownAgain) {
  start();
  const Json shown = step(R"JS(
    await waitFor(() => text(document.body).includes('Welcome to Corvelion'));
    const core = await invoke('check_all_permissions');
    await waitFor(() => (core.accessibility === 'granted') === text($('[data-testid=step-accessibility]')).includes('Granted')
                     && (core.microphone === 'granted') === text($('[data-testid=step-microphone]')).includes('Granted'));
    return {core, footer: button('Get Started') ? 'Get Started' : button('Continue') ? 'Continue' : ''};
  )JS");
  ASSERT_TRUE(shown.is_object());
  const Json& core = shown["core"];
  // The test desktop has an X server with XTEST and XInput2 and a running audio server.
  EXPECT_EQ(core.value("accessibility", ""), "granted") << shown;
  EXPECT_EQ(core.value("microphone", ""), "granted") << shown;
  EXPECT_EQ(shown.value("footer", ""), "Get Started") << shown;
  shoot("setup");

  step("button('Get Started').click(); await waitFor(() => $('header') && text($('header')).includes('Corvelion'));");
  ASSERT_TRUE(driver->navigate(kMainPage).ok());
  const Json later = step(R"JS(
    await waitFor(() => $('header'));
    await new Promise((r) => setTimeout(r, 500));
    return text(document.body).includes('Welcome to Corvelion');
  )JS");
  EXPECT_EQ(later, false);

  shoot("main");
  step("button('Send feedback').click(); await waitFor(() => $('[role=dialog] textarea'));");
  shoot("feedback");
  step("button('Cancel').click(); button('Chat').click(); await waitFor(() => text(document.body).includes('No LLM model downloaded'));");
  shoot("chat-without-model");
}

TEST_F(Views, ModelDownloadFromTheHubShowsProgressAndCanBeCancelled) {
  FakeModelHub hub;
  FakeModelHub::File weights = FakeModelHub::sized("model.safetensors", std::string(3 << 20, 'm'),
                                                   FakeModelHub::Delivery::Held);
  weights.cut_at = 1 << 20;
  hub.add_repo("mlx-community/whisper-base-asr-fp16", {FakeModelHub::sized("config.json", "{}"), weights});
  start({{"CORVEL_VIEWS_HUB_URL", hub.base_url()}});
  skip_setup();

  const Json progress = step(R"JS(
    button('Settings').click();
    const row = await waitFor(() => $('[data-model-id="whisper-base"]'));
    await waitFor(() => text(document.body).includes('Download at least one model to start transcribing'));
    button('Download', row).click();
    const bar = await waitFor(() => {
      const b = $('[data-model-id="whisper-base"] [role=progressbar]');
      return b && Number(b.getAttribute('aria-valuenow')) > 0 ? b : null;
    });
    return {percent: Number(bar.getAttribute('aria-valuenow')), row: text($('[data-model-id="whisper-base"]'))};
  )JS");
  ASSERT_TRUE(progress.is_object());
  EXPECT_GT(progress.value("percent", 0.0), 0.0);
  EXPECT_NE(progress.value("row", "").find("Downloading... "), std::string::npos) << progress;
  EXPECT_NE(progress.value("row", "").find("Cancel"), std::string::npos) << progress;
  shoot("settings-models-downloading");

  const Json cancelled = step(R"JS(
    button('Cancel', $('[data-model-id="whisper-base"]')).click();
    await waitFor(() => button('Download', $('[data-model-id="whisper-base"]')));
    return {row: text($('[data-model-id="whisper-base"]')), downloaded: await invoke('is_model_downloaded', {modelId: 'whisper-base'})};
  )JS");
  hub.release_held();
  ASSERT_TRUE(cancelled.is_object());
  EXPECT_EQ(cancelled.value("downloaded", true), false);
  EXPECT_EQ(cancelled.value("row", "").find("Downloading"), std::string::npos) << cancelled;

  step("button('ASR').click(); await waitFor(() => text(document.body).includes('Custom Vocabulary'));");
  shoot("settings-asr");
  step("button('About').click(); await waitFor(() => text(document.body).includes('KEYBOARD SHORTCUTS'));");
  shoot("settings-about");
}

// Updates are on in these builds: a signing key (any valid one; nothing here is downloaded) and
// the loopback HTTPS server's certificate as the only trust anchor.
shell::testing::Environment update_environment(const test::HttpsServer& manifest) {
  return {{"CORVEL_VIEWS_MANIFEST_URL", manifest.base_url() + "/update.json"},
          {"CORVEL_VIEWS_UPDATE_KEY", "ewFxfVLLVuOye26aCmk4AgAK8nS4mUHVC9lksf/odLk="},
          {"CORVEL_VIEWS_UPDATE_CA", manifest.ca_file()}};
}

TEST_F(Views, UpdateBannerShowsTheReasonWhenTheManifestFails) {
  test::HttpsServer manifest([](httplib::Server& routes) {
    routes.Get("/update.json", [](const httplib::Request&, httplib::Response& response) {
      response.status = 503;
      response.set_content("", "application/json");
    });
  });
  start(update_environment(manifest));
  skip_setup();

  const Json banner = step(R"JS(
    // The page root listens only once its start has run; a check made earlier goes unseen, so
    // the check is repeated until the banner answers.
    const banner = () => {
      const b = $('[data-testid=update-banner]');
      return b && text(b).includes('Update error') ? b : null;
    };
    for (let attempt = 0; attempt < 40 && !banner(); attempt++) {
      await invoke('check_for_updates').catch(() => {});
      await new Promise((r) => setTimeout(r, 250));
    }
    const shown = await waitFor(banner);
    return text(shown);
  )JS");
  EXPECT_EQ(banner, "Update error: HTTP 503 Service Unavailable");
  shoot("update-error");
}

TEST_F(Views, UpdateBannerShowsTheReleaseNotesAsText) {
  const std::string manifest_body =
      R"({"version": "0.12.0", "url": "https://updates.invalid/p.zip", "sha256": "ab", "size": 10,)"
      R"( "notes": "Faster start\n<img src=x onerror=\"window.__pwned = 1\">"})";
  test::HttpsServer manifest([&](httplib::Server& routes) {
    routes.Get("/update.json", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(manifest_body, "application/json");
    });
  });
  start(update_environment(manifest));
  skip_setup();

  const Json banner = step(R"JS(
    const banner = () => {
      const b = $('[data-testid=update-banner]');
      return b && text(b).includes('is available') ? b : null;
    };
    for (let attempt = 0; attempt < 40 && !banner(); attempt++) {
      await invoke('check_for_updates').catch(() => {});
      await new Promise((r) => setTimeout(r, 250));
    }
    const shown = await waitFor(banner);
    await new Promise((r) => setTimeout(r, 300));
    return {text: text(shown), images: shown.querySelectorAll('img').length, ran: window.__pwned ?? null};
  )JS");
  ASSERT_TRUE(banner.is_object());
  EXPECT_EQ(banner.value("text", ""),
            "Version 0.12.0 is available Faster start <img src=x onerror=\"window.__pwned = 1\"> Update");
  EXPECT_EQ(banner.value("images", -1), 0);
  EXPECT_TRUE(banner["ran"].is_null());
  shoot("update-available");
}

// One "data: " line of the language model's stream, as the inference server sends it.
std::string stream_line(const Json& event) { return "data: " + dump_json(event) + "\n"; }

Json stream_answer(const std::string& body) {
  return Json{{"status", 200}, {"body", body}, {"content_type", "text/event-stream"}};
}

TEST_F(Views, ChatStreamsAnAnswerGetsItsTitleAndKeepsTheConversationAcrossARestart) {
  // A downloaded language model, and a scripted inference server that answers, then titles.
  const fs::path models = home.path() / "home" / ".cache" / "corvel-voice" / "models" / "qwen3.5-4b-4bit";
  fs::create_directories(models);
  std::ofstream(models / ".download_complete").put('\n');
  const Json loaded{{"status", 200}, {"body", "{}"}, {"content_type", "application/json"}};
  const Json script{
      {"answers",
       {{"/llm/load", {loaded, loaded, loaded}},
        {"/chat",
         {stream_answer(stream_line({{"token", "Hel"}, {"done", false}}) +
                        stream_line({{"token", "lo <img src=x onerror=alert(1)>"}, {"done", false}}) +
                        stream_line({{"token", ""},
                                     {"done", true},
                                     {"full_text", "Hello <img src=x onerror=alert(1)>"},
                                     {"token_count", 5},
                                     {"elapsed_seconds", 0.5},
                                     {"tokens_per_second", 10.0}})),
          stream_answer(stream_line({{"token", ""}, {"done", true}, {"full_text", "Greeting"}}))}}}}};
  const fs::path script_file = home.path() / "standin.json";
  std::ofstream(script_file) << dump_json(script);
  start({{"CORVEL_STANDIN_SCRIPT", script_file.string()}});
  skip_setup();

  const Json answered = step(R"JS(
    button('Chat').click();
    await waitFor(() => button('Start Chat'));
    button('Start Chat').click();
    await waitFor(() => button('New Chat'), 30000);
    button('New Chat').click();
    const field = await waitFor(() => $('textarea[aria-label=Message]'));
    field.value = 'Hi there';
    field.dispatchEvent(new Event('input', {bubbles: true}));
    field.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
    await waitFor(() => $('.response-error') || $('.message.assistant:not(.streaming) .content'));
    if (text($('.response-error')).includes('is not available in this build')) return {unbound: true};
    await waitFor(() => text($('.chat-title')) === 'Greeting');
    return {
      answer: text($('.message.assistant .content')),
      images: document.querySelectorAll('.messages img').length,
      stats: text($('.message.assistant .stats')),
      listed: text($('.conversation.active .conversation-title')),
    };
  )JS");
  ASSERT_TRUE(answered.is_object());
  if (answered.value("unbound", false)) GTEST_SKIP() << "this build does not bind send_chat_message yet";
  EXPECT_EQ(answered.value("answer", ""), "Hello <img src=x onerror=alert(1)>");
  EXPECT_EQ(answered.value("images", -1), 0);
  EXPECT_EQ(answered.value("stats", ""), "5 tokens · 0.5s · 10 tok/s");
  EXPECT_EQ(answered.value("listed", ""), "Greeting");
  shoot("chat-conversation");

  driver.reset();
  start({{"CORVEL_STANDIN_SCRIPT", script_file.string()}});
  const Json reopened = step(R"JS(
    await waitFor(() => button('Chat'));
    button('Chat').click();
    const item = await waitFor(() => [...document.querySelectorAll('.conversation-button')].find((b) => text(b).startsWith('Greeting')));
    item.click();
    await waitFor(() => document.querySelectorAll('.message .content').length === 2 || button('Start Chat'));
    return text($('.sidebar'));
  )JS");
  EXPECT_NE(reopened.get<std::string>().find("Greeting"), std::string::npos) << reopened;
}

// A stored record, opened from the HISTORY list; the page's own helpers then work on it.
constexpr const char* kOpenStoredRecord = R"JS(
  const id = crypto.randomUUID();
  await invoke('create_history_record', { record: { id, createdAt: new Date().toISOString(), audioPath: '',
    audioCopied: false, durationSecs: 30, language: 'english', modelId: 'm', fullText: 'Before the tail.',
    isEdited: false, status: 'processing' }, segments: [{ id: 0, recordId: id, idx: 0, startTime: 0, endTime: 4,
    text: 'Before the tail.', speaker: null, isEdited: false }], copyAudio: false });
  localStorage.setItem('views-record-id', id);
  return id;
)JS";

constexpr const char* kEditHelpers = R"JS(
  const row = (words) => [...document.querySelectorAll('.detail .item')].find((item) => text(item).includes(words));
  const edit = async (words, replacement) => {
    button('Edit', await waitFor(() => row(words))).click();
    const box = await waitFor(() => $('textarea.edit'));
    box.value = replacement;
    box.dispatchEvent(new Event('input', { bubbles: true }));
    box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  };
)JS";

class RecordPage : public Views {
 protected:
  std::string open_stored_record() {
    start();
    skip_setup();
    const Json id = step(kOpenStoredRecord);
    if (!id.is_string()) return {};
    EXPECT_TRUE(driver->navigate(kMainPage).ok());
    step(R"JS(
      const open = await waitFor(() => $('.history .row .open'));
      open.click();
      await waitFor(() => row('Before the tail.'));
    )JS");
    return id.get<std::string>();
  }

  Json step(const std::string& body) { return Views::step(std::string(kEditHelpers) + body); }
};

TEST_F(RecordPage, AnEditOfASegmentThatCameWithTheRecordingsTailIsStored) {
  const std::string id = open_stored_record();
  ASSERT_FALSE(id.empty());
  // The core's report of the re-transcribed tail, as it sends it to the page.
  const Json stored = step(R"JS(
    const id = localStorage.getItem('views-record-id');
    window.__corvel__.__dispatch('recording-tail-complete', JSON.stringify({ recordId: id, tailText: 'The tail is here.',
      tailSegments: [{ start: 30, end: 33, text: 'The tail is here.', speaker: null }], fullText: 'Before the tail.',
      status: 'completed', speaker: null }));
    await waitFor(() => row('The tail is here.') && !text(document.body).includes('Processing remaining audio'));
    await edit('The tail is here.', 'The tail, as corrected.');
    await waitFor(() => !$('textarea.edit') && row('The tail, as corrected.'));
    const record = await invoke('get_history_record', { id });
    return record.segments.map((s) => [s.text, s.isEdited]);
  )JS");
  EXPECT_EQ(stored, Json::parse(R"([["Before the tail.", false], ["The tail, as corrected.", true]])"));
  shoot("record-tail-edited");
}

TEST_F(RecordPage, AnEditThatCannotBeStoredStaysInItsBoxWithTheReason) {
  const std::string id = open_stored_record();
  ASSERT_FALSE(id.empty());
  const Json shown = step(R"JS(
    const id = localStorage.getItem('views-record-id');
    const record = await invoke('get_history_record', { id });
    // The record goes away underneath the open page: its segment can no longer be stored.
    await invoke('delete_history_record', { id });
    await edit('Before the tail.', 'Before the tail, edited.');
    const reason = await waitFor(() => $('.edit-error'));
    return { reason: text(reason), kept: $('textarea.edit').value, segment: record.segments[0].id };
  )JS");
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(shown.value("reason", ""), "Segment " + std::to_string(shown.value("segment", 0)) + " not found");
  EXPECT_EQ(shown.value("kept", ""), "Before the tail, edited.");
  shoot("record-edit-failed");
}

}  // namespace
}  // namespace corvel::views
