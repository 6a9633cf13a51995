// The real shell driven from outside through WebKitWebDriver, as the pages' smoke tests drive
// the application: the main page loads, a command resolves, a failing command rejects with its
// plain text, and an event emitted by the core reaches the page.
#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "shell/webdriver_client.h"

namespace corvel::shell {
namespace {

class WebDriverSmoke : public ::testing::Test {
 protected:
  // The application under the driver keeps its folders in a temporary home.
  void SetUp() override {
    const std::filesystem::path root = home.path();
    for (const char* folder : {"home", "data", "state", "cache", "tmp"}) std::filesystem::create_directories(root / folder);
    Result<std::unique_ptr<testing::WebDriver>> started = testing::WebDriver::start({
        {"HOME", (root / "home").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_STATE_HOME", (root / "state").string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        {"TMPDIR", (root / "tmp").string()},
    });
    ASSERT_TRUE(started.ok()) << started.error();
    driver = std::move(*started);
  }
  test::TempFolder home;
  std::unique_ptr<testing::WebDriver> driver;
};

constexpr const char* kOutcome = ".then((value) => done({value}), (error) => done({error: error.message}));";

TEST_F(WebDriverSmoke, TestApplicationAnswersCommandsAndEvents) {
  ASSERT_TRUE(driver->open_session(std::string(CORVEL_TEST_BIN_DIR) + "/shell_test_app").ok());
  ASSERT_TRUE(driver->navigate("corvel://localhost/index.html").ok());
  EXPECT_EQ(*driver->title(), "bridge");

  const Result<Json> resolved = driver->run_async(
      "window.__corvel__.invoke('echo', {list: [1, true]}).then((value) => done({value}), (e) => done({error: e.message}));");
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(*resolved, (Json{{"value", {{"list", {1, true}}}}}));

  const Result<Json> rejected = driver->run_async(
      "window.__corvel__.invoke('failing', {}).then((value) => done({value}), (e) => done({error: e.message}));");
  ASSERT_TRUE(rejected.ok()) << rejected.error();
  EXPECT_EQ(*rejected, (Json{{"error", "Failed to do it: \"quoted\" ü"}}));

  const Result<Json> event = driver->run_async(R"(
    window.__corvel__.listen('smoke', (payload) => done(payload))
      .then(() => window.__corvel__.invoke('emit', {event: 'smoke', payload: {ok: true, n: [1, 2]}}));)");
  ASSERT_TRUE(event.ok()) << event.error();
  // The driver hands objects over with their keys in its own order.
  EXPECT_EQ(nlohmann::json(*event), nlohmann::json::parse(R"({"ok": true, "n": [1, 2]})"));
}

#ifdef CORVEL_APP_BINARY
TEST_F(WebDriverSmoke, ApplicationMainPageLoadsAndCommandsResolveOrReject) {
  ASSERT_TRUE(driver->open_session(CORVEL_APP_BINARY).ok());
  ASSERT_TRUE(driver->navigate("corvel://localhost/index.html").ok());
  EXPECT_EQ(*driver->title(), "Corvelion");

  const Result<Json> count = driver->run_async(std::string("window.__corvel__.invoke('get_history_count', {})") + kOutcome);
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(*count, (Json{{"value", 0}}));

  const Result<Json> rejected =
      driver->run_async(std::string("window.__corvel__.invoke('is_model_downloaded', {})") + kOutcome);
  ASSERT_TRUE(rejected.ok()) << rejected.error();
  EXPECT_TRUE(rejected->value("error", "").starts_with("invalid args `modelId` for command `is_model_downloaded`: "))
      << *rejected;
}

TEST_F(WebDriverSmoke, ApplicationEventReachesThePage) {
  ASSERT_TRUE(driver->open_session(CORVEL_APP_BINARY).ok());
  ASSERT_TRUE(driver->navigate("corvel://localhost/index.html").ok());
  // A build without an update source answers the asked-for check with one plain status event.
  const Result<Json> event = driver->run_async(R"(
    window.__corvel__.listen('update-status', (payload) => done({payload}))
      .then(() => window.__corvel__.invoke('check_for_updates', {}))
      .catch((error) => done({error: error.message}));)");
  ASSERT_TRUE(event.ok()) << event.error();
  EXPECT_FALSE(event->contains("error")) << *event;
  const Json payload = event->value("payload", Json::object());
  EXPECT_EQ(payload.value("state", ""), "error") << *event;
  EXPECT_EQ(payload.value("error", ""), "This build has no update source") << *event;
}
#endif

}  // namespace
}  // namespace corvel::shell
