// The media server's Range header reader on arbitrary headers and file sizes: a part it serves
// always lies inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "shell/byte_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvel::shell::RangeRequest;
  std::uint64_t file_size = 1000;
  if (size >= 8) {
    std::memcpy(&file_size, data, 8);
    data += 8;
    size -= 8;
  }
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const RangeRequest request = corvel::shell::parse_range(header, file_size);
  if (request.kind == RangeRequest::Kind::Partial) {
    const auto& range = request.range;
    if (file_size == 0 || range.first > range.last || range.last >= file_size) std::abort();
    if (range.length() == 0 || range.length() > file_size) std::abort();
    (void)corvel::shell::content_range(range, file_size);
  }
  return 0;
}
