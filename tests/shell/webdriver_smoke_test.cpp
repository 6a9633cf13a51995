// The real shell driven from outside through WebKitWebDriver, as the pages' smoke tests drive
// the application: the main page loads, a command resolves, a failing command rejects with its
// plain text, and an event emitted by the core reaches the page.
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/webdriver_client.h"

namespace corvel::shell {
namespace {

class WebDriverSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testing::WebDriver>> started = testing::WebDriver::start();
    ASSERT_TRUE(started.ok()) << started.error();
    driver = std::move(*started);
  }
  std::unique_ptr<testing::WebDriver> driver;
};

TEST_F(WebDriverSmoke, TestApplicationAnswersCommandsAndEvents) {
  setenv("CORVEL_TEST_APP_ID", ("app.quillhorn.corveltest.driver" + std::to_string(getpid())).c_str(), 1);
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

}  // namespace
}  // namespace corvel::shell
