/*
 * Runs each HTTP request on a libcurl easy handle of its own and blocks the calling thread until
 * the transfer ends. Both entry points lead to perform, which passes one Transfer to the header,
 * body and progress callbacks. Header lines gather first; the head is completed at the first body
 * chunk, or after the transfer when there was none, and body bytes then go to the response or to
 * the caller's handler. A cancel flag is polled from the progress callback. The remaining
 * functions are stateless text helpers for status phrases, URL encoding and loopback addresses.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

namespace corvel::support {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_global_init is not thread-safe on every build; a function-local static runs it once.
bool global_init() {
  // The result is kept for the life of the process: after a failure, later calls return false
  // without trying again.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// Header names are ASCII; the C library's case functions would follow the process locale.
std::string to_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// The result points into the caller's text and must not outlive it; a text of blanks only gives an
// empty view.
std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "", "12a", "-1" and a value beyond 64 bits all give
  // nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
  CURL* handle = nullptr;
  const CancelFlag* cancel = nullptr;
  const StreamHandlers* handlers = nullptr;  // null: collect the body
  HttpResponse response;
  bool head_delivered = false;
  // libcurl reports a short count from the write callback as a plain write error; this flag lets
  // perform tell a handler's refusal from a real failure.
  bool stopped_by_caller = false;
};

bool cancel_requested(const Transfer& transfer) {
  return transfer.cancel != nullptr && transfer.cancel->load();
}

// Fills the status and content length of the head; with handlers, hands it to on_head once.
bool deliver_head(Transfer& transfer) {
  // A repeated call returns true even if on_head refused the first time, so perform checks
  // stopped_by_caller before it calls here again.
  if (transfer.head_delivered) return true;
  transfer.head_delivered = true;
  // Must be a long: curl_easy_getinfo is variadic and writes a long through this pointer.
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  // A missing or malformed length leaves content_length empty and the transfer goes on.
  if (const auto length = transfer.response.header("content-length")) {
    transfer.response.content_length = parse_length(*length);
  }
  if (transfer.handlers != nullptr && transfer.handlers->on_head &&
      !transfer.handlers->on_head(transfer.response)) {
    transfer.stopped_by_caller = true;
    return false;
  }
  return true;
}

// Called by libcurl with one complete header line at a time, line ending included; returning any
// count other than the line's size would abort the transfer.
size_t on_header_line(char* buffer, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(buffer, size * count);
  // Each response of a redirect chain (and any 1xx) starts with a status line: only the last
  // response's headers count.
  if (line.starts_with("HTTP/")) {
    // After a 302 with a Location header and then a 200, only the 200's headers remain.
    transfer.response.headers.clear();
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer.response.headers.emplace_back(to_lower(trim_blanks(line.substr(0, colon))),
                                           std::string(trim_blanks(line.substr(colon + 1))));
  }
  return line.size();
}

size_t on_body_data(char* buffer, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view chunk(buffer, size * count);
  if (!deliver_head(transfer)) return 0;  // a short count makes libcurl stop
  if (transfer.handlers == nullptr) {
    transfer.response.body.append(chunk);
    return chunk.size();
  }
  // The body of an error status is streamed here as well; a handler that wants only a successful
  // body has to refuse in on_head.
  if (transfer.handlers->on_data && !transfer.handlers->on_data(chunk)) {
    transfer.stopped_by_caller = true;
    return 0;
  }
  return chunk.size();
}

// A nonzero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK. On an idle
// connection libcurl calls this about once a second, so a cancel may take that long to be noticed.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancel_requested(*static_cast<Transfer*>(user)) ? 1 : 0;
}

HeaderList build_headers(const HttpRequest& request) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // curl_slist_append copies the text, so this string may go at the end of each round.
    const std::string line = name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // Without this, libcurl waits for a "100 Continue" before sending larger bodies.
  list = curl_slist_append(list, "Expect:");
  return HeaderList(list);
}

void set_method(CURL* handle, const HttpRequest& request) {
  if (request.method == "HEAD") {
    // Naming HEAD through CURLOPT_CUSTOMREQUEST would change only the word sent, and libcurl would
    // still wait for a body.
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    return;
  }
  if (request.method == "POST" || !request.body.empty()) {
    // The body is not copied, so the request must stay alive and unchanged until the transfer
    // ends. The explicit size lets it contain zero bytes, and an empty POST still sends a length
    // of 0.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  if (request.method != "GET" && request.method != "POST") {
    // Replaces just the method word: a PUT with a body is set up as a POST above and renamed here,
    // while a DELETE without one is a renamed GET.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// libcurl copies string options such as the URL, but keeps the header list, the error buffer and
// the transfer by pointer: they must outlive curl_easy_perform. Numbers are cast because
// curl_easy_setopt is variadic and reads exactly a long or a curl_off_t.
void set_options(CURL* handle, const HttpRequest& request, curl_slist* headers,
                 Transfer& transfer, char* error_buffer) {
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // signals are process-wide; we run on threads
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  // A redirect leads to https only; plain http stays possible from loopback http (local fakes).
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR,
                   is_loopback_http(request.url) ? "http,https" : "https");
  if (!request.user_agent.empty()) {
    curl_easy_setopt(handle, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  if (request.read_timeout.count() > 0) {
    // libcurl has no per-read limit; "less than one byte a second for this long" is the same.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.read_timeout.count()));
  }
  if (request.tcp_keepalive.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    // With 60, the first probe goes out after 60 idle seconds and further ones follow 60 seconds
    // apart.
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, static_cast<long>(request.tcp_keepalive.count()));
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, static_cast<long>(request.tcp_keepalive.count()));
  }
  // Has to come after the redirect rule above, since the later setting wins; a loopback http
  // address is then refused too.
  if (request.https_only) {
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (!request.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.http1_only) curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  set_method(handle, request);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // Progress is off by default in libcurl; without this line on_progress would not run and cancel
  // flags would be ignored.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
}

Result<HttpResponse> perform(const HttpRequest& request, const StreamHandlers* handlers,
                             const CancelFlag* cancel) {
  if (!global_init()) return fail("Failed to initialise libcurl");
  EasyHandle handle(curl_easy_init());
  if (!handle) return fail("Failed to create a libcurl handle");
  Transfer transfer;
  transfer.handle = handle.get();
  transfer.cancel = cancel;
  transfer.handlers = handlers;
  // A flag that is already set ends the request before any connection is made.
  if (cancel_requested(transfer)) return fail(std::string(kCancelledText));

  const HeaderList headers = build_headers(request);
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  set_options(handle.get(), request, headers.get(), transfer, error_buffer.data());
  const CURLcode code = curl_easy_perform(handle.get());

  // Comes before the general error branch, because a handler's stop also arrives as a code other
  // than CURLE_OK and would otherwise be reported as a write error.
  if (transfer.stopped_by_caller || code == CURLE_ABORTED_BY_CALLBACK) {
    return fail(std::string(kCancelledText));
  }
  if (code != CURLE_OK) {
    // The buffer starts zeroed, so an empty one means libcurl left no detail and the generic text
    // for the code is used. Chunks already given to on_data are not taken back.
    return fail(error_buffer[0] != '\0' ? std::string(error_buffer.data())
                                        : std::string(curl_easy_strerror(code)));
  }
  // A response without body bytes never reached the write callback.
  if (!deliver_head(transfer)) return fail(std::string(kCancelledText));
  // A member of a local is not moved implicitly; without std::move the whole body would be copied.
  return std::move(transfer.response);
}

// The phrases view string literals, so what reason_phrase returns stays valid for the whole run.
struct Reason {
  int status;
  std::string_view phrase;
};

// The IANA HTTP status code registry.
constexpr std::array kReasons{
    Reason{100, "Continue"},
    Reason{101, "Switching Protocols"},
    Reason{102, "Processing"},
    Reason{103, "Early Hints"},
    Reason{200, "OK"},
    Reason{201, "Created"},
    Reason{202, "Accepted"},
    Reason{203, "Non-Authoritative Information"},
    Reason{204, "No Content"},
    Reason{205, "Reset Content"},
    Reason{206, "Partial Content"},
    Reason{207, "Multi-Status"},
    Reason{208, "Already Reported"},
    Reason{226, "IM Used"},
    Reason{300, "Multiple Choices"},
    Reason{301, "Moved Permanently"},
    Reason{302, "Found"},
    Reason{303, "See Other"},
    Reason{304, "Not Modified"},
    Reason{305, "Use Proxy"},
    Reason{307, "Temporary Redirect"},
    Reason{308, "Permanent Redirect"},
    Reason{400, "Bad Request"},
    Reason{401, "Unauthorized"},
    Reason{402, "Payment Required"},
    Reason{403, "Forbidden"},
    Reason{404, "Not Found"},
    Reason{405, "Method Not Allowed"},
    Reason{406, "Not Acceptable"},
    Reason{407, "Proxy Authentication Required"},
    Reason{408, "Request Timeout"},
    Reason{409, "Conflict"},
    Reason{410, "Gone"},
    Reason{411, "Length Required"},
    Reason{412, "Precondition Failed"},
    Reason{413, "Content Too Large"},
    Reason{414, "URI Too Long"},
    Reason{415, "Unsupported Media Type"},
    Reason{416, "Range Not Satisfiable"},
    Reason{417, "Expectation Failed"},
    Reason{421, "Misdirected Request"},
    Reason{422, "Unprocessable Content"},
    Reason{423, "Locked"},
    Reason{424, "Failed Dependency"},
    Reason{425, "Too Early"},
    Reason{426, "Upgrade Required"},
    Reason{428, "Precondition Required"},
    Reason{429, "Too Many Requests"},
    Reason{431, "Request Header Fields Too Large"},
    Reason{451, "Unavailable For Legal Reasons"},
    Reason{500, "Internal Server Error"},
    Reason{501, "Not Implemented"},
    Reason{502, "Bad Gateway"},
    Reason{503, "Service Unavailable"},
    Reason{504, "Gateway Timeout"},
    Reason{505, "HTTP Version Not Supported"},
    Reason{506, "Variant Also Negotiates"},
    Reason{507, "Insufficient Storage"},
    Reason{508, "Loop Detected"},
    Reason{510, "Not Extended"},
    Reason{511, "Network Authentication Required"},
};

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

// Only the wanted name is lowered, as on_header_line stores names in lower case. Of repeated
// headers the first is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string wanted = to_lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

// The result is ignored here; perform asks again and reports the failure to the caller.
HttpClient::HttpClient() { global_init(); }
HttpClient::~HttpClient() = default;

// The null handlers make on_body_data collect the body in the response. The client holds no state,
// so connections are not reused between calls.
Result<HttpResponse> HttpClient::send(const HttpRequest& request, const CancelFlag* cancel) {
  return perform(request, nullptr, cancel);
}

// The handlers are borrowed for the call and run on the calling thread.
Result<HttpResponse> HttpClient::stream(const HttpRequest& request,
                                        const StreamHandlers& handlers,
                                        const CancelFlag* cancel) {
  return perform(request, &handlers, cancel);
}

std::string_view reason_phrase(int status) {
  const auto found = std::find_if(kReasons.begin(), kReasons.end(),
                                  [status](const Reason& reason) { return reason.status == status; });
  return found == kReasons.end() ? std::string_view() : found->phrase;
}

std::string status_with_reason(int status) {
  const std::string_view phrase = reason_phrase(status);
  std::string text = std::to_string(status);
  // An unlisted code stands alone, without a trailing space: 599 gives "599".
  if (!phrase.empty()) text.append(" ").append(phrase);
  return text;
}

std::string url_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (const char c : value) {
    // Where char is signed, a byte from 0x80 up is negative, and shifting it would index outside
    // kHex. As unsigned, 0xC3 gives "%C3". A slash becomes "%2F", so a path has to be encoded
    // segment by segment.
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(c)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}

bool is_loopback_http(std::string_view url) {
  for (std::string_view origin : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (url.starts_with(origin) &&
        (url.size() == origin.size() || url[origin.size()] == ':' || url[origin.size()] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace corvel::support
