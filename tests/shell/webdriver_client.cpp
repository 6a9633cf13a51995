/*
 * Drives a browser through a separate driver process over HTTP. launch() starts the process,
 * creates client_ and polls until the driver answers; open_session() then stores the session id
 * that the later commands put in their paths. Commands go through request(), which turns a reply
 * into its JSON value or an error, so a session must be open before navigate(), scripts or key
 * presses.
 */
#include "shell/webdriver_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace corvel::shell::testing {
namespace {

// Binds to port 0 so that the kernel picks an unused port, then reads its number back. The socket
// is closed so that the driver can bind the port itself. Returns 0 when any step fails.
int free_loopback_port() {
  const int socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(socket_fd);
  return port;
}

// Standard Base64 as the driver sends screenshots; anything outside the alphabet is skipped.
std::string decode_base64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const auto value = alphabet.find(c);
    if (value == std::string::npos) continue;
    // For "TWFu", T (19) and W (22) make 1238 in 12 bits; shifting out the low 4 gives 77, 'M',
    // and those 4 bits begin the next byte. Used bits stay above and are masked off; fewer than 8
    // left at the end are dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return bytes;
}

}  // namespace

WebDriver::WebDriver(Environment environment) : environment_(std::move(environment)) {}

Result<std::unique_ptr<WebDriver>> WebDriver::start(const Environment& environment) {
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<WebDriver> driver(new WebDriver(environment));
  if (Result<void> launched = driver->launch(); !launched) return std::move(launched).take_error();
  return driver;
}

Result<void> WebDriver::launch() {
  // pid_ is cleared before anything below can fail, so the destructor does not stop the old
  // process a second time.
  stop_process(std::exchange(pid_, -1));
  const int port = free_loopback_port();
  if (port == 0) return fail("No free loopback port for the driver");
  pid_ = start_process({"/usr/bin/WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port)},
                       environment_);
  if (pid_ <= 0) return fail("Failed to start WebKitWebDriver");
  // A client is tied to one port, so each launch makes a new one; a timeout from
  // set_script_timeout() is lost with the old one.
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
  client_->set_connection_timeout(5);
  client_->set_read_timeout(60);
  // Bounded wait for the driver to listen (a start-up guard, not a check of its speed).
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (auto status = client_->Get("/status"); status && status->status == 200) return success();
    // With connections refused at once, 200 pauses of 50 ms wait about 10 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("WebKitWebDriver did not answer on port " + std::to_string(port));
}

WebDriver::~WebDriver() {
  // The session has to end while the driver still runs to take the request; a destructor has no
  // way to report a failure.
  if (!session_.empty()) (void)request("DELETE", "/session/" + session_, nullptr);
  stop_process(pid_);
}

// Only a POST sends `body`. The protocol wraps results in "value"; for a status other than 200
// that object holds "error" and "message", which are joined behind the method and path.
Result<Json> WebDriver::request(const std::string& method, const std::string& path, const Json& body) {
  const std::string text = body.is_null() ? "" : dump_json(body);
  httplib::Result response = method == "DELETE" ? client_->Delete(path)
                             : method == "GET"  ? client_->Get(path)
                                                : client_->Post(path, text, "application/json");
  if (!response) return fail(method + " " + path + ": no answer from the driver");
  Result<Json> answer = parse_json_strict(response->body);
  if (!answer) return fail(method + " " + path + ": " + answer.error());
  Json value = (*answer)["value"];
  if (response->status != 200) {
    return fail(method + " " + path + ": " + value.value("error", "") + ": " + value.value("message", ""));
  }
  return value;
}

Result<void> WebDriver::open_session(const std::string& binary) {
  // The first error is dropped: the caller sees that of the relaunch or of the second attempt.
  if (request_session(binary)) return success();
  // The driver hands its browser a port it found free, then keeps connecting there until the
  // browser listens; once in a while one of those attempts is given that very port as its own
  // and connects to itself, and the browser cannot listen. A fresh driver picks another port.
  if (Result<void> relaunched = launch(); !relaunched) return relaunched;
  return request_session(binary);
}

Result<void> WebDriver::request_session(const std::string& binary) {
  // nlohmann makes nested braces an object when every element is a pair led by a string and an
  // array otherwise, so "args" becomes ["--automation"].
  const Json capabilities = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}}}}}}};
  Result<Json> session = request("POST", "/session", capabilities);
  if (!session) return std::move(session).take_error();
  session_ = (*session).value("sessionId", "");
  if (session_.empty()) return fail("The driver opened no session");
  return success();
}

Result<void> WebDriver::navigate(const std::string& url) {
  Result<Json> done = request("POST", "/session/" + session_ + "/url", {{"url", url}});
  if (!done) return std::move(done).take_error();
  return success();
}

Result<Json> WebDriver::title() { return request("GET", "/session/" + session_ + "/title", nullptr); }

Result<Json> WebDriver::run_async(const std::string& body) {
  // The driver passes its callback as the last argument; with "args" empty it is also the first.
  const std::string script = "const done = arguments[arguments.length - 1];\n" + body;
  return request("POST", "/session/" + session_ + "/execute/async", {{"script", script}, {"args", Json::array()}});
}

Result<void> WebDriver::set_script_timeout(std::chrono::milliseconds limit) {
  // The client waits longer than the script may run, so the driver's own timeout error can arrive
  // first. Whole seconds are kept: 1500 ms gives 1 + 10 = 11 s, which then holds for other
  // requests too, in place of the initial 60.
  client_->set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limit).count() + 10);
  Result<Json> done = request("POST", "/session/" + session_ + "/timeouts", {{"script", limit.count()}});
  if (!done) return std::move(done).take_error();
  return success();
}

Result<std::string> WebDriver::screenshot() {
  // Without accelerated compositing the driver's picture waits for the view's next paint, which a
  // page at rest never makes: a corner pixel that changes unseen keeps paints coming meanwhile.
  Result<Json> ticking = run_async(R"JS(
    const pixel = document.createElement('div');
    pixel.style.cssText = 'position: fixed; right: 0; bottom: 0; width: 1px; height: 1px; pointer-events: none';
    document.documentElement.append(pixel);
    let step = 0;
    const timer = setInterval(() => { pixel.style.background = `rgba(0, 0, 0, ${++step % 2 / 100})`; }, 50);
    window.__corvelStopRepaint = () => { clearInterval(timer); pixel.remove(); };
    done(true);
  )JS");
  if (!ticking) return std::move(ticking).take_error();
  Result<Json> shot = request("GET", "/session/" + session_ + "/screenshot", nullptr);
  (void)run_async("window.__corvelStopRepaint(); done(true);");  // the picture is what was asked for
  // Checked only after the repaint timer is stopped, so a failed screenshot does not leave the
  // pixel in the page.
  if (!shot) return std::move(shot).take_error();
  if (!shot->is_string()) return fail("The driver sent no screenshot");
  return decode_base64(shot->get<std::string>());
}

Result<void> WebDriver::set_window_size(int width, int height) {
  Result<Json> done = request("POST", "/session/" + session_ + "/window/rect", {{"width", width}, {"height", height}});
  if (!done) return std::move(done).take_error();
  return success();
}

// Shift encloses the key: with `shift` the steps are Shift down, key down, key up, Shift up, and
// no key stays held afterwards.
Result<void> WebDriver::press_key(const std::string& key, bool shift) {
  constexpr const char* kShift = "\uE008";
  Json steps = Json::array();
  if (shift) steps.push_back({{"type", "keyDown"}, {"value", kShift}});
  steps.push_back({{"type", "keyDown"}, {"value", key}});
  steps.push_back({{"type", "keyUp"}, {"value", key}});
  if (shift) steps.push_back({{"type", "keyUp"}, {"value", kShift}});
  const Json actions = {{"actions", Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}})}};
  Result<Json> done = request("POST", "/session/" + session_ + "/actions", actions);
  if (!done) return std::move(done).take_error();
  return success();
}

}  // namespace corvel::shell::testing
