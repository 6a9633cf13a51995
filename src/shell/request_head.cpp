/*
 * Parses an HTTP request head from the bytes received so far, keeping nothing between calls, so
 * each call needs everything from the head's first byte. read_request_head cuts the input at line
 * feeds, gives the first line to read_request_line and the following ones to read_field, and stops
 * at the blank line. Those helpers return nullopt to carry on, or a refusal that becomes the
 * result. The target stays encoded in the head until decoded_target_path is applied to it.
 */
#include "shell/request_head.h"

namespace corvel::shell {
namespace {

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Visible characters, spaces and tabs, and bytes above ASCII; no other control characters.
bool is_field_value(std::string_view text) {
  // Unsigned, so bytes above ASCII compare as 128 to 255 and pass; as negative chars they would
  // fall below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 ? c != '\t' : c == 0x7F) return false;
  }
  return true;
}

bool is_visible(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

HeadRead refused(int status) { return {HeadRead::State::Refused, status, {}}; }

// "METHOD SP target SP HTTP/1.x", the line's CRLF already removed.
std::optional<HeadRead> read_request_line(std::string_view line, RequestHead& head) {
  const std::size_t first_space = line.find(' ');
  const std::size_t last_space = line.rfind(' ');
  // With a single space both positions coincide and a part is missing. Extra spaces land inside
  // the target, where the slash or visibility check refuses them.
  if (first_space == std::string_view::npos || first_space == last_space) return refused(400);
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
  const std::string_view version = line.substr(last_space + 1);
  if (target.size() > kMaxRequestTarget) return refused(414);
  if (!is_token(method) || target.empty() || target[0] != '/' || !is_visible(target)) return refused(400);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refused(400);
  // Copied into strings, so the head stays valid after the received buffer changes.
  head.method = method;
  head.target = target;
  return std::nullopt;
}

// "name: value"; no space before the colon (a field read two ways is refused) and no folded lines.
std::optional<HeadRead> read_field(std::string_view line, RequestHead& head) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return refused(400);
  const std::string_view value = trim_spaces(line.substr(colon + 1));
  if (!is_field_value(value)) return refused(400);
  head.fields.emplace_back(line.substr(0, colon), value);
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The view points into `fields` and lasts only while that entry is unchanged; count() tells
// whether the name was repeated.
std::optional<std::string_view> RequestHead::field(std::string_view name) const {
  for (const auto& [field_name, value] : fields) {
    if (same_name(field_name, name)) return value;
  }
  return std::nullopt;
}

std::size_t RequestHead::count(std::string_view name) const {
  std::size_t found = 0;
  for (const auto& entry : fields) found += same_name(entry.first, name) ? 1 : 0;
  return found;
}

HeadRead read_request_head(std::string_view received) {
  HeadRead result;
  const std::size_t line_end = received.find('\n');
  if (line_end == std::string_view::npos) {
    return received.size() > kMaxRequestLine ? refused(414) : result;
  }
  // A bare line feed is refused; testing for zero first keeps the index in range.
  if (line_end == 0 || received[line_end - 1] != '\r') return refused(400);
  if (line_end - 1 > kMaxRequestLine) return refused(414);
  if (auto refusal = read_request_line(received.substr(0, line_end - 1), result.head)) return *refusal;

  const std::size_t fields_start = line_end + 1;
  std::size_t position = fields_start;
  while (true) {
    const std::size_t end = received.find('\n', position);
    // Counts line ends and a still unfinished line too, so an endless field is refused before its
    // line feed arrives.
    const std::size_t field_bytes = (end == std::string_view::npos ? received.size() : end + 1) - fields_start;
    if (field_bytes > kMaxHeaderBytes) return refused(431);
    // A fresh result, so fields parsed so far are not handed out as a head.
    if (end == std::string_view::npos) return {HeadRead::State::Incomplete, 0, {}};
    if (end == position || received[end - 1] != '\r') return refused(400);
    const std::string_view line = received.substr(position, end - 1 - position);
    if (line.empty()) break;
    // Tested after the blank line, so exactly kMaxHeaderCount fields still complete and one more
    // gets 431.
    if (result.head.fields.size() == kMaxHeaderCount) return refused(431);
    if (auto refusal = read_field(line, result.head)) return *refusal;
    position = end + 1;
  }
  result.state = HeadRead::State::Complete;
  return result;
}

std::string decoded_target_path(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie within the path: a trailing "%4" is copied unchanged.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        // With the loop's own step this passes all three characters, and the decoded one is not
        // read again: "%2541" gives 2 * 16 + 5 = 37, a '%', then "41", not "A".
        i += 2;
        continue;
      }
    }
    decoded += path[i];
  }
  return decoded;
}

}  // namespace corvel::shell
