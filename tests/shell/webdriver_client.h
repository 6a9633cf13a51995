#pragma once
// Just enough of the WebDriver protocol to drive a WebKitGTK application through
// WebKitWebDriver on loopback: start the driver, open a session on a binary, navigate, run
// asynchronous scripts.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include <httplib.h>

#include "shell/child_process.h"
#include "support/json.h"
#include "support/result.h"

namespace corvel::shell::testing {

class WebDriver {
 public:
  // Starts /usr/bin/WebKitWebDriver on a free loopback port and waits until it answers. The
  // driver passes its environment (ours plus `environment`) on to the browsers it starts.
  static Result<std::unique_ptr<WebDriver>> start(const Environment& environment = {});
  ~WebDriver();  // ends the session, then the driver

  // Opens a session whose browser is `binary`, started with "--automation"; tried once more with
  // a fresh driver when it fails.
  Result<void> open_session(const std::string& binary);
  Result<void> navigate(const std::string& url);
  Result<Json> title();
  // Runs `body` as the body of an async script; it ends by calling done(value).
  Result<Json> run_async(const std::string& body);
  // How long an async script may run before the driver gives up on it.
  Result<void> set_script_timeout(std::chrono::milliseconds limit);
  // The window's content as PNG bytes.
  Result<std::string> screenshot();
  Result<void> set_window_size(int width, int height);
  // Presses and releases `key` (a character or one of the protocol's keys below) as the
  // keyboard does, through the browser's own input, with Shift held when `shift`.
  Result<void> press_key(const std::string& key, bool shift = false);
  static constexpr const char* kTab = "\uE004";
  static constexpr const char* kEscape = "\uE00C";

 private:
  explicit WebDriver(Environment environment);
  // Starts a driver, ending the one before if any, and waits until it answers.
  Result<void> launch();
  Result<void> request_session(const std::string& binary);
  Result<Json> request(const std::string& method, const std::string& path, const Json& body);

  Environment environment_;
  pid_t pid_ = -1;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
};

}  // namespace corvel::shell::testing
