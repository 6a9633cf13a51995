#pragma once
// The head of an HTTP/1.1 request as the media server reads it: the request line and the header
// fields, judged within fixed caps so that what a client sends can neither grow the server's
// memory nor be read two ways. Bodies are never read; the head is all there is.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::shell {

inline constexpr std::size_t kMaxRequestTarget = 8192;  // bytes of the request target (414 past it)
inline constexpr std::size_t kMaxHeaderBytes = 8192;    // bytes of the header fields (431 past it)
inline constexpr std::size_t kMaxHeaderCount = 100;     // header fields (431 past it)
inline constexpr std::size_t kMaxRequestLine = kMaxRequestTarget + 64;  // without its CRLF (414 past it)
// The most bytes of a head worth receiving: a longest request line and the header fields; a head
// still incomplete at this size can only break a cap.
inline constexpr std::size_t kMaxHeadBytes = kMaxRequestLine + 2 + kMaxHeaderBytes;

struct RequestHead {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent, values without spaces around

  // The value of the first field of this name (letter case ignored).
  std::optional<std::string_view> field(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

struct HeadRead {
  enum class State { Incomplete, Complete, Refused } state = State::Incomplete;
  int status = 0;     // Refused: 400, 414 or 431
  RequestHead head;   // Complete
};

// Judges the bytes received so far on a connection: more is needed, a head ends in them (bytes
// after its blank line are left alone), or they can never make an acceptable head.
HeadRead read_request_head(std::string_view received);

// The path of a request target: the part before any query, percent-decoded (a '%' not followed
// by two hex digits stays as it is).
std::string decoded_target_path(std::string_view target);

}  // namespace corvel::shell
