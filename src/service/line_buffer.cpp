#include "service/line_buffer.h"

namespace corvel::service {

void LineBuffer::append(std::string_view bytes) {
  // Handed-out bytes are dropped only when new ones come, so each byte is moved at most once
  // per piece instead of once per line.
  bytes_.erase(0, start_);
  start_ = 0;
  bytes_.append(bytes);
}

std::optional<std::string> LineBuffer::next_line() {
  const std::size_t end = bytes_.find('\n', start_);
  if (end == std::string::npos) return std::nullopt;
  std::string line = bytes_.substr(start_, end - start_);
  start_ = end + 1;
  return line;
}

std::optional<std::string> LineBuffer::take_rest() {
  if (start_ >= bytes_.size()) return std::nullopt;
  std::string rest = bytes_.substr(start_);
  bytes_.clear();
  start_ = 0;
  return rest;
}

}  // namespace corvel::service
