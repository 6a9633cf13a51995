// Peak memory of the media server while clients push 300 MB request bodies at it (declared in
// the head and really sent) and a normal request streams a 300 MB recording beside them. The
// server refuses every body unread and streams from the file, so the high-water mark of the
// process should stay at the idle figure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/local_files.h"
#include "shell/media_server.h"

namespace {

namespace fs = std::filesystem;
using corvel::shell::MediaServer;

constexpr std::uint64_t kBodyBytes = 300'000'000;

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
double status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

// Starts the high-water mark again from the present resident size.
void reset_high_water() { std::ofstream("/proc/self/clear_refs") << "5"; }

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Sends the head and then body bytes from one small buffer over fresh connections, each cut
// short when the server refuses and closes, until the whole declared body went out.
std::uint64_t push_body(std::uint16_t port, const std::string& head, std::uint64_t& connections) {
  static const std::array<char, 64 * 1024> piece = [] {
    std::array<char, 64 * 1024> bytes{};
    bytes.fill('x');
    return bytes;
  }();
  std::uint64_t sent = 0;
  while (sent < kBodyBytes && connections < 100'000) {
    const int fd = connect_to(port);
    if (fd < 0) break;
    ++connections;
    if (send_all(fd, head.data(), head.size())) {
      while (sent < kBodyBytes) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), kBodyBytes - sent));
        const ssize_t written = ::send(fd, piece.data(), size, MSG_NOSIGNAL);
        if (written <= 0) break;
        sent += static_cast<std::uint64_t>(written);
      }
    }
    ::close(fd);
  }
  return sent;
}

// Reads a whole answer and returns its size in bytes, head included.
std::uint64_t fetch(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0 || !send_all(fd, request.data(), request.size())) throw std::runtime_error("no connection");
  std::array<char, 64 * 1024> buffer{};
  std::uint64_t total = 0;
  for (ssize_t read; (read = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += static_cast<std::uint64_t>(read);
  ::close(fd);
  return total;
}

void BM_PeakMemoryUnderLargeBodies(benchmark::State& state) {
  char folder_name[] = "/tmp/corvel-media-bench-XXXXXX";
  if (::mkdtemp(folder_name) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path folder(folder_name);
  const fs::path recording = folder / "long.wav";
  {
    // Sparse: the recording costs no disk, and its pages come from the page cache, not the server.
    const int fd = ::open(recording.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kBodyBytes)) != 0) state.SkipWithError("no recording");
    if (fd >= 0) ::close(fd);
  }
  auto started = MediaServer::start(
      [folder](const fs::path& path) { return corvel::shell::path_is_within(path, folder); });
  if (!started.ok()) {
    state.SkipWithError("the media server did not start");
    return;
  }
  MediaServer& server = **started;
  const std::uint16_t port = server.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string path = server.address_for(recording).substr(server.origin().size());
  const std::string length = "Content-Length: " + std::to_string(kBodyBytes) + "\r\n";
  const std::vector<std::string> heads{
      "POST " + path + " HTTP/1.1\r\nHost: attacker.example\r\n" + length + "\r\n",
      "POST " + path + " HTTP/1.1\r\n" + host + length + "\r\n",
      "GET " + path + " HTTP/1.1\r\n" + host + length + "\r\n",
      "GET " + path + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
  };
  const std::string normal = "GET " + path + " HTTP/1.1\r\n" + host + "\r\n";

  double idle_kib = 0, peak_kib = 0;
  std::uint64_t body_bytes = 0, connections = 0, served = 0;
  for (auto _ : state) {
    fetch(port, "GET " + path + " HTTP/1.1\r\n" + host + "Range: bytes=0-65535\r\n\r\n");
    idle_kib = status_kib("VmRSS");
    reset_high_water();
    std::vector<std::uint64_t> sent(heads.size()), opened(heads.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < heads.size(); ++i) {
      clients.emplace_back([&, i] { sent[i] = push_body(port, heads[i], opened[i]); });
    }
    served = fetch(port, normal);
    for (auto& client : clients) client.join();
    peak_kib = status_kib("VmHWM");
    for (std::size_t i = 0; i < heads.size(); ++i) {
      body_bytes += sent[i];
      connections += opened[i];
    }
  }
  state.counters["idle_rss_MiB"] = idle_kib / 1024;
  state.counters["peak_hwm_MiB"] = peak_kib / 1024;
  state.counters["growth_MiB"] = (peak_kib - idle_kib) / 1024;
  state.counters["refused_body_MB_sent"] = static_cast<double>(body_bytes) / 1e6;
  state.counters["refused_connections"] = static_cast<double>(connections);
  state.counters["served_MB"] = static_cast<double>(served) / 1e6;
  started->reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
BENCHMARK(BM_PeakMemoryUnderLargeBodies)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
