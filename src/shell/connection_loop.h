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

#include "runtime/unique_fd.h"
#include "shell/request_head.h"
#include "shell/shell.h"

namespace corvel::shell {

// What the loop sends for a request: the head, then a short text or a region of an open file.
struct Answer {
  std::string head;  // status line and header fields, the blank line included
  std::string text;
  runtime::UniqueFd file;  // closed when the answer is sent or dropped
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct ConnectionLimits {
  std::chrono::milliseconds head_deadline{10'000};  // from accepting to the head's last byte
  std::chrono::milliseconds head_silence{2'000};    // between bytes of a head
  // Without the client taking a byte of the answer: the socket holds only a little unsent data
  // (TCP_NOTSENT_LOWAT), so a write succeeds soon after the client reads.
  std::chrono::milliseconds send_stall{5'000};
  // Open at once. A connection accepted past this pushes out the oldest one of earlier rounds
  // still reading its head (what it has sent is read first); when there is none, new ones wait
  // in the backlog.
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
  bool has_room(std::uint64_t round) const;
  void accept_connections(Clock::time_point now);
  void make_room(std::uint64_t round, Clock::time_point now);
  Step read_head(Connection& connection, Clock::time_point now);
  static Step send_answer(Connection& connection, Clock::time_point now);

  Handlers handlers_;
  ConnectionLimits limits_;
  runtime::UniqueFd listener_;
  runtime::UniqueFd wake_;  // an eventfd written once to stop
  std::uint16_t port_ = 0;
  // The loop thread's alone.
  std::vector<std::unique_ptr<Connection>> connections_;
  std::uint64_t accept_round_ = 0;
  Clock::time_point accept_paused_until_{};
  std::thread thread_;
};

}  // namespace corvel::shell
