#pragma once
// Bytes that arrive in pieces, cut into lines at each line feed. The cut is made on bytes, so a
// character split across two pieces stays whole.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::service {

class LineBuffer {
 public:
  void append(std::string_view bytes);
  // The next complete line without its line feed; none until one has arrived.
  std::optional<std::string> next_line();
  // What is left after the last line feed, once the input has ended; none when nothing is.
  std::optional<std::string> take_rest();

 private:
  std::string bytes_;
  std::size_t start_ = 0;  // bytes before this were handed out already
};

}  // namespace corvel::service
