/*
 * Sends error reports to a Sentry endpoint without holding up the code that reports them. A
 * capture looks up the active client in a registry, builds the event as JSON on the calling
 * thread, strips the user's folders and login name from it, and queues the text; the client's own
 * thread posts the queue one event at a time. Before start_client succeeds with a usable DSN,
 * captures do nothing. The guard it returns takes the client out of the registry, gives the queue
 * a short time to drain and then stops the thread. A terminating process bypasses the queue and
 * posts its last report directly.
 */
#include "support/crash_reports.h"

#include <cxxabi.h>
#include <uuid/uuid.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/log.h"
#include "support/time.h"

namespace corvel::crash {

// Named outside the anonymous namespace: the client, which the header names, holds them.
struct Destination {
  std::string dsn;
  std::string envelope_url;
  std::string auth_header;
};

struct PendingEvent {
  std::string event_id;
  std::string payload;  // the event as JSON text
};

namespace {

constexpr std::string_view kClientName = "corvel-voice/0.11.1";
constexpr std::chrono::milliseconds kSendTimeout{10'000};
constexpr std::chrono::milliseconds kConnectTimeout{5'000};
// How long shutdown and a terminating process wait for reports to leave.
constexpr std::chrono::milliseconds kShutdownWait{2'000};

// ---- Destination -------------------------------------------------------------------------------

// "scheme://publickey@host[:port][/path]/projectid" → scheme://host[:port][/path]/api/<id>/envelope/
std::optional<Destination> parse_dsn(const std::string& dsn) {
  // Yields nothing for a malformed DSN, an empty one included, and start_client then runs without
  // a client. The scheme is compared as written, in lower case.
  const auto scheme_end = dsn.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return std::nullopt;
  // Reports leave the machine over https only; loopback http is for local fakes.
  const std::string_view scheme = std::string_view(dsn).substr(0, scheme_end);
  if (scheme != "https" && scheme != "http") return std::nullopt;
  const std::string_view rest = std::string_view(dsn).substr(scheme_end + 3);
  const auto at = rest.find('@');
  // A slash before the '@' means that the '@' belongs to the path, so there is no key.
  if (at == std::string_view::npos || at == 0 || rest.substr(0, at).find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view key = rest.substr(0, at);
  const std::string_view location = rest.substr(at + 1);
  // The last slash separates the project, so a path before it survives: "host/sub/42" becomes
  // "host/sub/api/42/envelope/".
  const auto last_slash = location.rfind('/');
  // No slash means no project, and a slash in first place means no host.
  if (last_slash == std::string_view::npos || location.find('/') == 0) return std::nullopt;
  const std::string_view project = location.substr(last_slash + 1);
  if (project.empty()) return std::nullopt;

  Destination destination;
  destination.dsn = dsn;
  destination.envelope_url = dsn.substr(0, scheme_end + 3);
  destination.envelope_url.append(location.substr(0, last_slash));
  destination.envelope_url.append("/api/").append(project).append("/envelope/");
  destination.auth_header = "Sentry sentry_version=7, sentry_key=";
  destination.auth_header.append(key).append(", sentry_client=").append(kClientName);
  if (scheme == "http" && !support::is_loopback_http(destination.envelope_url)) return std::nullopt;
  return destination;
}

// ---- Events and envelopes ----------------------------------------------------------------------

std::string new_event_id() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // 36 characters and the terminating zero. Without its four dashes the id has 32 hexadecimal
  // digits.
  char text[37];
  uuid_unparse_lower(uuid, text);
  std::string id;
  for (const char c : std::string_view(text)) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new level lacks a case.
  return "error";
}

// Each text that names the user, with what replaces it: longest first, so a folder goes whole
// before the login name inside it.
using Names = std::vector<std::pair<std::string, std::string>>;

std::string percent_encoded(std::string_view text, bool keep_slashes, bool lower_case) {
  const char* digits = lower_case ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // The character functions need a value that fits unsigned char; a negative char from UTF-8
    // text would be undefined behaviour.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slashes && c == '/')) {
      encoded.push_back(c);
    } else {
      // The high four bits give the first digit and the low four the second: a space (0x20)
      // becomes %20, and a slash becomes %2F or %2f depending on lower_case.
      encoded.append({'%', digits[byte >> 4], digits[byte & 15]});
    }
  }
  return encoded;
}

void add_folder(Names& names, std::string folder, const std::string& replacement) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Neither may enter the list: an empty name would keep the search in without_user from
  // advancing, and "/" would replace each slash of a text.
  if (folder.empty() || folder == "/") return;
  std::error_code error;
  // Paths in messages may be spelled with symbolic links resolved, so both spellings are listed.
  // If resolving fails, the given folder simply stands in twice.
  const std::string resolved = std::filesystem::weakly_canonical(folder, error).string();
  for (const std::string& form : {folder, error ? folder : resolved}) {
    names.emplace_back(form, replacement);
    for (const bool keep_slashes : {false, true}) {
      for (const bool lower_case : {false, true}) {
        // Folders also turn up inside URLs. Each spelling gets five entries: itself, and its
        // encodings with slashes kept or encoded, in upper or lower case digits.
        names.emplace_back(percent_encoded(form, keep_slashes, lower_case), replacement);
      }
    }
  }
}

Names names_of_user(const ClientOptions& options) {
  Names names;
  if (!options.login.empty()) {
    add_folder(names, "/run/media/" + options.login, "/run/media/[user]");
    add_folder(names, "/media/" + options.login, "/media/[user]");
  }
  add_folder(names, options.home, "~");
  // Sorting looks at length alone, so unique drops just those duplicates that end up side by side.
  // One that remains costs another search and changes nothing.
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool is_word_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Every form of the user's folders, followed by anything, and the login name as a word.
std::string without_user(const std::string& text, const Names& names, const std::string& login) {
  // Folders go first, without regard to word limits, and the login name second. The other way
  // round, the name inside a folder would be replaced and the folder no longer recognised.
  std::string result = text;
  for (const auto& [name, replacement] : names) {
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t at = result.find(name); at != std::string::npos; at = result.find(name, from)) {
      // The output is built apart from the searched text, so a replacement is not searched again
      // for the same name.
      replaced.append(result, from, at - from).append(replacement);
      from = at + name.size();
    }
    result = replaced.append(result, from, std::string::npos);
  }
  if (login.empty()) return result;
  std::string replaced;
  std::size_t from = 0;
  for (std::size_t at = result.find(login); at != std::string::npos; at = result.find(login, at + 1)) {
    const std::size_t end = at + login.size();
    // With the login "dev", "dev/file" and "my-dev" are changed but "device" is not. Just letters
    // and digits count as parts of a word, so an underscore ends one.
    if ((at > 0 && is_word_character(result[at - 1])) || (end < result.size() && is_word_character(result[end]))) {
      continue;
    }
    replaced.append(result, from, at - from).append("[user]");
    from = end;
    // The loop searches on from at + 1, which is then the first character after the match.
    at = end - 1;
  }
  return replaced.append(result, from, std::string::npos);
}

// Every text in the event, so no report names the user.
void remove_user(Json& value, const Names& names, const std::string& login) {
  // Strings are rewritten in place, and objects and arrays are entered through their values;
  // numbers, booleans and null stay as they are.
  if (value.is_string()) {
    value = without_user(value.get<std::string>(), names, login);
  } else if (value.is_structured()) {
    for (auto& item : value) remove_user(item, names, login);
  }
}

// `body` is the event's "message" or "exception" member.
PendingEvent build_event(const ClientOptions& options, Level level, std::string_view body_key,
                         Json body, const Scope& scope) {
  PendingEvent pending{new_event_id(), {}};
  Json event = Json::object();
  event["event_id"] = pending.event_id;
  event["timestamp"] = support::now_rfc3339();
  event["platform"] = "native";
  event["level"] = level_name(level);
  event[std::string(body_key)] = std::move(body);
  event["release"] = options.release;
  event["environment"] = options.environment;
  event["tags"] = Json::object();
  for (const auto& [key, value] : scope.tags) event["tags"][key] = value;
  event["extra"] = Json::object();
  for (const auto& [key, value] : scope.extras) event["extra"][key] = value;
  remove_user(event, names_of_user(options), options.login);
  // Added after the names are removed, because the address is meant to arrive whole: a login name
  // before its '@' would otherwise be replaced. Whatever else goes into the event belongs above
  // that step.
  if (scope.user_email) event["user"] = Json{{"email", *scope.user_email}};
  // The text is fixed at capture time, so the timestamp tells when the event happened, while the
  // envelope's "sent_at" tells when it left.
  pending.payload = dump_json(event);
  return pending;
}

PendingEvent message_event(const ClientOptions& options, const std::string& message, Level level,
                           const Scope& scope) {
  return build_event(options, level, "message", Json{{"formatted", message}}, scope);
}

PendingEvent exception_event(const ClientOptions& options, const std::string& type,
                             const std::string& what, const Scope& scope) {
  Json value = Json{{"type", type}, {"value", what}};
  // Json::array makes the list explicit; the exception format expects "values" to be a list even
  // for a single exception.
  return build_event(options, Level::Error, "exception",
                     Json{{"values", Json::array({std::move(value)})}}, scope);
}

std::string envelope_text(const Destination& destination, const PendingEvent& event) {
  const Json header = {
      {"event_id", event.event_id}, {"sent_at", support::now_rfc3339()}, {"dsn", destination.dsn}};
  // The length counts the bytes of the payload without the newline that ends it, so it must be
  // taken from the very text appended below.
  const Json item = {{"type", "event"}, {"length", event.payload.size()}};
  return dump_json(header) + "\n" + dump_json(item) + "\n" + event.payload + "\n";
}

Result<support::HttpResponse> post_envelope(const Destination& destination,
                                            const PendingEvent& event,
                                            std::chrono::milliseconds timeout,
                                            const support::CancelFlag* cancel) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = destination.envelope_url;
  request.headers = {{"X-Sentry-Auth", destination.auth_header},
                     {"Content-Type", "application/x-sentry-envelope"}};
  request.body = envelope_text(destination, event);
  request.user_agent = std::string(kClientName);
  request.timeout = timeout;
  // Connecting may not take longer than the whole request: the 2 s of a terminating process also
  // shorten the connect limit from 5 s to 2 s.
  request.connect_timeout = std::min(timeout, kConnectTimeout);
  // A client of its own for each call, so the terminating thread shares no connection state with
  // the sender thread.
  support::HttpClient http;
  return http.send(request, cancel);
}

}  // namespace

// ---- The sending client ------------------------------------------------------------------------

class Client {
 public:
  Client(ClientOptions options, Destination destination)
      : options_(std::move(options)), destination_(std::move(destination)),
        sender_([this] { run(); }) {}
  ~Client() { stop(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }
  const Destination& destination() const { return destination_; }

  // Drops the event when the queue is full or the client stopped.
  void enqueue(PendingEvent event) {
    std::lock_guard lock(mutex_);
    // The limit covers waiting events and not the one being sent. When it is reached, the new
    // event is lost and the older ones stay.
    if (stopping_ || queue_.size() >= options_.max_queued) return;
    queue_.push_back(std::move(event));
    wake_.notify_one();
  }

  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The wait also ends when the client stops, so idle() is asked once more: a stop with a send
    // still in flight gives false.
    return idle_.wait_for(lock, timeout, [this] { return stopping_ || idle(); }) && idle();
  }

  // Discards what is queued, cancels the send in flight and ends the sender.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock, so the sender cannot miss it between testing its condition and falling
      // asleep.
      stopping_ = true;
      queue_.clear();
    }
    cancel_ = true;
    wake_.notify_all();
    idle_.notify_all();
    // Joined without the lock, which the sender needs to finish its round. The test allows a
    // second call, as when the guard stops the client and the destructor follows. It must not run
    // on the sender thread, which would wait for itself.
    if (sender_.joinable()) sender_.join();
  }

 private:
  bool idle() const { return queue_.empty() && !sending_; }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue, so events still waiting at a stop are not sent.
      if (stopping_) return;
      PendingEvent event = std::move(queue_.front());
      queue_.pop_front();
      // Set before the lock is released; otherwise the queue could look idle while its last event
      // is still on its way.
      sending_ = true;
      // The lock is open during the request, which may take 10 s, so captures do not wait for the
      // network.
      lock.unlock();
      deliver(event);
      lock.lock();
      sending_ = false;
      if (idle()) idle_.notify_all();
    }
  }

  void deliver(const PendingEvent& event) {
    // An event is tried once. A failure or a status outside 200 to 299 is logged and the event is
    // gone.
    const auto response = post_envelope(destination_, event, kSendTimeout, &cancel_);
    if (!response) {
      log::warn(log::target::kLib, "Crash report not sent: {}", response.error());
    } else if (response->status < 200 || response->status > 299) {
      log::warn(log::target::kLib, "Crash report refused: HTTP {}",
                support::status_with_reason(response->status));
    }
  }

  const ClientOptions options_;
  const Destination destination_;
  std::mutex mutex_;  // guards queue_, sending_, stopping_
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<PendingEvent> queue_;
  bool sending_ = false;
  bool stopping_ = false;
  // Handed to each queued send, so that stop() can end a request early instead of waiting out its
  // timeout.
  support::CancelFlag cancel_{false};
  std::thread sender_;  // last: starts once the members above exist
};

namespace {

// The client that reports go to; null while none is active.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<Client> client;
};

Registry& registry() {
  // Built on first use, which the language makes thread-safe, so the order in which globals start
  // does not matter.
  static Registry instance;
  return instance;
}

std::shared_ptr<Client> current_client() {
  std::lock_guard lock(registry().mutex);
  // Returns a shared owner, so the client outlives the caller's use of it even if the guard goes
  // away meanwhile.
  return registry().client;
}

void replace_client(std::shared_ptr<Client> client) {
  std::lock_guard lock(registry().mutex);
  registry().client = std::move(client);
}

void unregister_client(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(registry().mutex);
  // The comparison protects a newer client: when start_client has run again, the older guard must
  // not remove its successor.
  if (registry().client == client) registry().client.reset();
}

// ---- std::terminate ----------------------------------------------------------------------------

std::string demangle(const char* name) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free. If it fails, the raw name is
  // used; "St13runtime_error" normally becomes "std::runtime_error".
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::pair<std::string, std::string> describe_current_exception() {
  const std::exception_ptr current = std::current_exception();
  // The case of a direct std::terminate call, or of a joinable std::thread being destroyed.
  if (!current) return {"std::terminate", "terminate called without an active exception"};
  try {
    // Throwing it again is the way to reach its type and text; both handlers below catch it, so it
    // does not leave this function.
    std::rethrow_exception(current);
  } catch (const std::exception& error) {
    return {demangle(typeid(error).name()), error.what()};
  } catch (...) {
    // An exception not derived from std::exception has no text, but the ABI still knows its type:
    // throwing 42 gives "int" and an empty text.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return {type != nullptr ? demangle(type->name()) : "unknown exception", ""};
  }
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  // The first entry makes the report. A further terminate during it, from this or another thread,
  // goes straight to the ending below.
  if (!entered.exchange(true)) {
    // The sender thread may never run again: send this one report from here.
    if (const auto client = current_client()) {
      const auto [type, what] = describe_current_exception();
      const PendingEvent event = exception_event(client->options(), type, what, {});
      (void)post_envelope(client->destination(), event, kShutdownWait, nullptr);
    }
  }
  // The earlier handler keeps its say, and abort covers the case that there is none or that it
  // returns.
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

void install_terminate_handler() {
  static std::once_flag once;
  // Once for the whole process: a second installation would record on_terminate as its own
  // predecessor, and the handler would call itself without end.
  std::call_once(once, [] { previous_terminate = std::set_terminate(on_terminate); });
}

// The name this process's user logs in with, from the password database.
std::string login_name() {
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, and 16,384 bytes are used instead.
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A result of 0 with a null entry means that the user is not listed. The empty name then
  // switches off the login and media folder replacements.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return {};
  }
  // The name points into the local buffer, so it has to be copied into the returned string before
  // the buffer goes.
  return found->pw_name;
}

}  // namespace

// ---- Public operations -------------------------------------------------------------------------

std::unique_ptr<ClientGuard> start_client(const ClientOptions& options) {
  install_terminate_handler();
  std::shared_ptr<Client> client;
  if (auto destination = parse_dsn(options.dsn)) {
    ClientOptions resolved = options;
    const char* home = std::getenv("HOME");
    // Values given in the options win; the environment and the password database fill in just what
    // is empty.
    if (resolved.home.empty() && home != nullptr) resolved.home = home;
    if (resolved.login.empty()) resolved.login = login_name();
    client = std::make_shared<Client>(std::move(resolved), std::move(*destination));
  }
  // Also done with a null client, so starting with an unusable DSN switches off the one registered
  // before.
  replace_client(client);
  return std::unique_ptr<ClientGuard>(new ClientGuard(std::move(client)));
}

ClientGuard::~ClientGuard() {
  if (!client_) return;
  // Unregistering comes first, so new captures no longer find the client while its queue drains.
  // Whatever has not left after the wait is discarded or cancelled by stop().
  unregister_client(client_);
  client_->wait_idle(kShutdownWait);
  client_->stop();
}

bool is_active() { return current_client() != nullptr; }

std::string without_user_names(const std::string& text) {
  const auto client = current_client();
  // Without a client there are no names to look for, and the text comes back unchanged.
  if (!client) return text;
  return without_user(text, names_of_user(client->options()), client->options().login);
}

void capture_message(const std::string& message, Level level, const Scope& scope) {
  if (const auto client = current_client()) {
    client->enqueue(message_event(client->options(), message, level, scope));
  }
}

void capture_exception(const std::string& type, const std::string& what, const Scope& scope) {
  if (const auto client = current_client()) {
    client->enqueue(exception_event(client->options(), type, what, scope));
  }
}

void report_uncaught(const std::string& task, const std::string& type, const std::string& what) {
  Scope scope;
  scope.tags["task"] = task;
  capture_exception(type, what, scope);
}

bool flush(std::chrono::milliseconds timeout) {
  const auto client = current_client();
  // No client means nothing is waiting, which counts as success.
  return client == nullptr || client->wait_idle(timeout);
}

}  // namespace corvel::crash
