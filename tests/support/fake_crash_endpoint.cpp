/*
 * Takes crash envelopes over loopback HTTP, splits each one into headers and event, and queues the
 * result for the test thread. Server threads run receive(), which parses before it takes the
 * mutex, then appends to events_ and signals changed_; next_event() waits on the same condition
 * and takes from the front. Between hold() and release(), arriving requests wait inside their
 * handler before they are queued.
 */
#include "support/fake_crash_endpoint.h"

#include <string_view>

namespace corvel::test {

namespace {

constexpr auto kHoldLimit = std::chrono::seconds(10);

// The text up to the next line feed; advances `rest` past it.
std::optional<std::string_view> take_line(std::string_view& rest) {
  // A last line without a line feed counts as no line and leaves `rest` as it was. The returned
  // view points into the caller's text.
  const auto end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

}  // namespace

ReceivedEvent parse_envelope(const std::string& body) {
  ReceivedEvent received;
  std::string_view rest = body;
  const auto header_line = take_line(rest);
  const auto item_line = take_line(rest);
  if (!header_line || !item_line) {
    received.error = "envelope has fewer than two header lines";
    return received;
  }
  auto header = parse_json_strict(*header_line);
  auto item = parse_json_strict(*item_line);
  if (!header || !item) {
    received.error = "envelope header does not parse";
    return received;
  }
  received.envelope_header = std::move(*header);
  received.item_header = std::move(*item);
  if (!received.item_header.contains("length") ||
      !received.item_header["length"].is_number_unsigned()) {
    received.error = "item header has no length";
    return received;
  }
  const auto length = received.item_header["length"].get<std::size_t>();
  // Comparing with rest.size() first keeps substr() from throwing. With length 10, a rest of 10
  // bytes passes, 11 bytes pass if the last is a line feed, and 12 fail.
  if (length > rest.size() || (rest.size() != length && rest.substr(length) != "\n")) {
    received.error = "item length does not match the payload";
    return received;
  }
  auto event = parse_json_strict(rest.substr(0, length));
  if (!event) {
    received.error = "event payload does not parse: " + event.error();
    return received;
  }
  received.event = std::move(*event);
  return received;
}

FakeCrashEndpoint::FakeCrashEndpoint()
    : server_([this](httplib::Server& server) {
        server.Post(R"(/(.*)api/([^/]+)/envelope/)",
                    [this](const httplib::Request& request, httplib::Response& response) {
                      receive(request, response);
                    });
      }) {}

// Runs before server_ is destroyed, so a handler still held does not delay the join of the
// server's thread.
FakeCrashEndpoint::~FakeCrashEndpoint() { release(); }

std::string FakeCrashEndpoint::dsn() const {
  return std::string("http://") + kPublicKey + "@127.0.0.1:" + std::to_string(port()) + "/" +
         kProjectId;
}

void FakeCrashEndpoint::receive(const httplib::Request& request, httplib::Response& response) {
  ReceivedEvent received = parse_envelope(request.body);
  received.path = request.path;
  received.auth = request.get_header_value("X-Sentry-Auth");
  received.content_type = request.get_header_value("Content-Type");
  received.user_agent = request.get_header_value("User-Agent");
  // Read before `received` is moved into the queue. When parsing failed the event is no object,
  // value() would throw on it, and the id stays empty.
  const std::string id =
      received.event.is_object() ? received.event.value("event_id", std::string()) : std::string();

  std::unique_lock lock(mutex_);
  if (holding_) {
    ++held_;
    changed_.notify_all();
    // The wait gives up the mutex, so release() and next_event() can run meanwhile. After
    // kHoldLimit the request goes on even if holding_ is still true.
    changed_.wait_for(lock, kHoldLimit, [this] { return !holding_; });
  }
  events_.push_back(std::move(received));
  ++received_;
  changed_.notify_all();
  // The event is queued before the answer goes out, so a client that has its response is already
  // in received_count().
  lock.unlock();
  response.set_content(dump_json(Json{{"id", id}}), "application/json");
}

std::optional<ReceivedEvent> FakeCrashEndpoint::next_event(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [this] { return !events_.empty(); })) return std::nullopt;
  ReceivedEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::size_t FakeCrashEndpoint::received_count() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void FakeCrashEndpoint::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void FakeCrashEndpoint::release() {
  std::lock_guard lock(mutex_);
  holding_ = false;
  changed_.notify_all();
}

bool FakeCrashEndpoint::wait_for_held_request(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return held_ > 0; });
}

}  // namespace corvel::test
