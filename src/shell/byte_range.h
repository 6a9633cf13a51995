#pragma once
// The Range header of a media request (RFC 9110, one "bytes" range). Anything this server does
// not serve as a part (no header, another unit, several ranges, bad syntax) is answered whole.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvel::shell {

struct ByteRange {
  std::uint64_t first = 0;  // offsets in bytes, both inclusive
  std::uint64_t last = 0;
  std::uint64_t length() const { return last - first + 1; }
};

struct RangeRequest {
  enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
  ByteRange range;  // Partial only; the end is clamped to the file
};

RangeRequest parse_range(std::string_view header, std::uint64_t file_size);

// "bytes 0-99/1000".
std::string content_range(const ByteRange& range, std::uint64_t file_size);

}  // namespace corvel::shell
