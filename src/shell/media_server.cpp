/*
 * Serves local files over HTTP to requests that carry this run's token. Start-up draws the token,
 * binds the connection loop, notes its port and only then lets the loop call back into the request
 * handler. The handler checks method, body, Host, token and path in that order, opens the file,
 * asks the predicate again about what was opened, and returns a head with a descriptor, offset and
 * length. Addresses handed out are built from the same port and token that requests are compared
 * with.
 */
#include "shell/media_server.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/byte_range.h"
#include "shell/connection_loop.h"
#include "shell/local_files.h"
#include "shell/mime_types.h"
#include "shell/request_head.h"

namespace corvel::shell {
namespace {

Result<std::string> random_token() {
  std::array<unsigned char, 16> bytes{};
  // A short read counts as a failure too, so a token never contains bytes left at zero by the
  // initialiser.
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return fail("Failed to start the media server: no random bytes");
  }
  std::string token;
  for (unsigned char byte : bytes) {
    // Two hex digits and the terminator; the zero padding keeps byte 10 as "0a", so 16 bytes give
    // 32 characters.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    token += pair;
  }
  return token;
}

bool same_text(std::string_view a, std::string_view b) {
  // The early return reveals only the length, which is the same for every token drawn here.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;  // compares every byte, so timing tells nothing of the token
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

using Fields = std::vector<std::pair<std::string_view, std::string>>;

// Every answer closes its connection: a refused request's body is never read as the next request.
std::string answer_head(int status, Fields fields, std::uint64_t content_length) {
  fields.emplace_back("Connection", "close");
  fields.emplace_back("Content-Length", std::to_string(content_length));
  // Sorting by name makes the head's field order independent of the order in which callers added
  // fields.
  std::sort(fields.begin(), fields.end());
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : fields) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  return head + "\r\n";
}

// A status with its phrase as a plain-text body (no body for HEAD).
Answer status_answer(int status, bool head_only, Fields fields = {}) {
  const std::string text = reason_phrase(status);
  fields.emplace_back("Content-Type", "text/plain");
  Answer answer;
  // The length is that of the text even for HEAD, which announces what GET would send: 9 for "Not
  // Found".
  answer.head = answer_head(status, std::move(fields), text.size());
  if (!head_only) answer.text = text;
  return answer;
}

// Tells from the head alone whether a body is announced. A single "Content-Length: 0" passes as
// none; "5", "00" or a repeated field counts as a body, and so does any Transfer-Encoding.
bool has_body(const RequestHead& request) {
  if (request.field("Transfer-Encoding")) return true;
  const std::optional<std::string_view> length = request.field("Content-Length");
  return length && (*length != "0" || request.count("Content-Length") > 1);
}

// The file the open descriptor names, as the kernel sees it (links resolved).
std::filesystem::path real_path_of(int fd) {
  // A failed read gives an empty path, which the caller must treat as a refusal.
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  return error ? std::filesystem::path() : path;
}

}  // namespace

// Works on bytes, not characters: "/" becomes "%2F" and a two-byte "é" becomes "%C3%A9". The loop
// variable is unsigned so that bytes from 0x80 up give table indexes of 0 to 15 after the shift.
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
    : allowed_(std::move(allowed)), token_(std::move(token)) {}

Result<std::unique_ptr<MediaServer>> MediaServer::start(LocalFilePredicate allowed,
                                                      const ConnectionLimits& limits) {
  Result<std::string> token = random_token();
  if (!token) return std::move(token).take_error();
  std::unique_ptr<MediaServer> server(new MediaServer(std::move(allowed), std::move(*token)));
  Result<std::unique_ptr<ConnectionLoop>> loop = ConnectionLoop::bind(limits);
  if (!loop) return std::move(loop).take_error();
  server->loop_ = std::move(*loop);
  server->port_ = server->loop_->port();  // before the loop runs: answers compare the Host with it
  // The handler keeps a raw pointer to the server. The object lives on the heap, so moving the
  // unique_ptr out to the caller does not change that address.
  server->loop_->serve({[raw = server.get()](const RequestHead& request) { return raw->serve(request); },
                        [](int status) { return status_answer(status, false); }});
  return server;
}

// Members go in reverse order of declaration, so loop_ ends first, while the predicate and token
// its handler reads still exist. Keep loop_ the last member.
MediaServer::~MediaServer() = default;

std::string MediaServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string MediaServer::address_for(const std::filesystem::path& file) const {
  return origin() + "/" + token_ + "/" + percent_encode(file.string());
}

Answer MediaServer::serve(const RequestHead& request) const {
  const bool head_only = request.method == "HEAD";
  if (request.method != "GET" && !head_only) {
    return status_answer(405, false, {{"Allow", "GET, HEAD"}});
  }
  if (has_body(request) || request.count("Host") > 1) return status_answer(400, head_only);
  // The port is part of the comparison, and a request without a Host is refused as well, since the
  // empty default cannot match.
  if (request.field("Host").value_or("") != "127.0.0.1:" + std::to_string(port_)) {
    return status_answer(403, head_only);
  }
  // "/<token>/<absolute path>" once decoded.
  const std::string decoded = decoded_target_path(request.target);
  // A view into decoded, as are the pieces cut from it below, so decoded has to stay alive and
  // unchanged until the path is resolved.
  const std::string_view path = decoded;
  // The search starts past the leading slash. In "/<token>//home/a.wav" it finds the slash after
  // the token, and what follows it, "/home/a.wav", is still absolute as resolve_local_file
  // demands.
  const std::size_t slash = path.size() > 1 ? path.find('/', 1) : std::string_view::npos;
  if (slash == std::string_view::npos || !same_text(path.substr(1, slash - 1), token_)) {
    return status_answer(404, head_only);
  }
  const LocalFile local = resolve_local_file(path.substr(slash + 1), allowed_);
  if (local.status == LocalFile::Status::NotAllowed) return status_answer(403, head_only);
  if (local.status == LocalFile::Status::NotFound) return status_answer(404, head_only);

  // Judged again by what was opened: a component swapped since the check, or a FIFO (opened
  // without blocking), is not served.
  Answer answer;
  answer.file.reset(::open(local.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  // Type and size are read from the descriptor, so they describe the file that will be streamed
  // even if the path names another one by now.
  if (!answer.file.valid() || ::fstat(answer.file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return status_answer(404, head_only);
  }
  const std::filesystem::path opened = real_path_of(answer.file.get());
  // The predicate sees the path of the open descriptor, which can differ from local.path if a
  // folder or link changed between the two steps.
  if (opened.empty() || !allowed_ || !allowed_(opened)) return status_answer(403, head_only);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  Fields fields{{"Accept-Ranges", "bytes"}, {"Cache-Control", "no-cache"}};

  const RangeRequest range = parse_range(request.field("Range").value_or(""), size);
  if (range.kind == RangeRequest::Kind::Unsatisfiable) {
    fields.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return status_answer(416, head_only, std::move(fields));
  }
  const bool partial = range.kind == RangeRequest::Kind::Partial;
  // The last position is inclusive: 1000 bytes give 0 to 999. An empty file has no last byte and
  // size - 1 would wrap around, so it gets 0 to 0 here and its length is set to zero separately.
  const ByteRange sent = partial ? range.range : ByteRange{0, size == 0 ? 0 : size - 1};
  const std::uint64_t length = size == 0 ? 0 : sent.length();
  if (partial) fields.emplace_back("Content-Range", content_range(sent, size));
  fields.emplace_back("Content-Type", std::string(mime_type_for(local.path.filename().string())));
  answer.head = answer_head(partial ? 206 : 200, std::move(fields), length);
  // The body is streamed from the open file, so a long recording is never held in memory.
  answer.offset = sent.first;
  // For HEAD the head above still announces the full length, while nothing is streamed.
  answer.length = head_only ? 0 : length;
  return answer;
}

}  // namespace corvel::shell
