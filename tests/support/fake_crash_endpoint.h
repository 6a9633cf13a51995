#pragma once
// A crash-report service on loopback: receives envelopes, parses them and hands each event to the
// test, which waits for it with a bounded wait.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "support/json.h"
#include "support/loopback_server.h"

namespace corvel::test {

struct ReceivedEvent {
  std::string path;          // the request path, e.g. "/api/42/envelope/"
  std::string auth;          // the X-Sentry-Auth header
  std::string content_type;
  std::string user_agent;
  Json envelope_header;
  Json item_header;
  Json event;
  std::string error;         // why the envelope did not parse; empty when it did
};

class FakeCrashEndpoint {
 public:
  static constexpr const char* kPublicKey = "feedc0ffee";
  static constexpr const char* kProjectId = "42";

  FakeCrashEndpoint();
  ~FakeCrashEndpoint();

  // "http://feedc0ffee@127.0.0.1:<port>/42"
  std::string dsn() const;
  int port() const { return server_.port(); }

  // The next received event not yet taken; none when nothing arrives within `limit`.
  std::optional<ReceivedEvent> next_event(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Every envelope that arrived so far, taken or not.
  std::size_t received_count() const;

  // While held, each request waits in its handler until release() (or a 10 s bound).
  void hold();
  void release();
  // True once a request is waiting in a held handler.
  bool wait_for_held_request(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  void receive(const httplib::Request& request, httplib::Response& response);

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<ReceivedEvent> events_;
  std::size_t received_ = 0;
  bool holding_ = false;
  std::size_t held_ = 0;
  LoopbackServer server_;  // last: handlers may run as soon as it exists
};

// Splits and parses "header\nitem header\npayload\n" as the envelope format defines it.
ReceivedEvent parse_envelope(const std::string& body);

}  // namespace corvel::test
