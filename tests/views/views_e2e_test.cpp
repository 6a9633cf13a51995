// The main window's views in the real application, driven through WebKitWebDriver under the test
// desktop: the first-run page shows this desktop's permission answers (and why the microphone is
// denied without an audio server); a model download from a
// loopback hub shows its progress and can be cancelled, and a failed one its reason with a Retry;
// the delete confirmations of the history list and the record page; the record page following a
// refine stream, a failed refine's reason with Retry, and an edit reaching the record's text; the
// focus ring on every control; the feedback form's answer; a failed update check's reason in the
// banner; a chat answer, a stored conversation read while the chat service is down, an answer cut
// mid-stream, and images pasted into the chat from the real clipboard. Each view is also kept as a
// light and a dark screenshot.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "desktop_receiver/receiver.h"
#include "shell/child_process.h"
#include "shell/webdriver_client.h"
#include "support/fake_model_hub.h"
#include "support/fake_release_files.h"
#include "support/https_server.h"
#include "support/loopback_server.h"
#include "support/json.h"
#include "support/temp_folder.h"

namespace corvel::views {
namespace {

namespace fs = std::filesystem;
using shell::testing::WebDriver;
using test::FakeModelHub;

// Tests save records or localStorage entries through an open page and then navigate here again, so
// that the page starts over with that data in place. Script variables are lost on the way, which
// is why ids are handed back to C++ and pasted into the next step.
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
// A stored record of 5 s segments, saved through the core the way the pages save a recording.
const makeRecord = async (texts, extra = {}) => {
  const id = crypto.randomUUID();
  const segments = texts.map((segment, idx) => ({id: 0, recordId: id, idx, startTime: idx * 5, endTime: idx * 5 + 5,
                                                 text: segment, speaker: null, isEdited: false}));
  await invoke('create_history_record', {record: {id, createdAt: new Date().toISOString(), audioPath: '',
    audioCopied: false, durationSecs: texts.length * 5, language: 'english', modelId: 'qwen3-asr-0.6b',
    fullText: texts.join(' '), isEdited: false, status: 'completed', ...extra}, segments, copyAudio: false});
  return id;
};
const historyRow = (preview) => [...document.querySelectorAll('.history li.row')].find((row) => text(row).startsWith(preview));
const dialog = () => $('[role=alertdialog]');
// Starts the chat service, opens a new conversation and sends the question.
const askInANewChat = async (question) => {
  button('Chat').click();
  await waitFor(() => button('Start Chat'));
  button('Start Chat').click();
  await waitFor(() => button('New Chat'), 30000);
  button('New Chat').click();
  const field = await waitFor(() => $('textarea[aria-label=Message]'));
  field.value = question;
  field.dispatchEvent(new Event('input', {bubbles: true}));
  field.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
};
const escape = () => window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true}));
)JS";

// Gives each test a folder tree and a driver session of its own. start() comes before the other
// helpers, because step(), shoot() and skip_setup() go through driver, which is null until then.
// Whatever the application has to find at launch, such as model folders or a script file, is
// written below home.path() before start().
class Views : public ::testing::Test {
 protected:
  // Points the per-user folders of the launched process into the temporary folder, starts the
  // driver with them, and opens the application on its main page. extra carries the settings of a
  // single test, such as the address of a loopback server, so that server has to be running by
  // now.
  void start(const shell::testing::Environment& extra = {}) {
    const fs::path root = home.path();
    // Folders that exist already are accepted and keep their content. A test can therefore put a
    // model below home/.cache first, or call start() a second time on the data of its first run,
    // as the chat restart test does.
    for (const char* folder : {"home", "data", "state", "cache", "tmp"}) fs::create_directories(root / folder);
    shell::testing::Environment environment{
        {"HOME", (root / "home").string()},         {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_STATE_HOME", (root / "state").string()}, {"XDG_CACHE_HOME", (root / "cache").string()},
        {"TMPDIR", (root / "tmp").string()},
    };
    // Applied after the defaults, so a test's value replaces a default of the same name.
    for (const auto& [name, value] : extra) environment[name] = value;
    auto started = WebDriver::start(environment);
    ASSERT_TRUE(started.ok()) << started.error();
    driver = std::move(*started);
    ASSERT_TRUE(driver->open_session(CORVEL_VIEWS_APP).ok());
    ASSERT_TRUE(driver->navigate(kMainPage).ok());
  }

  // Runs `body` (an async function body) in the page; fails the test on a thrown error.
  Json step(const std::string& body) {
    // The script is the helpers, then body wrapped in an async function, then a call of done with
    // one of two shapes. A body that returns 5 answers {value: 5}, and one that throws Error('x')
    // answers {error: 'x'}. Without a return the result is undefined, which has no JSON form, so
    // it becomes null. done is not defined here; run_async has to provide it.
    Result<Json> outcome = driver->run_async(std::string(kHelpers) + "(async () => {\n" + body +
                                             "\n})().then((value) => done({value: value ?? null}), "
                                             "(error) => done({error: String(error && error.message || error)}));");
    // The driver call itself failed, while the branch below is for an error thrown by the page
    // code. Both record a failure without ending the test and answer null, so callers check
    // is_object() or is_string() before they read from the answer.
    if (!outcome.ok()) {
      ADD_FAILURE() << outcome.error();
      return nullptr;
    }
    // The script turns whatever was thrown into a string, so reading it as one fits. An answer
    // that has an error field of its own, as some chat steps return, sits one level deeper under
    // value and is not taken for a failure here.
    if (outcome->contains("error")) {
      ADD_FAILURE() << (*outcome)["error"].get<std::string>();
      return nullptr;
    }
    return (*outcome)["value"];
  }

  // The first start shows the setup page; the other tests start from the main view.
  void skip_setup() {
    // localStorage belongs to the page's origin, so the flag can be set only after start() has
    // opened the page. It is read when the page starts, hence the navigation that follows.
    step("localStorage.setItem('corvel-voice-setup-skipped', 'true');");
    ASSERT_TRUE(driver->navigate(kMainPage).ok());
    // Both halves are needed. The missing welcome text alone would also be true of a page that has
    // drawn nothing yet.
    step("await waitFor(() => $('header') && !text(document.body).includes('Welcome to Corvelion'));");
  }

  // Saves the window in both themes as artefacts of the run.
  void shoot(const std::string& name) {
    // Any call of shoot() may be the first of the run, so the folder is created each time; an
    // existing one is left as it is.
    fs::create_directories(CORVEL_ARTEFACT_DIR);
    // Dark comes last, so the page stays in the dark theme after shoot() and the later steps of
    // the test run in it. If no button has the wanted name, the theme attribute is set directly,
    // which also covers pages without a header.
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
      // The name "setup" gives setup-light.png and setup-dark.png. Opening truncates a file left
      // by an earlier run, and binary mode writes the picture's bytes unchanged.
      std::ofstream(fs::path(CORVEL_ARTEFACT_DIR) / (name + "-" + theme + ".png"), std::ios::binary) << *png;
    }
  }

  // A record of the given texts (a JS array) stored beside a running language model; the page is
  // then loaded afresh. Returns the record's id.
  Json record_beside_a_running_model(const std::string& texts) {
    // texts is pasted into the script as source code, so it must be a JavaScript array literal
    // such as ['a', 'b']. The record is stored first and the service started second, and the step
    // ends only when the core has answered both calls.
    const Json id = step("const id = await makeRecord(" + texts + ");" + R"JS(
      await invoke('start_chat_service', {modelId: 'qwen3.5-4b-4bit'});
      return id;
    )JS");
    // EXPECT is used instead of ASSERT because the function returns a value, and gtest's ASSERT
    // macros work only in functions that return void.
    EXPECT_TRUE(driver->navigate(kMainPage).ok());
    // One step of the refine tests can wait up to 40 seconds twice, 80 seconds together, so the
    // script limit is raised above that. It is set on the running session, which means after
    // start().
    EXPECT_TRUE(driver->set_script_timeout(std::chrono::seconds(90)).ok());
    return id;
  }

  // Declared before driver and therefore destroyed after it, so the folder object outlives the
  // driver whose processes work in it.
  test::TempFolder home;
  // Null until start() has succeeded. A test that restarts the application resets it first, so
  // that two runs do not use the same data folder at once.
  std::unique_ptr<WebDriver> driver;
};

// Goes without skip_setup(), since the setup page itself is tested. The page is compared with the
// core's answer, left through Get Started, and loaded again to see that the choice was kept.
TEST_F(Views, SetupPageShowsThePermissionAnswersOfThisDesktopAndIsNotShownAgain) {
  start();
  // The wait is itself the check: each step must say Granted exactly when the core does. If the
  // core grants the microphone and the page does not say so, the two booleans differ until waitFor
  // gives up, and its error quotes what the page shows.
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
  // Continue is looked for only if Get Started is absent, and an empty footer means neither button
  // was found, so the failure message tells the cases apart.
  EXPECT_EQ(shown.value("footer", ""), "Get Started") << shown;
  shoot("setup");

  step("button('Get Started').click(); await waitFor(() => $('header') && text($('header')).includes('Corvelion'));");
  // A fresh load shows that the choice was stored and not merely held in the page's variables.
  ASSERT_TRUE(driver->navigate(kMainPage).ok());
  // The half second gives a setup page that comes up late the time to appear. Asking right after
  // the header is there could miss it.
  const Json later = step(R"JS(
    await waitFor(() => $('header'));
    await new Promise((r) => setTimeout(r, 500));
    return text(document.body).includes('Welcome to Corvelion');
  )JS");
  // A failed step answers null, and null is not equal to false, so a timeout cannot pass for a
  // setup page that stayed away.
  EXPECT_EQ(later, false);

  shoot("main");
  step("button('Send feedback').click(); await waitFor(() => $('[role=dialog] textarea'));");
  shoot("feedback");
  // The form is closed before the chat is opened, because it is a modal dialog over the page. The
  // test's folder holds no language model, so the chat page has to say that none is downloaded.
  step("button('Cancel').click(); button('Chat').click(); await waitFor(() => text(document.body).includes('No LLM model downloaded'));");
  shoot("chat-without-model");
}

// On this platform a denied microphone is an audio server that does not answer: the page says so in
// the core's words and offers to check again, and a settings button only where there are settings.
TEST_F(Views, WithoutAnAudioServerTheSetupPageSaysWhyAndOffersToCheckAgain) {
  // PulseAudio clients take the server's address from this variable. The socket path does not
  // exist, so connecting fails even though the test desktop has a running audio server.
  start({{"PULSE_SERVER", "unix:/nonexistent/corvel-views/native"}});
  // An && chain gives its last operand, so waitFor answers the microphone step's element, but not
  // before the reason is on the page. The buttons are then collected from that step alone.
  const Json shown = step(R"JS(
    await waitFor(() => text(document.body).includes('Welcome to Corvelion'));
    const core = await invoke('check_all_permissions');
    const microphone = await waitFor(() => $('[data-testid=microphone-reason]') && $('[data-testid=step-microphone]'));
    return {core, reason: text($('[data-testid=microphone-reason]')),
            buttons: [...microphone.querySelectorAll('button')].map((b) => b.textContent.trim())};
  )JS");
  ASSERT_TRUE(shown.is_object());
  const Json& core = shown["core"];
  EXPECT_EQ(core.value("microphone", ""), "denied") << shown;
  // The page must repeat the core's reason word for word. Two missing fields would be equal as
  // well; the prefix test that follows rules that out, since an empty text does not start with the
  // sentence.
  EXPECT_EQ(shown.value("reason", ""), core.value("microphoneReason", "")) << shown;
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  // What follows the colon is left open.
  EXPECT_EQ(shown.value("reason", "").rfind("The audio server is not answering: ", 0), 0u) << shown;
  // The expected buttons depend on what the core reports for this desktop: with soundSettings
  // false just Check Again, with true also Open System Settings. The order counts, because arrays
  // are compared element by element.
  const Json expected = core.value("soundSettings", false) ? Json::array({"Check Again", "Open System Settings"})
                                                           : Json::array({"Check Again"});
  EXPECT_EQ(shown["buttons"], expected) << shown;
  shoot("setup-without-audio-server");
}

// The hub holds the weights back part-way, so the download stands still at a known stage while the
// test reads the progress, takes pictures and cancels.
TEST_F(Views, ModelDownloadFromTheHubShowsProgressAndCanBeCancelled) {
  FakeModelHub hub;
  FakeModelHub::File weights = FakeModelHub::sized("model.safetensors", std::string(3 << 20, 'm'),
                                                   FakeModelHub::Delivery::Held);
  // The file has 3 << 20 = 3,145,728 bytes and the cut is at 1 << 20 = 1,048,576, a third of the
  // way. The progress can therefore rise above zero but cannot reach the end before
  // release_held().
  weights.cut_at = 1 << 20;
  // This is the repository from which the row whisper-base downloads. If the application's model
  // list names another one, the hub has nothing to offer for it and the name here must follow.
  hub.add_repo("mlx-community/whisper-base-asr-fp16", {FakeModelHub::sized("config.json", "{}"), weights});
  // The hub is created first because its address is part of the environment with which the
  // application is launched.
  start({{"CORVEL_VIEWS_HUB_URL", hub.base_url()}});
  skip_setup();

  // The probe accepts the bar only with a value above zero, since a bar at 0 could be drawn before
  // a single byte has arrived. The row is searched anew on each poll, so it does not matter if the
  // page replaces the element.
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

  // The Download button coming back shows that the row returned to its first state. The core is
  // asked as well, because the row alone would not tell whether the model counts as downloaded.
  const Json cancelled = step(R"JS(
    button('Cancel', $('[data-model-id="whisper-base"]')).click();
    await waitFor(() => button('Download', $('[data-model-id="whisper-base"]')));
    return {row: text($('[data-model-id="whisper-base"]')), downloaded: await invoke('is_model_downloaded', {modelId: 'whisper-base'})};
  )JS");
  // Released only after the cancellation has been seen, so the download cannot have ended by
  // completing. It stands before the ASSERT, which may leave the test early.
  hub.release_held();
  ASSERT_TRUE(cancelled.is_object());
  // The fallback passed to value() is the opposite of what is expected, so a missing field fails
  // the check. The other expectations on booleans are written the same way.
  EXPECT_EQ(cancelled.value("downloaded", true), false);
  EXPECT_EQ(cancelled.value("row", "").find("Downloading"), std::string::npos) << cancelled;

  step("button('ASR').click(); await waitFor(() => text(document.body).includes('Custom Vocabulary'));");
  shoot("settings-asr");
  step("button('About').click(); await waitFor(() => text(document.body).includes('KEYBOARD SHORTCUTS'));");
  shoot("settings-about");
}

// A downloaded model can be gigabytes to fetch again: Delete asks first, and only the dialog's
// Delete removes it.
TEST_F(Views, DeletingADownloadedModelAsksFirst) {
  // The path starts at the HOME that start() sets, home.path()/home, and not at XDG_CACHE_HOME,
  // which points to home.path()/cache. A model placed in the latter would not be found.
  const fs::path model = home.path() / "home" / ".cache" / "corvel-voice" / "models" / "whisper-base";
  fs::create_directories(model);
  // The marker file alone makes the model count as downloaded here; no weights are needed. It is
  // written before start(), so the settings page finds it at once.
  std::ofstream(model / ".download_complete").put('\n');
  start();
  skip_setup();
  // Escape must leave the model in place, so the core is asked after the dialog has closed. The
  // second click on Delete leaves the dialog open on purpose: the screenshot and the confirming
  // step below need it.
  const Json seen = step(R"JS(
    button('Settings').click();
    const row = await waitFor(() => { const r = $('[data-model-id="whisper-base"]'); return r && button('Delete', r) ? r : null; });
    button('Delete', row).click();
    const asked = text(await waitFor(dialog));
    escape();
    await waitFor(() => !dialog());
    const kept = await invoke('is_model_downloaded', {modelId: 'whisper-base'});
    button('Delete', row).click();
    await waitFor(dialog);
    return {asked, kept};
  )JS");
  ASSERT_TRUE(seen.is_object());
  EXPECT_TRUE(seen.value("kept", false));
  // text() reduces runs of white space to one blank and includes the buttons, so the expected
  // string ends with their labels, Cancel and Delete.
  EXPECT_EQ(seen.value("asked", ""),
            "Delete Whisper Base? Its files are removed from this computer; using it again means downloading it again. "
            "Cancel Delete");
  shoot("settings-model-delete");
  // The button is looked up inside the dialog because the model's row has a Delete button too, and
  // a search of the whole page could find that one first.
  const Json deleted = step(R"JS(
    button('Delete', dialog()).click();
    await waitFor(() => !dialog() && button('Download', $('[data-model-id="whisper-base"]')));
    return invoke('is_model_downloaded', {modelId: 'whisper-base'});
  )JS");
  EXPECT_EQ(deleted, false);
  // The disk is checked besides the core's answer: the whole folder has to be gone, not just the
  // marker that makes it count as downloaded.
  EXPECT_FALSE(fs::exists(model));
}

// Makes three attempts: a click that fails, a direct call to the core that gives the wording to
// compare with, and a Retry against a hub that now delivers the file.
TEST_F(Views, AFailedModelDownloadShowsTheCoresReasonWithRetryUntilTheNextAttempt) {
  FakeModelHub hub;
  const std::string repo = "mlx-community/whisper-base-asr-fp16";
  // config.json can be fetched and only the weights answer 404, so the repository is found and the
  // failure comes from one of its files.
  hub.add_repo(repo, {FakeModelHub::sized("config.json", "{}"),
                      FakeModelHub::sized("model.safetensors", "w", FakeModelHub::Delivery::NotFound)});
  start({{"CORVEL_VIEWS_HUB_URL", hub.base_url()}});
  skip_setup();

  const Json failed = step(R"JS(
    button('Settings').click();
    const row = await waitFor(() => $('[data-model-id="whisper-base"]'));
    button('Download', row).click();
    const alert = await waitFor(() => $('[data-model-id="whisper-base"] [role=alert]'));
    return {shown: text(alert), row: text($('[data-model-id="whisper-base"]'))};
  )JS");
  ASSERT_TRUE(failed.is_object());
  shoot("settings-models-failed");
  // What the core answers the same download, asked while the settings page does not listen.
  const Json reason = step(R"JS(
    button('Go back').click();
    await waitFor(() => !$('[data-model-id="whisper-base"]'));
    const reason = await invoke('download_model', {modelId: 'whisper-base'}).then(() => '', (error) => String(error.message ?? error));
    button('Settings').click();
    await waitFor(() => $('[data-model-id="whisper-base"] [role=alert]'));
    return reason;
  )JS");
  ASSERT_TRUE(reason.is_string());
  // The status must be in the text. This also keeps the comparison below from passing on two empty
  // strings.
  EXPECT_NE(reason.get<std::string>().find("404"), std::string::npos) << reason;
  EXPECT_EQ(failed.value("shown", ""), reason);
  // The order in the row is name, reason, button. The reason therefore stands in the model's own
  // row, with Retry right after it.
  EXPECT_TRUE(failed.value("row", "").starts_with("Whisper Base " + reason.get<std::string>() + " Retry")) << failed;

  // The next attempt clears the reason; this one gets further and is cancelled.
  FakeModelHub::File held = FakeModelHub::sized("model.safetensors", std::string(3 << 20, 'm'),
                                                FakeModelHub::Delivery::Held);
  held.cut_at = 1 << 20;
  // The same repository name is registered again with a file that can be delivered, so Retry asks
  // for the same model and gets a different answer.
  hub.add_repo(repo, {FakeModelHub::sized("config.json", "{}"), held});
  // The alert and the row's text are read in the same turn in which the progress text is found, so
  // the old reason must be gone as soon as the new attempt shows. Cancel then ends the download,
  // which the held file keeps from completing.
  const Json retried = step(R"JS(
    button('Retry', $('[data-model-id="whisper-base"]')).click();
    const downloading = await waitFor(() => {
      const row = $('[data-model-id="whisper-base"]');
      return text(row).includes('Downloading... ') ? row : null;
    });
    const shown = {alert: !!downloading.querySelector('[role=alert]'), row: text(downloading)};
    button('Cancel', downloading).click();
    await waitFor(() => !text($('[data-model-id="whisper-base"]')).includes('Downloading'));
    return shown;
  )JS");
  hub.release_held();
  ASSERT_TRUE(retried.is_object());
  EXPECT_EQ(retried.value("alert", true), false) << retried;
  EXPECT_EQ(retried.value("row", "").find(reason.get<std::string>()), std::string::npos) << retried;
}

// The speaker-model banner says what failed, keeps the core's reason and offers Retry, for a
// failure the core reports with an "error" event (a refused file) and for one only the command's
// reply carries (a file without a stated length); a Retry against honest files then completes.
TEST_F(Views, AFailedSpeakerModelDownloadShowsTheCoresReasonWithRetry) {
  test::FakeReleaseFiles releases;  // answers 404 for every file until they are set
  start({{"CORVEL_VIEWS_RELEASE_URL", releases.base_url()}});
  skip_setup();
  // The banner's text once it offers Retry again after a click on `click`.
  const auto failure_after = [this](const std::string& click) {
    // The text before the click is remembered because the banner may still offer Retry from the
    // last failure. The wait ends only when the text has changed, so each call must lead to a
    // message that differs from the one before; the same message twice would time out.
    const Json failed = step(R"JS(
      const banner = () => $('[data-testid=diarization-banner]');
      const before = banner() ? text(banner()) : '';
      button(')JS" + click + R"JS(', banner()).click();
      await waitFor(() => banner() && button('Retry', banner()) && text(banner()) !== before);
      return text(banner());
    )JS");
    // An empty string stands for a failed step, so the comparison at the call fails too.
    return failed.is_string() ? failed.get<std::string>() : "";
  };
  // Switching on Speaker ID without the models is what brings up the banner with its Download
  // button.
  step(R"JS(
    const speakerId = await waitFor(() => [...document.querySelectorAll('label.toggle')].find((l) => text(l) === 'Speaker ID'));
    speakerId.querySelector('input').click();
    await waitFor(() => $('[data-testid=diarization-banner]') && button('Download', $('[data-testid=diarization-banner]')));
  )JS");

  // The banner's text is a fixed beginning, the core's reason and the button's label in one
  // string. No file has been set yet, so the reason is the 404.
  EXPECT_EQ(failure_after("Download"),
            "Could not download the speaker models: HTTP 404 Not Found Retry");
  shoot("speaker-models-failed");

  const std::string archive = test::make_tar_bz2(
      {test::ArchiveEntry::file("sherpa-onnx-pyannote-segmentation-3-0/model.onnx",
                                "segmentation")});
  // The body's end is marked by the closing connection and not by a stated length. The bytes are
  // those served again below, so the missing length is what the core refuses.
  releases.set_file(test::kSegmentationArchivePath, archive, test::BodyDelivery::CloseDelimited,
                    archive.size());
  EXPECT_EQ(failure_after("Retry"),
            "Could not download the speaker models: Download error: the response states no length, "
            "so a cut file could not be told Retry");
  shoot("speaker-models-cut");

  // The same archive is now served in the default way, and the two other model files are set as
  // well. Until now they would have answered 404, and the download completes only when it has the
  // files it asks for.
  releases.set_file(test::kSegmentationArchivePath, archive);
  releases.set_file(test::kEmbeddingModelPath, "embedding");
  releases.set_file(test::kVadModelPath, "silero");
  step(R"JS(
    button('Retry', $('[data-testid=diarization-banner]')).click();
    await waitFor(() => text(document.body).includes('Speaker ID models ready'));
  )JS");
}

TEST_F(Views, DeletingFromTheListOrTheRecordPageAsksFirstAndDeletesOnlyOnConfirm) {
  start();
  skip_setup();
  // The array keeps the order of creation: ids[0] is the first record, deleted from the list, and
  // ids[1] the second, deleted from its own page.
  const Json ids = step("return [await makeRecord(['First record.']), await makeRecord(['Second record.'])];");
  ASSERT_TRUE(ids.is_array() && ids.size() == 2) << ids;
  ASSERT_TRUE(driver->navigate(kMainPage).ok());

  // JSON is valid JavaScript here, so the ids can be pasted as a constant. Both scripts below need
  // them, and constants do not carry over from one step to the next.
  const std::string known = "const ids = " + dump_json(ids) + ";";
  // Opens the dialog four times: it is closed by Escape, by a click beside it and by Cancel, and
  // the fourth time confirmed. The core is asked after the first three whether the record is still
  // there, and again after the confirmation. The click on the heading checks that a click inside
  // the dialog does not count as one beside it.
  const Json list = step(known + R"JS(
    await waitFor(() => historyRow('First record.') && historyRow('Second record.'));
    const open = () => { button('Delete', historyRow('First record.')).click(); return waitFor(dialog); };
    const closed = () => waitFor(() => !dialog());
    const seen = [];
    const shown = await open();
    seen.push({text: text(shown), focused: document.activeElement.textContent.trim()});
    escape();
    await closed();
    await open();
    dialog().closest('.scrim').click();  // the dimmed area around the dialog
    await closed();
    await open();
    dialog().querySelector('h2').click();  // inside the dialog: stays open
    const stayed = !!dialog();
    button('Cancel', dialog()).click();
    await closed();
    const kept = (await invoke('get_history_record', {id: ids[0]})) !== null;
    await open();
    button('Delete', dialog()).click();
    await waitFor(() => !dialog() && !historyRow('First record.'));
    return {seen, stayed, kept, gone: (await invoke('get_history_record', {id: ids[0]})) === null,
            other: !!historyRow('Second record.')};
  )JS");
  ASSERT_TRUE(list.is_object());
  // The focus starts on Cancel, so pressing Enter straight away does not delete anything.
  EXPECT_EQ(list["seen"], Json::parse(R"([{"text": "Delete Recording? This action cannot be undone. Cancel Delete", "focused": "Cancel"}])"));
  EXPECT_TRUE(list.value("stayed", false));
  EXPECT_TRUE(list.value("kept", false));
  EXPECT_TRUE(list.value("gone", false));
  EXPECT_TRUE(list.value("other", false));

  // The Export button serves as the sign that the record page is open: it must survive the
  // dismissed dialog and disappear after the confirmed one, when the history list comes back.
  const Json page = step(known + R"JS(
    historyRow('Second record.').querySelector('button.open').click();
    await waitFor(() => text(document.body).includes('Second record.') && button('Export'));
    button('Delete').click();
    await waitFor(dialog);
    escape();
    await waitFor(() => !dialog());
    const stillOpen = !!button('Export');
    button('Delete').click();
    await waitFor(dialog);
    button('Delete', dialog()).click();
    await waitFor(() => !button('Export') && $('.history'));
    return {stillOpen, gone: (await invoke('get_history_record', {id: ids[1]})) === null,
            listed: document.querySelectorAll('.history li.row').length};
  )JS");
  ASSERT_TRUE(page.is_object());
  EXPECT_TRUE(page.value("stillOpen", false));
  EXPECT_TRUE(page.value("gone", false));
  // The fallback of -1 keeps a missing count apart from a real zero. The first record went in the
  // step before, so the list must now be empty.
  EXPECT_EQ(page.value("listed", -1), 0);
}

// The keyboard stays in a dialog: Tab and Shift+Tab from its last and first controls wrap around
// inside it, Escape still closes it after them, and the focus is back on the control that opened
// it. Real key presses through the web view, so the browser's own Tab order is what is tested.
TEST_F(Views, DialogsKeepTheKeyboardInsideAndGiveTheFocusBack) {
  start();
  skip_setup();
  step("await makeRecord(['Kept record.']);");
  ASSERT_TRUE(driver->navigate(kMainPage).ok());
  // Names the control that has the focus, with a prefix that tells whether it lies inside a modal
  // dialog. A single string such as "dialog: Cancel" thus checks the place and the control
  // together.
  const std::string focused = R"JS(
    const el = document.activeElement;
    return (el.closest('[aria-modal=true]') ? 'dialog: ' : 'page: ') + (el.getAttribute('aria-label') || text(el) || el.tagName);
  )JS";
  // Sends one key through the driver and answers where the focus is afterwards. shift is there for
  // walking backwards with Shift+Tab.
  const auto press = [&](const char* key, bool shift = false) {
    EXPECT_TRUE(driver->press_key(key, shift).ok());
    return step(focused);
  };
  // WebDriver writes special keys as code points of the private use area; U+E007 is Enter.
  const char* enter = "\uE007";

  // The button is focused and not clicked, so that Enter opens the dialog and there is a definite
  // control to which the focus must return.
  step("const row = await waitFor(() => historyRow('Kept record.')); button('Delete', row).focus();");
  EXPECT_EQ(press(enter), "dialog: Cancel");
  // The dialog has two controls, so two Tabs go from Cancel to Delete and round to Cancel again.
  // Shift+Tab from there wraps the other way, to Delete.
  EXPECT_EQ(press(WebDriver::kTab), "dialog: Delete");
  EXPECT_EQ(press(WebDriver::kTab), "dialog: Cancel");
  EXPECT_EQ(press(WebDriver::kTab, true), "dialog: Delete");
  shoot("delete-dialog-keyboard");
  // shoot() has switched the theme in between with scripted clicks. Those do not move the focus,
  // so it is still in the dialog when Escape is pressed.
  EXPECT_EQ(press(WebDriver::kEscape), "page: Delete");
  // True would mean that the dialog is still open or that the record is gone, so one comparison
  // covers both. A failed step gives null and does not pass either.
  EXPECT_EQ(step("return !!dialog() || !historyRow('Kept record.');"), false);

  // The feedback form's send button is disabled while the description is empty: Tab from the
  // e-mail field passes Cancel and comes round to the close button.
  step("button('Send feedback').focus();");
  // The form opens with the focus in the description, although the close button comes first in the
  // Tab order, as the wrap below shows.
  EXPECT_EQ(press(enter), "dialog: Description");
  EXPECT_EQ(press(WebDriver::kTab), "dialog: Email");
  EXPECT_EQ(press(WebDriver::kTab), "dialog: Cancel");
  EXPECT_EQ(press(WebDriver::kTab), "dialog: Close");
  // Backwards from the close button the focus lands on Cancel, because the disabled send button is
  // passed over in this direction too.
  EXPECT_EQ(press(WebDriver::kTab, true), "dialog: Cancel");
  EXPECT_EQ(press(WebDriver::kEscape), "page: Send feedback");
  EXPECT_EQ(step("return !!$('[role=dialog]');"), false);
}

// With many records the list scrolls on its own under the panel's head, so Start Recording stays
// in view; a preview the core cut at 100 characters ends at a word, marked as cut.
TEST_F(Views, AManyRecordListScrollsUnderTheHeadWithPreviewsCutAtAWord) {
  start();
  skip_setup();
  // The long text is saved last, when i is 23, and the list shows the newest record first. The
  // preview read from the first row below is therefore that of the long text.
  step(R"JS(
    const long = 'Before we start the call, please bring the printed report to the meeting on Friday and charge your laptop first.';
    for (let i = 0; i < 24; i++) await makeRecord([i === 23 ? long : `Record number ${i}.`]);
  )JS");
  ASSERT_TRUE(driver->navigate(kMainPage).ok());
  // Setting scrollTop to the full height goes to the end, as browsers limit it to the possible
  // range, and two animation frames let the view settle. The button's box must then still be
  // inside the window while the panel has not scrolled, so only the rows have moved. One pixel is
  // allowed for rounding.
  const Json seen = step(R"JS(
    const list = await waitFor(() => document.querySelectorAll('.history li.row').length === 24 && $('.history .rows'));
    const panel = list.closest('.panel');
    list.scrollTop = list.scrollHeight;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const record = button('Start Recording').getBoundingClientRect();
    return {listScrolls: list.scrollHeight > list.clientHeight, listScrolled: list.scrollTop > 0,
            panelScrolled: panel.scrollTop, recordInView: record.top >= 0 && record.bottom <= innerHeight,
            lastInView: list.querySelector('li.row:last-child').getBoundingClientRect().bottom <= innerHeight + 1,
            preview: text($('.history li.row .preview'))};
  )JS");
  // The list clips what it draws outside itself: the focus rings of its last row stay inside.
  const Json rings = step(R"JS(
    const list = $('.history .rows');
    const box = list.getBoundingClientRect();
    return [...list.querySelectorAll('li.row:last-child button')].map((el) => {
      el.focus();
      const style = getComputedStyle(el);
      const grow = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
      const r = el.getBoundingClientRect();
      return r.left - grow >= box.left - 0.5 && r.right + grow <= box.right + 0.5 && r.bottom + grow <= box.bottom + 0.5;
    });
  )JS");
  // One result for each of the two buttons in the last row. A ring reaches beyond its button by
  // outline offset plus width: with 1 and 2 pixels the button must keep 3 pixels from the list's
  // left, right and bottom edges, less half a pixel for rounding.
  EXPECT_EQ(rings, Json::parse("[true, true]"));
  ASSERT_TRUE(seen.is_object());
  EXPECT_TRUE(seen.value("listScrolls", false)) << seen;
  EXPECT_TRUE(seen.value("listScrolled", false)) << seen;
  EXPECT_EQ(seen.value("panelScrolled", -1), 0) << seen;
  EXPECT_TRUE(seen.value("recordInView", false)) << seen;
  EXPECT_TRUE(seen.value("lastInView", false)) << seen;
  // The text has 112 characters. The 99th is the blank after "your" and the 100th the "l" of
  // "laptop", so a plain cut at 100 would end in "your l". The broken word is dropped and the
  // ellipsis marks the cut.
  EXPECT_EQ(seen.value("preview", ""),
            "Before we start the call, please bring the printed report to the meeting on Friday and charge your…");
  shoot("history-many-records");
}

// Every control the keyboard reaches shows the ring when focused, the selected tabs too (their
// own shadow once hid it).
TEST_F(Views, EveryFocusableControlShowsTheFocusRingSelectedOrNot) {
  start();
  skip_setup();
  // Each view is opened and every visible, enabled control with a tabIndex of 0 or more is focused
  // in turn. It has to match :focus-visible and have an outline at least 2 pixels wide. The
  // controls are collected anew for each check, because switching views replaces them, and in the
  // dialog only those inside it are taken.
  const Json missing = step(R"JS(
    const focusable = () => [...document.querySelectorAll('button, a[href], input, select, textarea, [tabindex]')]
      .filter((el) => el.tabIndex >= 0 && !el.disabled && el.offsetParent !== null);
    const checked = [];
    const missing = [];
    const check = (where, root = document) => {
      for (const el of focusable().filter((candidate) => root.contains(candidate))) {
        el.focus();
        const style = getComputedStyle(el);
        const name = `${where}: ${el.getAttribute('aria-label') || text(el) || el.tagName}`;
        checked.push(name);
        if (!el.matches(':focus-visible') || style.outlineStyle === 'none' || parseFloat(style.outlineWidth) < 2) missing.push(name);
      }
    };
    await waitFor(() => button('Realtime'));
    check('main');
    button('File Import').click();
    await waitFor(() => button('File Import').getAttribute('aria-selected') === 'true');
    check('file');
    button('Settings').click();
    for (const tab of ['Models', 'ASR', 'About']) {
      (await waitFor(() => button(tab))).click();
      await waitFor(() => button(tab).getAttribute('aria-selected') === 'true');
      check(tab);
    }
    button('Send feedback').click();
    await waitFor(() => $('[role=dialog] textarea'));
    check('feedback', $('[role=dialog]'));  // the page behind cannot take the focus
    return {missing, selectedTabs: checked.filter((name) => ['main: Realtime', 'file: File Import', 'About: About'].includes(name))};
  )JS");
  ASSERT_TRUE(missing.is_object());
  // The entries have the form "view: control", so a failure names the controls without a ring and
  // where they are.
  EXPECT_EQ(missing["missing"], Json::array()) << missing;
  // Shows that the selected tabs were really examined. Without it, a filter that skipped them
  // would also leave the list of missing rings empty.
  EXPECT_EQ(missing["selectedTabs"], Json::parse(R"(["main: Realtime", "file: File Import", "About: About"])"));
}

TEST_F(Views, TheFeedbackFormShowsWhatTheCoreAnswersAndKeepsTheTextWhenSendingFails) {
  start();
  skip_setup();
  // Whether a report can be sent depends on the build, so the core is asked first with a probe,
  // and the form is then held to that answer. The input events are needed because assigning a
  // value from a script does not fire any, and Submit stays disabled until the page has noticed
  // the text.
  const Json sent = step(R"JS(
    // What the core answers a sending in this build.
    const failure = await invoke('submit_user_feedback', {feedbackType: 'bug_report', description: 'probe', email: null})
      .then(() => null, (error) => String(error.message ?? error));
    button('Send feedback').click();
    const area = await waitFor(() => $('[role=dialog] textarea'));
    area.value = 'The window froze';
    area.dispatchEvent(new Event('input', {bubbles: true}));
    const email = $('[role=dialog] input[aria-label=Email]');
    email.value = 'me@example.org';
    email.dispatchEvent(new Event('input', {bubbles: true}));
    (await waitFor(() => !button('Submit').disabled && button('Submit'))).click();
    if (failure === null) {
      await waitFor(() => text($('[role=dialog]')).includes('Sent!'));
      await waitFor(() => !$('[role=dialog]'), 5000);
      return {failure, closed: true};
    }
    const alert = await waitFor(() => $('[role=dialog] [role=alert]'));
    return {failure, shown: text(alert), description: area.value, email: email.value,
            sent: text($('[role=dialog]')).includes('Sent!'), submit: !button('Submit').disabled};
  )JS");
  ASSERT_TRUE(sent.is_object());
  // Where sending works, the form has already shown Sent! and closed by itself within five
  // seconds, so there is no failed form left to look at.
  if (sent["failure"].is_null()) {
    EXPECT_TRUE(sent.value("closed", false)) << sent;
    return;
  }
  shoot("feedback-failed");
  EXPECT_EQ(sent.value("shown", ""), sent["failure"].get<std::string>());
  EXPECT_EQ(sent.value("description", ""), "The window froze");
  EXPECT_EQ(sent.value("email", ""), "me@example.org");
  EXPECT_FALSE(sent.value("sent", true));
  // Submit must be enabled again, so that the kept text can be sent once more without retyping.
  EXPECT_TRUE(sent.value("submit", false));
}

// Updates are on in these builds: a signing key (any valid one; nothing here is downloaded) and
// the loopback HTTPS server's certificate as the only trust anchor.
shell::testing::Environment update_environment(const test::HttpsServer& manifest) {
  // The address and the certificate file are read from the running server, so it has to exist
  // before start(). The certificate goes along with the address because the application would
  // otherwise have no reason to trust a loopback server.
  return {{"CORVEL_VIEWS_MANIFEST_URL", manifest.base_url() + "/update.json"},
          {"CORVEL_VIEWS_UPDATE_KEY", "ewFxfVLLVuOye26aCmk4AgAK8nS4mUHVC9lksf/odLk="},
          {"CORVEL_VIEWS_UPDATE_CA", manifest.ca_file()}};
}

TEST_F(Views, UpdateBannerShowsTheReasonWhenTheManifestFails) {
  // The constructor is given a function that registers the routes, so the manifest's answer is in
  // place before the application is started.
  test::HttpsServer manifest([](httplib::Server& routes) {
    routes.Get("/update.json", [](const httplib::Request&, httplib::Response& response) {
      // The body is empty, so the reason in the banner can come only from the status.
      response.status = 503;
      response.set_content("", "application/json");
    });
  });
  start(update_environment(manifest));
  skip_setup();

  // Forty attempts with pauses of 250 ms make about ten seconds, plus the time of the calls. A
  // rejected check is expected here and is ignored, since the banner is what counts. If it never
  // comes up, the waitFor after the loop fails with the page's text.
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

// A check in a build without an update source fails nothing: the banner says so as a notice, in
// the core's words, and goes by itself.
TEST_F(Views, ACheckWithoutAnUpdateSourceIsANoticeThatGoes) {
  // No manifest address is passed, and the build settings turn an unset variable into an empty
  // string, which is the case of a build without an update source.
  start();
  skip_setup();
  const Json shown = step(R"JS(
    const banner = () => $('[data-testid=update-banner]');
    // The page root listens once its start has run; a check made earlier goes unseen.
    let reason = '';
    for (let attempt = 0; attempt < 40 && !banner(); attempt++) {
      reason = await invoke('check_for_updates').then(() => '', (error) => String(error.message ?? error));
      await new Promise((r) => setTimeout(r, 250));
    }
    const shown = await waitFor(banner);
    return {reason, text: text(shown), role: shown.getAttribute('role'), failed: shown.classList.contains('failed')};
  )JS");
  ASSERT_TRUE(shown.is_object());
  // The two fallbacks differ, so two missing fields do not compare equal and pass by accident.
  EXPECT_EQ(shown.value("text", ""), shown.value("reason", "-")) << shown;
  // The role status, together with the missing class failed, is what sets a notice apart from an
  // error.
  EXPECT_EQ(shown.value("role", ""), "status");
  EXPECT_FALSE(shown.value("failed", true));
  shoot("update-no-source");
  // The step returns true explicitly: a timeout answers null, which would otherwise look the same
  // as a step without a result.
  EXPECT_EQ(step("await waitFor(() => !$('[data-testid=update-banner]'), 10000); return true;"), true);
}

TEST_F(Views, UpdateBannerShowsTheReleaseNotesAsText) {
  // The raw string keeps the backslashes, so they are JSON escapes: \n becomes a line break in the
  // notes, which text() later turns into a blank. The image tag would set window.__pwned if the
  // notes were inserted as markup. Names under .invalid are reserved and never resolve, so the
  // archive's address leads nowhere.
  const std::string manifest_body =
      R"({"version": "0.12.0", "url": "https://updates.invalid/p.zip", "sha256": "ab", "size": 10,)"
      R"( "notes": "Faster start\n<img src=x onerror=\"window.__pwned = 1\">"})";
  // The handler refers to manifest_body, which is declared before the server and therefore lives
  // longer than it.
  test::HttpsServer manifest([&](httplib::Server& routes) {
    routes.Get("/update.json", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(manifest_body, "application/json");
    });
  });
  start(update_environment(manifest));
  skip_setup();

  // The extra 300 ms come after the banner is shown. An image created from the notes would need a
  // moment to fail loading and run its handler, so checking at once could miss it.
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
  // The tag has to appear letter for letter in the visible text, which shows that the notes were
  // displayed and not just stripped of markup.
  EXPECT_EQ(banner.value("text", ""),
            "Version 0.12.0 is available Faster start <img src=x onerror=\"window.__pwned = 1\"> Update");
  EXPECT_EQ(banner.value("images", -1), 0);
  EXPECT_TRUE(banner["ran"].is_null());
  shoot("update-available");
}

// The acknowledgements page takes the theme the main window keeps.
TEST_F(Views, TheAcknowledgementsPageFollowsTheAppsTheme) {
  start();
  for (const char* theme : {"light", "dark"}) {
    step(std::string("localStorage.setItem('corvel-voice-theme', JSON.stringify('") + theme + "'));");
    ASSERT_TRUE(driver->navigate("corvel://localhost/acknowledgements.html").ok());
    const Json page = step(R"JS(
      await waitFor(() => document.documentElement.dataset.theme);
      return {theme: document.documentElement.dataset.theme, background: getComputedStyle(document.body).backgroundColor};
    )JS");
    EXPECT_EQ(page.value("theme", ""), theme) << page;
    // The computed colour is checked besides the attribute, because an attribute without matching
    // styles would leave the page looking the same in both themes.
    EXPECT_EQ(page.value("background", ""), std::string(theme) == "light" ? "rgb(246, 246, 247)" : "rgb(22, 22, 24)") << page;
  }
  shoot("acknowledgements");
}

// One "data: " line of the language model's stream, as the inference server sends it.
std::string stream_line(const Json& event) { return "data: " + dump_json(event) + "\n"; }

// One scripted answer with an event stream as its body. Callers can add split_at and
// piece_delay_ms to the returned object to have the body delivered in pieces with pauses.
Json stream_answer(const std::string& body) {
  return Json{{"status", 200}, {"body", body}, {"content_type", "text/event-stream"}};
}

// A downloaded language model, and a stand-in whose answers (and any other keys of `script`) the
// test scripts; returns the script.
fs::path script_language_model(const fs::path& root, const Json& answers, Json script = Json::object()) {
  // The folder holds nothing but the marker, which is enough for the model to count as downloaded.
  // It has to match the HOME set by start(), and the call has to come before start(), whose
  // environment needs the returned path.
  const fs::path models = root / "home" / ".cache" / "corvel-voice" / "models" / "qwen3.5-4b-4bit";
  fs::create_directories(models);
  std::ofstream(models / ".download_complete").put('\n');
  const fs::path script_file = root / "standin.json";
  // script was taken by value, so the caller's object is not changed. An entry "answers" in it
  // would be replaced by the separate argument.
  script["answers"] = answers;
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // application is started.
  std::ofstream(script_file) << dump_json(script);
  return script_file;
}

TEST_F(Views, ChatStreamsAnAnswerGetsItsTitleAndKeepsTheConversationAcrossARestart) {
  // A downloaded language model, and a scripted inference server that answers, then titles.
  const Json loaded{{"status", 200}, {"body", "{}"}, {"content_type", "application/json"}};
  // The answers for a path are taken in turn: the first for /chat is the reply, the second becomes
  // the title. The two tokens, "Hel" and "lo <img…", join to the same words as full_text. The tag
  // in them shows whether the chat inserts an answer as markup.
  const Json answers{
       {"/llm/load", {loaded, loaded, loaded}},
        {"/chat",
         {stream_answer(stream_line({{"token", "Hel"}, {"done", false}}) +
                        stream_line({{"token", "lo <img src=x onerror=alert(1)>"}, {"done", false}}) +
                        stream_line({{"token", ""},
                                     {"done", true},
                                     {"full_text", "Hello <img src=x onerror=alert(1)>"},
                                     {"token_count", 5},
                                     {"elapsed_seconds", 0.5},
                                     {"tokens_per_second", 10.0}})),
          stream_answer(stream_line({{"token", ""}, {"done", true}, {"full_text", "Greeting"}}))}}};
  const fs::path script_file = script_language_model(home.path(), answers);
  start({{"CORVEL_STANDIN_SCRIPT", script_file.string()}});
  skip_setup();

  // The first wait also ends on an error, so a failed answer does not use up the time in silence.
  // The title is awaited separately, because it comes from a second request made after the answer.
  const Json answered = step(R"JS(
    await askInANewChat('Hi there');
    await waitFor(() => $('.response-error') || $('.message.assistant:not(.streaming) .content'));
    await waitFor(() => text($('.chat-title')) === 'Greeting');
    return {
      answer: text($('.message.assistant .content')),
      images: document.querySelectorAll('.messages img').length,
      stats: text($('.message.assistant .stats')),
      listed: text($('.conversation.active .conversation-title')),
    };
  )JS");
  ASSERT_TRUE(answered.is_object());
  EXPECT_EQ(answered.value("answer", ""), "Hello <img src=x onerror=alert(1)>");
  EXPECT_EQ(answered.value("images", -1), 0);
  // Taken from the closing event: token_count 5, elapsed_seconds 0.5 and tokens_per_second 10.0,
  // which is shown without its zero decimal.
  EXPECT_EQ(answered.value("stats", ""), "5 tokens · 0.5s · 10 tok/s");
  EXPECT_EQ(answered.value("listed", ""), "Greeting");
  shoot("chat-conversation");

  // Ends the first run before the second begins. home stays, so the new process finds the same
  // data folders.
  driver.reset();
  start({{"CORVEL_STANDIN_SCRIPT", script_file.string()}});
  // There is no skip_setup() in this run: the flag set in the first one has to be kept along with
  // the conversation. The wait after the click accepts either the two messages, question and
  // answer, or the Start Chat button, since the service is not started again here.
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

// An image on the real clipboard, pasted with Control+V through the X server into the chat's text
// box: the web view hands the page no image, so the shell reads it. A PNG is attached and stored
// with the message; a BMP, which the core's checks refuse, is left out with the core's reason while
// the text is still sent and answered.
TEST_F(Views, AnImagePastedFromTheClipboardIsAttachedAndOneTheChecksRefuseIsLeftOutWithItsReason) {
  const Json loaded{{"status", 200}, {"body", "{}"}, {"content_type", "application/json"}};
  const Json answer = stream_answer(stream_line({{"token", ""}, {"done", true}, {"full_text", "Seen."}}));
  // The same answer is given four times, so it does not matter which request takes which, whether
  // it asks for a reply or for a title.
  const fs::path script_file =
      script_language_model(home.path(), {{"/llm/load", {loaded}}, {"/chat", {answer, answer, answer, answer}}});
  // The clipboard's owner maps its window first, so that the application's window has the keyboard.
  corvel::testing::Receiver owner("CorvelClipboardOwner");
  start({{"CORVEL_STANDIN_SCRIPT", script_file.string()}});
  skip_setup();
  step(R"JS(
    button('Chat').click();
    await waitFor(() => button('Start Chat'));
    button('Start Chat').click();
    await waitFor(() => button('New Chat'), 30000);
    button('New Chat').click();
    await waitFor(() => $('textarea[aria-label=Message]'));
  )JS");

  // Offers the fixture as the clipboard's only form, pastes it into the focused text box and sends
  // the text once the attachment shows; answers what the sent message shows and what was stored.
  const auto paste_and_send = [&](const std::string& type, const char* fixture, const std::string& message) {
    // The reply is awaited before the key is pressed, so that the clipboard holds the new image
    // when the application reads it.
    const std::string offered =
        owner.ask("clip-image-file " + type + " " + (fs::path(CORVEL_VIEWS_FIXTURES) / fixture).string());
    EXPECT_EQ(offered, "ok");
    step("$('textarea[aria-label=Message]').focus();");
    // xdotool presses the keys through the X server, so they go to the window that has the
    // keyboard, and the text box must have the focus inside it. The paste is handled after the
    // tool has ended, which is why the next step waits for the attachment.
    EXPECT_EQ(shell::testing::run_to_end({"/usr/bin/xdotool", "key", "ctrl+v"}, {}).status, 0);
    // message is pasted between single quotes, so it must not contain a quote or a backslash. The
    // data URL is cut after its first comma, which leaves the type and drops the content. The last
    // wait compares the number of answers with the number of questions, so it also works for the
    // second message in the same conversation.
    return step("const message = '" + message + "';" + R"JS(
      const attached = await waitFor(() => $('img[alt="Attached 1"]'));
      await waitFor(() => attached.complete);
      const pasted = {src: attached.src.slice(0, attached.src.indexOf(',') + 1), width: attached.naturalWidth};
      const field = $('textarea[aria-label=Message]');
      field.value = message;
      field.dispatchEvent(new Event('input', {bubbles: true}));
      field.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
      const sent = await waitFor(() => [...document.querySelectorAll('.message.user')].find((m) => text(m.querySelector('.content')) === message));
      await waitFor(() => $('.response-error') || [...document.querySelectorAll('.message.assistant .content')].length >= document.querySelectorAll('.message.user').length);
      await new Promise((r) => setTimeout(r, 0));
      const conversations = await invoke('list_chat_conversations');
      const stored = await invoke('get_chat_conversation', {id: conversations[0].id});
      const question = stored.messages.find((m) => m.content === message);
      return {
        pasted,
        error: text($('.response-error')),
        images: [...sent.querySelectorAll('.message-images img')].map((img) => img.naturalWidth),
        leftOut: [...sent.querySelectorAll('.left-out')].map(text),
        metadata: question ? question.metadata : 'not stored',
        answers: document.querySelectorAll('.message.assistant').length,
      };
    )JS");
  };

  const Json png = paste_and_send("image/png", "pasted_4x3.png", "What colour is this?");
  ASSERT_TRUE(png.is_object());
  // The picture is 4 pixels wide. naturalWidth is 0 for an image that cannot be decoded, so the 4
  // shows that the content arrived and not just the right type.
  EXPECT_EQ(png["pasted"], (Json{{"src", "data:image/png;base64,"}, {"width", 4}}));
  EXPECT_EQ(png["error"], "");
  EXPECT_EQ(png["images"], Json::array({4}));
  EXPECT_EQ(png["leftOut"], Json::array());
  EXPECT_EQ(png["answers"], 1);
  // The metadata is itself a JSON text inside the stored message, hence the second parse below. A
  // message that was not found gives the string "not stored", which fails to parse.
  ASSERT_TRUE(png["metadata"].is_string()) << png;
  const Json paths = Json::parse(png["metadata"].get<std::string>()).at("imagePaths");
  ASSERT_EQ(paths.size(), 1u);
  std::ifstream saved(paths[0].get<std::string>(), std::ios::binary);
  std::ifstream fixture(fs::path(CORVEL_VIEWS_FIXTURES) / "pasted_4x3.png", std::ios::binary);
  // The stored file must equal the fixture byte for byte, so a picture that was encoded anew would
  // fail even if it looked the same.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}),
            std::string(std::istreambuf_iterator<char>(fixture), {}));
  shoot("chat-pasted-image");

  const Json bmp = paste_and_send("image/bmp", "pasted_4x3.bmp", "And this one?");
  ASSERT_TRUE(bmp.is_object());
  // The web view can draw a BMP, so the attachment does appear in the box. The refusal comes only
  // when the message is sent.
  EXPECT_EQ(bmp["pasted"], (Json{{"src", "data:image/bmp;base64,"}, {"width", 4}}));
  EXPECT_EQ(bmp["error"], "");
  EXPECT_EQ(bmp["images"], Json::array());
  EXPECT_EQ(bmp["leftOut"], Json::array({"Image 1 is not a PNG, JPEG, GIF or WebP image"}));
  // Without an accepted image the message has no metadata at all, rather than an empty list of
  // paths.
  EXPECT_TRUE(bmp["metadata"].is_null()) << bmp;
  // One answer for each of the two messages, so the refused image did not keep the question from
  // being answered.
  EXPECT_EQ(bmp["answers"], 2);
  shoot("chat-image-left-out");
}

// The refine output streams into the open record page: the toggle is offered with the first token,
// the final text switches to the refined view by itself and is laid over the segments without
// cutting a word, and the toggle goes back and forth.
TEST_F(Views, TheRecordPageFollowsARefineStreamAndTogglesBetweenTheTwoTranscripts) {
  const std::string tokens = stream_line({{"token", "Good morning,"}, {"done", false}}) +
                             stream_line({{"token", " everyone."}, {"done", false}});
  const std::string final_line =
      stream_line({{"token", ""}, {"done", true}, {"full_text", "Good morning, everyone. The meeting starts at nine."}});
  Json stream = stream_answer(tokens + final_line);
  // The cut lies right after the second token line. The first piece holds both tokens and the
  // second the closing line, so the page is seen with tokens but without the final text.
  stream["split_at"] = Json::array({tokens.size()});
  stream["piece_delay_ms"] = 4000;  // the final line comes while the test looks at the tokens
  const Json loaded{{"status", 200}, {"body", "{}"}, {"content_type", "application/json"}};
  start({{"CORVEL_STANDIN_SCRIPT",
          script_language_model(home.path(), {{"/llm/load", {loaded, loaded, loaded}}, {"/process", {stream}}}).string()}});
  skip_setup();

  const Json id = record_beside_a_running_model("['good morning everyone uh the', 'meeting starts at nine']");
  ASSERT_TRUE(id.is_string()) << id;
  // The state is read three times: before the request, while only tokens have arrived, and after
  // the closing line. The record is opened first, because the page can follow only a stream that
  // starts once it listens. After that the toggle is used in both directions and the rows are read
  // each time.
  const Json refined = step("const id = " + dump_json(id) + ";" + R"JS(
    await waitFor(() => historyRow('good morning everyone uh the'));
    historyRow('good morning everyone uh the').querySelector('button.open').click();
    // The page asks for its refine output in the same turn as it draws the record's rows.
    await waitFor(() => text($('.transcript .item .text')) === 'good morning everyone uh the');
    const before = {toggle: !!button('Show Refined')};
    // Listeners are registered in the order they are asked for: once this one is answered, the
    // page's is registered too.
    const stop = await window.__corvel__.listen('process-update', () => {});
    stop();
    await invoke('process_record', {recordId: id, mode: 'refine'});
    await waitFor(() => button('Show Refined'), 40000);
    const streaming = {title: text($('#content-title')), rows: [...document.querySelectorAll('.item .text')].map(text)};
    await waitFor(() => text($('#content-title')) === 'REFINED TRANSCRIPT', 40000);
    const rows = () => [...document.querySelectorAll('.item .text')].map(text);
    const final = rows();
    button('Show Original').click();
    await waitFor(() => text($('#content-title')) === 'TRANSCRIPT');
    const original = rows();
    button('Show Refined').click();
    await waitFor(() => text($('#content-title')) === 'REFINED TRANSCRIPT');
    return {before, streaming, final, original, again: rows()};
  )JS");
  ASSERT_TRUE(refined.is_object());
  EXPECT_EQ(refined["before"]["toggle"], false);
  // Tokens alone do not switch the view: title and rows stay those of the original until the
  // closing line, and only the toggle has appeared.
  EXPECT_EQ(refined["streaming"]["title"], "TRANSCRIPT") << refined;
  const Json original = Json::parse(R"(["good morning everyone uh the", "meeting starts at nine"])");
  EXPECT_EQ(refined["streaming"]["rows"], original);
  // The refined text has no "uh" but is still shared out over two rows. The first ends with "The",
  // as the original's first row ended with "the", and the second begins with a whole word.
  EXPECT_EQ(refined["final"], Json::parse(R"(["Good morning, everyone. The", "meeting starts at nine."])"));
  EXPECT_EQ(refined["original"], original);
  EXPECT_EQ(refined["again"], refined["final"]);
  shoot("record-refined");
}

// The stand-in answers "/process" as it does on this platform, with its error: the record page
// says so in the core's words, with Retry, and the Retry asks the server again.
TEST_F(Views, AFailedRefineSaysWhyOnTheRecordPageWithRetry) {
  const Json loaded{{"status", 200}, {"body", "{}"}, {"content_type", "application/json"}};
  // No answer is scripted for /process, which leaves the server to its own error. request_log has
  // it write its requests to a file, one JSON object per line, and that file is counted at the
  // end.
  const fs::path script_file =
      script_language_model(home.path(), {{"/llm/load", {loaded, loaded, loaded}}},
                            {{"request_log", (home.path() / "requests.jsonl").string()}});
  start({{"CORVEL_STANDIN_SCRIPT", script_file.string()}});
  skip_setup();
  const Json id = record_beside_a_running_model("['good morning everyone', 'the meeting starts at nine']");
  ASSERT_TRUE(id.is_string()) << id;
  // ends collects the error of each closing event, so the page's text can be compared with what
  // the core sent. After the Retry the script waits for the second event and for the button to be
  // enabled again; before that the notice could still be the one from the first attempt.
  const Json shown = step("const id = " + dump_json(id) + ";" + R"JS(
    const ends = [];
    await window.__corvel__.listen('process-update', (payload) => {
      const event = typeof payload === 'string' ? JSON.parse(payload) : payload;
      if (event.done) ends.push(event.error);
    });
    (await waitFor(() => historyRow('good morning everyone'))).querySelector('button.open').click();
    await waitFor(() => text($('.transcript .item .text')) === 'good morning everyone');
    await invoke('process_record', {recordId: id, mode: 'refine'});
    const notice = await waitFor(() => $('.refine-notice[role=alert]'), 40000);
    const first = {shown: text(notice.querySelector('p')), told: await waitFor(() => ends[0]),
                   title: text($('#content-title')), rows: [...document.querySelectorAll('.item .text')].map(text)};
    button('Retry', notice).click();
    await waitFor(() => ends.length === 2, 40000);
    await waitFor(() => !button('Retry', $('.refine-notice')).disabled);
    return {first, again: text($('.refine-notice[role=alert] p')), told: ends[1]};
  )JS");
  ASSERT_TRUE(shown.is_object());
  const std::string told = shown["first"].value("told", "");
  EXPECT_NE(told.find("501"), std::string::npos) << shown;
  EXPECT_EQ(shown["first"].value("shown", ""), told);
  EXPECT_EQ(shown["first"].value("title", ""), "TRANSCRIPT");
  EXPECT_EQ(shown["first"]["rows"], Json::parse(R"(["good morning everyone", "the meeting starts at nine"])"));
  // The second failure must also be shown in the core's words. The fallbacks differ, so two
  // missing fields do not pass.
  EXPECT_EQ(shown.value("again", ""), shown.value("told", "-"));
  shoot("record-refine-failed");

  std::ifstream log(home.path() / "requests.jsonl");
  int asked = 0;
  // The comparison gives a bool, which adds 1 for a request to /process and 0 for others, such as
  // the loading of the model.
  for (std::string line; std::getline(log, line);) asked += Json::parse(line).value("path", "") == "/process";
  // One request from process_record and one from the Retry button, which shows that Retry asks the
  // server again and does not just repeat the old text.
  EXPECT_EQ(asked, 2);
}

// The chat service cannot start (the stand-in loads no model here): a stored conversation still
// opens and reads, and the start's error stands at the composer, whose send is disabled.
TEST_F(Views, AStoredConversationOpensWhileTheChatServiceIsDown) {
  // The model's folder exists, so the page offers Start Chat, but no answers are scripted and the
  // start fails.
  start({{"CORVEL_STANDIN_SCRIPT", script_language_model(home.path(), Json::object()).string()}});
  skip_setup();
  // The conversation and its question are stored through the core while the service is not
  // running, so there is a question without an answer to read later.
  step(R"JS(
    const id = crypto.randomUUID();
    await invoke('create_chat_conversation', {id, title: 'Stored talk', modelId: 'default'});
    await invoke('send_chat_message', {conversationId: id, content: 'What did we decide?'});
  )JS");
  ASSERT_TRUE(driver->navigate(kMainPage).ok());
  // The start may take up to 60 seconds to fail within the next step, so its script limit has to
  // be longer than that.
  ASSERT_TRUE(driver->set_script_timeout(std::chrono::seconds(90)).ok());
  // The start's error is read first, to be compared with the one at the composer. Text is then
  // typed and given 100 ms to take effect: with something in the box, a disabled send button is
  // due to the service and not to an empty message.
  const Json shown = step(R"JS(
    (await waitFor(() => button('Chat'))).click();
    await waitFor(() => button('Start Chat'));
    button('Start Chat').click();
    const failure = await waitFor(() => $('.status-page [role=alert]'), 60000);
    const startError = text(failure);
    const item = await waitFor(() => [...document.querySelectorAll('.conversation-button')].find((b) => text(b).startsWith('Stored talk')));
    item.click();
    await waitFor(() => $('.chat-head'));
    const field = $('textarea[aria-label=Message]');
    field.value = 'And then?';
    field.dispatchEvent(new Event('input', {bubbles: true}));
    await new Promise((r) => setTimeout(r, 100));
    return {startError, messages: [...document.querySelectorAll('.message .content')].map(text),
            composer: text($('.composer .service-state')), alert: text($('.composer .service-state [role=alert]')),
            send: button('Send message').disabled};
  )JS");
  ASSERT_TRUE(shown.is_object());
  const std::string start_error = shown.value("startError", "");
  EXPECT_FALSE(start_error.empty());
  EXPECT_EQ(shown["messages"], Json::parse(R"(["What did we decide?"])"));
  EXPECT_TRUE(shown.value("composer", "").starts_with("Chat service not running")) << shown;
  // The composer must give the same reason as the start did, so a reader of the old conversation
  // still learns why sending is not possible.
  EXPECT_EQ(shown.value("alert", ""), start_error);
  EXPECT_TRUE(shown.value("send", false));
  shoot("chat-stored-service-down");
}

// The answer's stream stops without its closing line: what arrived stays, marked, with the core's
// text beneath it, and nothing of it is stored.
TEST_F(Views, AChatAnswerCutMidStreamKeepsWhatArrived) {
  const Json loaded{{"status", 200}, {"body", "{}"}, {"content_type", "application/json"}};
  // Neither line has done set to true, so the body ends without the closing event that would
  // complete the answer.
  const Json answers{{"/llm/load", {loaded, loaded, loaded}},
                     {"/chat", {stream_answer(stream_line({{"token", "The plan is"}, {"done", false}}) +
                                              stream_line({{"token", " to start at"}, {"done", false}}))}}};
  start({{"CORVEL_STANDIN_SCRIPT", script_language_model(home.path(), answers).string()}});
  skip_setup();
  ASSERT_TRUE(driver->set_script_timeout(std::chrono::seconds(90)).ok());
  // compareDocumentPosition with FOLLOWING tells that the error comes after the cut message in the
  // document, which is what is meant by beneath it. The stored conversation is read from the core,
  // since the page shows more than was stored.
  const Json shown = step(R"JS(
    await askInANewChat('What is the plan?');
    const error = await waitFor(() => $('.response-error'), 40000);
    const cut = $('.message.assistant.incomplete');
    const id = (await invoke('list_chat_conversations', {limit: 50, offset: 0}))[0].id;
    const stored = await invoke('get_chat_conversation', {id});
    return {answer: text(cut && cut.querySelector('.content')), mark: text(cut && cut.querySelector('.incomplete-mark')),
            error: text(error), below: !!cut && !!(cut.compareDocumentPosition(error) & Node.DOCUMENT_POSITION_FOLLOWING),
            stored: stored.messages.map((m) => m.role)};
  )JS");
  ASSERT_TRUE(shown.is_object());
  // The two tokens joined, "The plan is" and " to start at", so the last piece before the cut is
  // kept as well.
  EXPECT_EQ(shown.value("answer", ""), "The plan is to start at");
  EXPECT_EQ(shown.value("mark", ""), "Incomplete");
  EXPECT_EQ(shown.value("error", ""), "Failed to get response: Stream ended before the answer was complete");
  EXPECT_TRUE(shown.value("below", false));
  EXPECT_EQ(shown["stored"], Json::parse(R"(["user"])"));
  shoot("chat-cut-answer");
}

// An answer that arrives slowly, a piece a second, so that a test can act while it streams;
// `closed` ends it with its closing line, otherwise the stream is cut.
Json slow_answer(bool closed) {
  std::string body;
  std::vector<std::size_t> cuts;
  // Each cut is the length of the body so far, so a piece is exactly one event line. The four
  // tokens give four cuts. With closed the closing line follows the last cut as a fifth piece;
  // without it the last cut is the end of the body.
  for (const char* token : {"The plan", " is to", " start", " at nine."}) {
    body += stream_line({{"token", token}, {"done", false}});
    cuts.push_back(body.size());
  }
  if (closed) body += stream_line({{"token", ""}, {"done", true}, {"full_text", "The plan is to start at nine."}});
  Json answer = stream_answer(body);
  answer["split_at"] = cuts;
  // A second between pieces keeps the answer streaming for several seconds, long enough for a test
  // to type a message or start another run.
  answer["piece_delay_ms"] = 1000;
  return answer;
}

// A message queued while the answer streams is not lost when the stream is cut: it stands in the
// box again, unsent.
TEST_F(Views, AQueuedMessageStandsInTheBoxAfterACutStream) {
  const Json loaded{{"status", 200}, {"body", "{}"}, {"content_type", "application/json"}};
  start({{"CORVEL_STANDIN_SCRIPT",
          script_language_model(home.path(), {{"/llm/load", {loaded}}, {"/chat", {slow_answer(false)}}}).string()}});
  skip_setup();
  ASSERT_TRUE(driver->set_script_timeout(std::chrono::seconds(90)).ok());
  // Enter during the stream puts the message into the queue, which is read before the cut comes.
  // The half second after the error leaves the page time to move the text back into the box.
  const Json shown = step(R"JS(
    await askInANewChat('What is the plan?');
    await waitFor(() => $('.message.assistant.streaming') || $('.streaming'), 30000);
    const field = $('textarea[aria-label=Message]');
    field.value = 'And who comes?';
    field.dispatchEvent(new Event('input', {bubbles: true}));
    field.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
    const queued = text(await waitFor(() => $('.queued')));
    await waitFor(() => $('.response-error'), 40000);
    await new Promise((r) => setTimeout(r, 500));
    const id = (await invoke('list_chat_conversations', {limit: 50, offset: 0}))[0].id;
    const stored = await invoke('get_chat_conversation', {id});
    return {queued, box: $('textarea[aria-label=Message]').value, still: !!$('.queued'),
            stored: stored.messages.map((m) => m.content)};
  )JS");
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(shown.value("queued", ""), "Queued: And who comes?");
  EXPECT_EQ(shown.value("box", ""), "And who comes?");
  EXPECT_FALSE(shown.value("still", true));
  // Only the first question was stored, so the queued one was neither sent nor saved.
  EXPECT_EQ(shown["stored"], Json::array({"What is the plan?"}));
  shoot("chat-queued-back-after-cut");
}

// A file run asked for while the chat's answer streams on the chat server does not replace that
// server: the answer arrives whole, and the file run is refused with the reason.
TEST_F(Views, AFileRunDuringAStreamingChatAnswerLeavesTheAnswerWhole) {
  const Json loaded{{"status", 200}, {"body", "{}"}, {"content_type", "application/json"}};
  const fs::path script = script_language_model(home.path(), {{"/llm/load", {loaded}}, {"/chat", {slow_answer(true)}}});
  // The speech model has to count as downloaded. Otherwise the run could be refused for want of a
  // model, and the test would not reach the busy server.
  const fs::path speech_model = home.path() / "home" / ".cache" / "corvel-voice" / "models" / "qwen3-asr-1.7b";
  fs::create_directories(speech_model);
  std::ofstream(speech_model / ".download_complete").put('\n');
  const fs::path file = home.path() / "talk.wav";
  // Four bytes are enough for the path to exist. The run is expected to be refused because of the
  // chat, so no usable sound is needed.
  std::ofstream(file) << "RIFF";
  start({{"CORVEL_STANDIN_SCRIPT", script.string()}});
  skip_setup();
  ASSERT_TRUE(driver->set_script_timeout(std::chrono::seconds(90)).ok());
  // The path becomes a JSON string, so quotes and backslashes in it are escaped for the script.
  // The run is asked for only once the answer has begun to stream. Its refusal is caught and kept,
  // because an uncaught one would end the step before the answer could be checked.
  const Json shown = step("const file = " + dump_json(Json(file.string())) + ";" + R"JS(
    await askInANewChat('What is the plan?');
    await waitFor(() => $('.message.assistant.streaming') || $('.streaming'), 30000);
    let refused = '';
    try {
      await invoke('transcribe_file_streaming', {filePath: file, options: {model_type: 'qwen3', model_id: 'qwen3-asr-1.7b',
        language: 'english', enable_diarization: false, enable_aligner: true}});
    } catch (error) {
      refused = String(error && error.message || error);
    }
    await waitFor(() => $('.response-error') || $('.message.assistant:not(.streaming) .content'), 40000);
    return {refused, answer: text($('.message.assistant .content')), error: text($('.response-error')),
            incomplete: !!$('.message.assistant.incomplete')};
  )JS");
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(shown.value("refused", ""),
            "The server is busy with a chat answer: the file can be transcribed once it has ended.");
  EXPECT_EQ(shown.value("answer", ""), "The plan is to start at nine.");
  // An empty text is expected here, so the fallback is not empty and a missing field fails.
  EXPECT_EQ(shown.value("error", "x"), "");
  EXPECT_FALSE(shown.value("incomplete", true));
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

// row() finds an item of the open record by words it contains, and edit() replaces its text and
// confirms with Enter. edit() returns before the result is known, so callers wait for the box to
// close or for the .edit-error message.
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

// Adds a record that is already open and puts the edit helpers before each script of its tests.
// step() is not virtual, so skip_setup() and shoot(), inherited from Views, go on using the plain
// version.
class RecordPage : public Views {
 protected:
  // Stores a record with the status processing, so that the page still expects a tail, and opens
  // it from the list. An empty result means that the record could not be stored; the tests assert
  // on it before they go on.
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

  // The call has to be qualified with Views::, as an unqualified one would call this function
  // again without end.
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
  // The event is dispatched inside the page, and its tail segment has no id. A second segment in
  // the store therefore shows that the page's edit was saved for a row it had learned of only
  // through that event. The first segment stays unedited.
  EXPECT_EQ(stored, Json::parse(R"([["Before the tail.", false], ["The tail, as corrected.", true]])"));
  shoot("record-tail-edited");
}

TEST_F(RecordPage, AnEditThatCannotBeStoredStaysInItsBoxWithTheReason) {
  const std::string id = open_stored_record();
  ASSERT_FALSE(id.empty());
  // The record is read before it is deleted, because its segment id is needed for the expected
  // message. The page is not told of the deletion and still offers the row for editing.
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
  // The number comes from the record itself: for a segment with the id 7 the page has to show
  // "Segment 7 not found".
  EXPECT_EQ(shown.value("reason", ""), "Segment " + std::to_string(shown.value("segment", 0)) + " not found");
  EXPECT_EQ(shown.value("kept", ""), "Before the tail, edited.");
  shoot("record-edit-failed");
}

// An edit reaches the record's text: search and the list's preview find the new words, and the
// refined view, after any reopening, says it was made before the edit.
TEST_F(Views, AnEditReachesTheRecordsTextAndMarksTheRefinedTextMadeBeforeIt) {
  start();
  skip_setup();
  // The second argument is spread over the record's fields, which gives it a refined text without
  // a refine run. The record therefore opens in the refined view.
  const Json id = step("return await makeRecord(['Hello wrld.', 'Second one.'], {refinedText: 'Hello world. Second one.'});");
  ASSERT_TRUE(id.is_string()) << id;
  ASSERT_TRUE(driver->navigate(kMainPage).ok());
  // This test uses the plain fixture, so the edit helpers are added by hand. The notice is read
  // three times: before the edit it must be absent, after it present, and present again once the
  // record has been closed and reopened. In between, the search is asked for the new word and the
  // old one.
  const Json edited = step(std::string(kEditHelpers) + "const id = " + dump_json(id) + ";" + R"JS(
    const open = async () => {
      (await waitFor(() => historyRow('Hello'))).querySelector('button.open').click();
      await waitFor(() => text($('#content-title')) === 'REFINED TRANSCRIPT');
    };
    await open();
    const before = !!$('.refine-notice');
    button('Show Original').click();
    await edit('Hello wrld.', 'Hello there.');
    await waitFor(() => !$('textarea.edit') && row('Hello there.'));
    button('Show Refined').click();
    const notice = text(await waitFor(() => $('.refine-notice')));
    const found = async (words) => (await invoke('search_history_records', {query: words})).map((r) => r.id);
    const search = {now: await found('there'), old: await found('wrld')};
    button('Back').click();
    const preview = text((await waitFor(() => historyRow('Hello'))).querySelector('.preview') ?? historyRow('Hello'));
    await open();
    return {before, notice, search, preview, reopened: text($('.refine-notice'))};
  )JS");
  ASSERT_TRUE(edited.is_object());
  EXPECT_FALSE(edited.value("before", true));
  EXPECT_EQ(edited.value("notice", ""), "Refined before the last edit Refine again");
  // The new word finds exactly this record, and the old one below finds nothing, so the searched
  // text was replaced and not extended.
  EXPECT_EQ(edited["search"]["now"], Json::array({id}));
  EXPECT_EQ(edited["search"]["old"], Json::array());
  EXPECT_TRUE(edited.value("preview", "").starts_with("Hello there. Second one.")) << edited;
  EXPECT_EQ(edited.value("reopened", ""), "Refined before the last edit Refine again");
  shoot("record-refined-outdated");
}

}  // namespace
}  // namespace corvel::views
