#include "support/loopback_server.h"

#include <chrono>

#include <gtest/gtest.h>

namespace corvel::test {

namespace {
constexpr auto kStartLimit = std::chrono::seconds(5);
}

LoopbackServer::LoopbackServer(const std::function<void(httplib::Server&)>& routes)
    : LoopbackServer(std::make_unique<httplib::Server>(), "http", routes) {}

LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> server, std::string scheme,
                               const std::function<void(httplib::Server&)>& routes)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
  if (!server_->is_valid()) {
    ADD_FAILURE() << "the loopback server could not be set up (certificate?)";
    return;
  }
  routes(*server_);
  // Binding here, before the thread starts, makes port_ known to handlers and callers alike.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "could not bind a loopback port";
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so wait for it (bounded).
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) ADD_FAILURE() << "loopback server did not start";
}

LoopbackServer::~LoopbackServer() {
  server_->stop();
  // Not joinable when the constructor returned early, before starting the thread.
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::base_url() const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace corvel::test
