#pragma once
// The media server's connections on one thread: a poll() loop that accepts, reads every request
// head under an overall deadline, and sends each answer without blocking, so a slow client costs
// a descriptor and a small buffer but never a thread. One request per connection; every answer
// ends with the connection closed.
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/request_head.h"
#include "shell/shell.h"

namespace corvel::shell {

// What the loop sends for a request: the head, then a short text or a region of an open file.
struct Answer {
  std::string head;  // status line and header fields, the blank line included
  std::string text;
  int file = -1;     // owned by the answer; closed when it is sent or dropped
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  Answer() = default;
  Answer(Answer&& other) noexcept;
  Answer& operator=(Answer&& other) noexcept;
  ~Answer();
};

struct ConnectionLimits {
  std::chrono::milliseconds head_deadline{10'000};  // from accepting to the head's last byte
  std::chrono::milliseconds head_silence{2'000};    // between bytes of a head
  std::chrono::milliseconds send_stall{5'000};      // without a byte of the answer leaving
  // Open at once. A new one pushes out the oldest still reading its head; when every one is
  // answering, new ones wait in the backlog.
  std::size_t max_connections = 128;
};

class ConnectionLoop {
 public:
  // Answers a complete head (any status); `refused` answers a head that cannot be read.
  struct Handlers {
    std::function<Answer(const RequestHead&)> answer;
    std::function<Answer(int status)> refused;
  };

  // Binds 127.0.0.1 on a port the system chooses; connections wait in the backlog until `serve`.
  static Result<std::unique_ptr<ConnectionLoop>> bind(ConnectionLimits limits = {});
  // Runs the loop on a thread of its own; called once.
  void serve(Handlers handlers);
  ~ConnectionLoop();  // wakes the loop, joins it and closes every connection
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  struct Connection;
  using Clock = std::chrono::steady_clock;
  enum class Step { Keep, Close };

  explicit ConnectionLoop(ConnectionLimits limits);
  void run();
  int prepare_poll(std::vector<pollfd>& polled, Clock::time_point now) const;
  bool has_room() const;
  void accept_connections(Clock::time_point now);
  Step read_head(Connection& connection, Clock::time_point now);
  static Step send_answer(Connection& connection, Clock::time_point now);

  Handlers handlers_;
  ConnectionLimits limits_;
  int listener_ = -1;
  int wake_ = -1;  // an eventfd written once to stop
  std::uint16_t port_ = 0;
  // The loop thread's alone.
  std::vector<std::unique_ptr<Connection>> connections_;
  Clock::time_point accept_paused_until_{};
  std::thread thread_;
};

}  // namespace corvel::shell
