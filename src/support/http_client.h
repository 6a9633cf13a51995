#pragma once
// HTTP over libcurl, for the model hub, release files, the local inference server, crash reports
// and updates. Bodies can be streamed; any transfer can be cancelled from another thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace corvel::support {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::string user_agent;
  std::chrono::milliseconds timeout{0};          // whole transfer; 0 = none
  std::chrono::milliseconds connect_timeout{0};  // 0 = libcurl's default
  std::chrono::seconds read_timeout{0};          // fails when no byte arrives for this long; 0 = none
  std::chrono::seconds tcp_keepalive{0};         // keep-alive probe interval; 0 = off
  bool http1_only = false;
  bool follow_redirects = true;
  bool https_only = false;  // refuses any other scheme, for the request and every redirect
  std::string ca_file;      // a PEM file of trust anchors in place of the system's; tests only
};

struct HttpResponse {
  int status = 0;
  Headers headers;                              // names in lower case
  std::string body;                             // empty for streamed requests
  std::optional<std::uint64_t> content_length;  // when the server sent one

  std::optional<std::string> header(std::string_view name) const;
};

// Set from any thread to end a running transfer; the request then fails with kCancelledText.
using CancelFlag = std::atomic<bool>;
inline constexpr std::string_view kCancelledText = "Request cancelled";

struct StreamHandlers {
  // The status and headers, before any body byte; return false to stop (the request then fails
  // with kCancelledText).
  std::function<bool(const HttpResponse& head)> on_head;
  // Each body chunk as it arrives; return false to stop.
  std::function<bool(std::string_view chunk)> on_data;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The whole response; a status outside 2xx is still a response, not an error. The error text is
  // libcurl's description of a request that could not be sent or received.
  Result<HttpResponse> send(const HttpRequest& request, const CancelFlag* cancel = nullptr);

  // Streams the body to the handlers; returns the head (body empty).
  Result<HttpResponse> stream(const HttpRequest& request, const StreamHandlers& handlers,
                              const CancelFlag* cancel = nullptr);
};

// The canonical reason phrase of a status code ("Not Found" for 404); empty when unknown.
std::string_view reason_phrase(int status);

// "404 Not Found": the code with its reason phrase, as "HTTP {}" error texts write it.
std::string status_with_reason(int status);

// Percent-encodes a query value or path segment (RFC 3986 unreserved characters stay).
std::string url_encode(std::string_view value);

// True for an http:// address on 127.0.0.1, localhost or [::1] (the local fakes).
bool is_loopback_http(std::string_view url);

}  // namespace corvel::support
