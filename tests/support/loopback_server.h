#pragma once
// A real HTTP server for tests: cpp-httplib on 127.0.0.1 and an ephemeral port, serving on a
// background thread from construction to destruction. Fakes of outside services build on it.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace corvel::test {

class LoopbackServer {
 public:
  // `routes` registers the handlers before the first request can arrive. Handlers run on the
  // server's worker threads and must not block beyond the fake's own bounded waits.
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes);
  // The same over `server` (an httplib::SSLServer for HTTPS), whose addresses use `scheme`.
  LoopbackServer(std::unique_ptr<httplib::Server> server, std::string scheme,
                 const std::function<void(httplib::Server&)>& routes);
  // Stops accepting, waits for running handlers and joins the serving thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or the given scheme), without a trailing slash.
  std::string base_url() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace corvel::test
