#include "shell/media_server.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <system_error>

#include <httplib.h>

#include "shell/byte_range.h"
#include "shell/local_files.h"
#include "shell/mime_types.h"

namespace corvel::shell {
namespace {

Result<std::string> random_token() {
  std::array<unsigned char, 16> bytes{};
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return fail("Failed to start the media server: no random bytes");
  }
  std::string token;
  for (unsigned char byte : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    token += pair;
  }
  return token;
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;  // compares every byte, so timing tells nothing of the token
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

struct OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  ~OpenFile() { if (fd >= 0) ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

// Connections served at once; more wait for a free one. Each is a thread, so slow connections
// hold up a normal request only when this many are slow at once.
constexpr std::size_t kMaxConnections = 64;
// Seconds a connection may stay silent while its request arrives.
constexpr time_t kReadTimeoutSeconds = 2;

void answer_status(httplib::Response& response, int status) {
  response.status = status;
  const char* text = status == 400   ? "Bad Request"
                     : status == 403 ? "Forbidden"
                     : status == 404 ? "Not Found"
                     : status == 405 ? "Method Not Allowed"
                                     : "Range Not Satisfiable";
  response.set_content(text, "text/plain");
}

bool has_body(const httplib::Request& request) {
  if (request.has_header("Transfer-Encoding")) return true;
  const std::string length = request.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

// A thread for each connection up to the cap, so one slow client cannot hold up the others.
class ConnectionQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->running < kMaxConnections; });
    ++state_->running;
    // The state outlives the queue: a thread may still be finishing when shutdown() returns.
    std::thread([state = state_, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> guard(state->mutex);
      --state->running;
      state->changed.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The file the open descriptor names, as the kernel sees it (links resolved).
std::filesystem::path real_path_of(int fd) {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  return error ? std::filesystem::path() : path;
}

// Streams `range` of the open file in pieces, so a long recording is never held in memory.
void stream_file(httplib::Response& response, std::shared_ptr<OpenFile> file, ByteRange range,
                 std::string_view mime_type) {
  response.set_content_provider(
      range.length(), std::string(mime_type),
      [file, range](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::array<char, 64 * 1024> buffer{};
        const std::size_t wanted = std::min(length, buffer.size());
        const ssize_t read = ::pread(file->fd, buffer.data(), wanted,
                                     static_cast<off_t>(range.first + offset));
        if (read <= 0) return false;
        return sink.write(buffer.data(), static_cast<std::size_t>(read));
      });
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  return encoded;
}

MediaServer::MediaServer(LocalFilePredicate allowed, std::string token)
    : allowed_(std::move(allowed)), token_(std::move(token)),
      server_(std::make_unique<httplib::Server>()) {}

Result<std::unique_ptr<MediaServer>> MediaServer::start(LocalFilePredicate allowed) {
  Result<std::string> token = random_token();
  if (!token) return std::move(token).take_error();
  std::unique_ptr<MediaServer> server(new MediaServer(std::move(allowed), std::move(*token)));
  // Everything is answered before routing, where httplib would read a body.
  server->server_->set_pre_routing_handler(
      [raw = server.get()](const httplib::Request& request, httplib::Response& response) {
        raw->serve(request, response);
        return httplib::Server::HandlerResponse::Handled;
      });
  // httplib answers a Range header it cannot parse with a bare 416 before any handler runs.
  server->server_->set_error_handler(httplib::Server::HandlerWithResponse(
      [raw = server.get()](const httplib::Request& request, httplib::Response& response) {
        if (response.status != 416 || response.has_header("Content-Range")) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        response = httplib::Response();
        raw->serve(request, response);
        return httplib::Server::HandlerResponse::Handled;
      }));
  // One request per connection: a refused request's body is never read as the next request.
  server->server_->set_keep_alive_max_count(1);
  server->server_->set_read_timeout(kReadTimeoutSeconds, 0);
  server->server_->set_payload_max_length(0);
  server->server_->new_task_queue = [] { return new ConnectionQueue(); };
  const int port = server->server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("Failed to start the media server: cannot bind 127.0.0.1");
  server->port_ = static_cast<std::uint16_t>(port);
  server->thread_ = std::thread([raw = server.get()] { raw->server_->listen_after_bind(); });
  // httplib's stop() does nothing until the loop runs; a server stopped sooner would never end.
  while (!server->server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server;
}

MediaServer::~MediaServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string MediaServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string MediaServer::address_for(const std::filesystem::path& file) const {
  return origin() + "/" + token_ + "/" + percent_encode(file.string());
}

void MediaServer::serve(const httplib::Request& request, httplib::Response& response) const {
  // httplib would cut the body again for the parsed ranges and does not clamp their ends; this
  // server answers ranges itself.
  const_cast<httplib::Request&>(request).ranges.clear();
  if (request.method != "GET" && request.method != "HEAD") return answer_status(response, 405);
  if (has_body(request)) return answer_status(response, 400);
  if (request.get_header_value("Host") != "127.0.0.1:" + std::to_string(port_)) {
    return answer_status(response, 403);
  }
  // The path arrives decoded: "/<token>/<absolute path>".
  const std::string_view path = request.path;
  const std::size_t slash = path.size() > 1 ? path.find('/', 1) : std::string_view::npos;
  if (path.empty() || path[0] != '/' || slash == std::string_view::npos ||
      !same_text(path.substr(1, slash - 1), token_)) {
    return answer_status(response, 404);
  }
  const LocalFile local = resolve_local_file(path.substr(slash + 1), allowed_);
  if (local.status == LocalFile::Status::NotAllowed) return answer_status(response, 403);
  if (local.status == LocalFile::Status::NotFound) return answer_status(response, 404);

  // Judged again by what was opened: a component swapped since the check, or a FIFO (opened
  // without blocking), is not served.
  auto file = std::make_shared<OpenFile>(
      ::open(local.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (file->fd < 0 || ::fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return answer_status(response, 404);
  }
  const std::filesystem::path opened = real_path_of(file->fd);
  if (opened.empty() || !allowed_ || !allowed_(opened)) return answer_status(response, 403);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::string_view mime_type = mime_type_for(local.path.filename().string());

  response.set_header("Accept-Ranges", "bytes");
  response.set_header("Cache-Control", "no-cache");
  const RangeRequest range = parse_range(request.get_header_value("Range"), size);
  switch (range.kind) {
    case RangeRequest::Kind::Unsatisfiable:
      response.set_header("Content-Range", "bytes */" + std::to_string(size));
      return answer_status(response, 416);
    case RangeRequest::Kind::Partial:
      response.status = 206;
      response.set_header("Content-Range", content_range(range.range, size));
      return stream_file(response, std::move(file), range.range, mime_type);
    case RangeRequest::Kind::Whole:
      response.status = 200;
      if (size == 0) return response.set_content("", std::string(mime_type));
      return stream_file(response, std::move(file), {0, size - 1}, mime_type);
  }
}

}  // namespace corvel::shell
