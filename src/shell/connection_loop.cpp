#include "shell/connection_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

namespace corvel::shell {

using Clock = std::chrono::steady_clock;

// Owned and touched by the loop's thread only.
struct ConnectionLoop::Connection {
  Connection(runtime::UniqueFd descriptor, Clock::time_point now, std::uint64_t round)
      : fd(std::move(descriptor)), accepted(now), last_progress(now), accept_round(round) {}
  // The moment this connection is given up unless it moves on.
  Clock::time_point give_up_at(const ConnectionLimits& limits) const {
    if (sending) return last_progress + limits.send_stall;
    return std::min(accepted + limits.head_deadline, last_progress + limits.head_silence);
  }
  // Still reading its head, and accepted in an earlier round, so it had its chance to speak.
  bool may_make_room(std::uint64_t round) const { return !sending && accept_round != round; }

  runtime::UniqueFd fd;
  Clock::time_point accepted;
  Clock::time_point last_progress;
  std::uint64_t accept_round;
  bool sending = false;
  bool finished = false;  // to be closed
  std::string received;   // the head so far, while reading
  Answer answer;          // while sending
  std::size_t sent = 0;   // bytes of the answer's head and text sent
};

namespace {

// Unsent bytes the socket holds beyond what the client has taken: a write then succeeds soon
// after the client reads, so a slow but steady reader shows progress long before the send limit.
constexpr int kUnsentLowWater = 64 * 1024;

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

ConnectionLoop::ConnectionLoop(ConnectionLimits limits) : limits_(limits) {}

Result<std::unique_ptr<ConnectionLoop>> ConnectionLoop::bind(ConnectionLimits limits) {
  std::unique_ptr<ConnectionLoop> loop(new ConnectionLoop(limits));
  loop->listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  loop->wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const int listener = loop->listener_.get();
  if (!loop->listener_.valid() || !loop->wake_.valid() ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("Failed to start the media server: cannot bind 127.0.0.1");
  }
  loop->port_ = ntohs(address.sin_port);
  return loop;
}

void ConnectionLoop::serve(Handlers handlers) {
  handlers_ = std::move(handlers);
  thread_ = std::thread([this] { run(); });
}

ConnectionLoop::~ConnectionLoop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

// Reads what arrived of a head; once it is complete or refused, the answer is ready to send.
ConnectionLoop::Step ConnectionLoop::read_head(Connection& connection, Clock::time_point now) {
  std::array<char, 4096> buffer{};
  const std::size_t room = kMaxHeadBytes - connection.received.size();
  const ssize_t read = ::recv(connection.fd.get(), buffer.data(), std::min(room, buffer.size()), 0);
  if (read < 0 && would_block()) return Step::Keep;
  if (read <= 0) return Step::Close;  // the client left before its head ended
  const std::string_view chunk(buffer.data(), static_cast<std::size_t>(read));
  connection.received += chunk;
  connection.last_progress = now;
  const bool full = connection.received.size() == kMaxHeadBytes;
  // A head can only end, or break a cap, with a line's end; a full buffer is judged anyway.
  if (!full && chunk.find('\n') == std::string_view::npos) return Step::Keep;
  HeadRead head = read_request_head(connection.received);
  if (head.state == HeadRead::State::Incomplete && full) head = {HeadRead::State::Refused, 431, {}};
  if (head.state == HeadRead::State::Incomplete) return Step::Keep;
  try {
    connection.answer = head.state == HeadRead::State::Complete ? handlers_.answer(head.head)
                                                                : handlers_.refused(head.status);
  } catch (...) {
    return Step::Close;  // nothing sensible to say; the client sees the connection end
  }
  connection.received = std::string();
  connection.sending = true;
  return Step::Keep;
}

// Sends what the socket takes of the answer: head, text, then the file region.
ConnectionLoop::Step ConnectionLoop::send_answer(Connection& connection, Clock::time_point now) {
  Answer& answer = connection.answer;
  const std::string_view parts[] = {answer.head, answer.text};
  std::size_t before = 0;
  for (std::string_view part : parts) {
    while (connection.sent < before + part.size()) {
      const std::size_t done = connection.sent - before;
      const ssize_t sent = ::send(connection.fd.get(), part.data() + done, part.size() - done, MSG_NOSIGNAL);
      if (sent < 0 && would_block()) return Step::Keep;
      if (sent <= 0) return Step::Close;
      connection.sent += static_cast<std::size_t>(sent);
      connection.last_progress = now;
    }
    before += part.size();
  }
  while (answer.length > 0) {
    off_t offset = static_cast<off_t>(answer.offset);
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(answer.length, 1 << 20));
    const ssize_t sent = ::sendfile(connection.fd.get(), answer.file.get(), &offset, piece);
    if (sent < 0 && would_block()) return Step::Keep;
    if (sent <= 0) return Step::Close;  // an error, or the file shrank under the answer
    answer.offset += static_cast<std::uint64_t>(sent);
    answer.length -= static_cast<std::uint64_t>(sent);
    connection.last_progress = now;
  }
  return Step::Close;  // all sent: one request per connection
}

// Room for one more: below the cap, or one of an earlier round still reading its head to push out.
bool ConnectionLoop::has_room(std::uint64_t round) const {
  return connections_.size() < limits_.max_connections ||
         std::any_of(connections_.begin(), connections_.end(),
                     [round](const auto& connection) { return connection->may_make_room(round); });
}

void ConnectionLoop::accept_connections(Clock::time_point now) {
  const std::uint64_t round = ++accept_round_;
  for (std::size_t accepted = 0; accepted < limits_.max_connections && has_room(round); ++accepted) {
    runtime::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      // Out of descriptors or memory: the backlog waits a moment rather than spin the loop.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        accept_paused_until_ = now + std::chrono::milliseconds(100);
      }
      return;
    }
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLowWater, sizeof kUnsentLowWater);
    connections_.push_back(std::make_unique<Connection>(std::move(fd), now, round));
    if (connections_.size() > limits_.max_connections) make_room(round, now);
  }
}

// Past the cap, the oldest that may make room goes: a crowd of slow clients cannot keep a quick
// one out. Each is read once more first, so that a head which arrived since the last poll is
// answered, not lost; when every one of them turns out complete, the cap is passed by the one
// just accepted until they are answered.
void ConnectionLoop::make_room(std::uint64_t round, Clock::time_point now) {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    Connection& connection = **it;
    if (!connection.may_make_room(round)) continue;
    if (read_head(connection, now) == Step::Keep && connection.sending) continue;
    connections_.erase(it);
    return;
  }
}

// Fills `polled` (the wake descriptor, the listener, then each connection in order) and returns
// the poll timeout: until the first connection is to be given up.
int ConnectionLoop::prepare_poll(std::vector<pollfd>& polled, Clock::time_point now) const {
  polled.clear();
  polled.push_back({wake_.get(), POLLIN, 0});
  const bool paused = now < accept_paused_until_;
  polled.push_back({!paused && has_room(accept_round_ + 1) ? listener_.get() : -1, POLLIN, 0});
  // Without room the loop waits for a connection to end; a pause ends by the clock.
  Clock::time_point next = paused ? accept_paused_until_ : Clock::time_point::max();
  for (const auto& connection : connections_) {
    polled.push_back({connection->fd.get(), static_cast<short>(connection->sending ? POLLOUT : POLLIN), 0});
    next = std::min(next, connection->give_up_at(limits_));
  }
  if (next == Clock::time_point::max()) return -1;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
}

void ConnectionLoop::run() {
  std::vector<pollfd> polled;
  while (true) {
    const int timeout = prepare_poll(polled, Clock::now());
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) break;
    if (polled[0].revents != 0) break;  // stopping

    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      Connection& connection = *connections_[i];
      if (polled[i + 2].revents == 0) continue;
      Step step = connection.sending ? Step::Keep : read_head(connection, now);
      // A fresh answer is tried at once; most fit in the socket's buffer.
      if (step == Step::Keep && connection.sending) step = send_answer(connection, now);
      if (step == Step::Close) connection.finished = true;
    }
    for (auto& connection : connections_) {
      // Too slow: closed without an answer.
      if (now >= connection->give_up_at(limits_)) connection->finished = true;
    }
    std::erase_if(connections_, [](const auto& connection) { return connection->finished; });
    if (polled[1].revents != 0) accept_connections(now);
  }
  connections_.clear();
}

}  // namespace corvel::shell
