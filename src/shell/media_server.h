#pragma once
// The pages' road to local audio: the web view's media player loads only http(s) and blob
// addresses, so audio goes through this server on 127.0.0.1 with an ephemeral port. Every
// address carries a random token of this run, the Host header must name exactly this server
// (no other name can reach it through a rebinding), and each file must pass the application's
// predicate after canonical resolution. Answers Range requests with 206 and Content-Range.
// GET and HEAD only; a request's head is read under caps and a deadline, and no body is read.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/connection_loop.h"
#include "shell/shell.h"

namespace corvel::shell {

struct RequestHead;

class MediaServer {
 public:
  // Binds 127.0.0.1 on a port the system chooses and serves on a thread of its own.
  static Result<std::unique_ptr<MediaServer>> start(LocalFilePredicate allowed,
                                                    const ConnectionLimits& limits = {});
  ~MediaServer();  // stops serving and joins the thread
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string origin() const;  // "http://127.0.0.1:<port>"
  // The address of a local file: origin, token and the percent-encoded path as one segment.
  std::string address_for(const std::filesystem::path& file) const;

 private:
  MediaServer(LocalFilePredicate allowed, std::string token);
  Answer serve(const RequestHead& request) const;

  LocalFilePredicate allowed_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ConnectionLoop> loop_;
};

// Percent-encodes everything but the unreserved characters (RFC 3986), so a path is one segment.
std::string percent_encode(std::string_view text);

}  // namespace corvel::shell
