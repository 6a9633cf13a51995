// The media server's request head reader on arbitrary bytes: whatever it accepts keeps within
// the caps, a refusal names a status the server answers with, and a head still incomplete never
// needs more bytes than the server buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvel::shell;
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const HeadRead read = read_request_head(received);
  switch (read.state) {
    case HeadRead::State::Incomplete:
      if (size > kMaxHeadBytes) std::abort();
      break;
    case HeadRead::State::Refused:
      if (read.status != 400 && read.status != 414 && read.status != 431) std::abort();
      break;
    case HeadRead::State::Complete: {
      const RequestHead& head = read.head;
      if (head.method.empty() || head.target.empty() || head.target[0] != '/') std::abort();
      if (head.target.size() > kMaxRequestTarget || head.fields.size() > kMaxHeaderCount) std::abort();
      for (const auto& [name, value] : head.fields) {
        if (name.empty() || name.find_first_of(" \t\r\n:") != std::string_view::npos) std::abort();
        if (value.find_first_of("\r\n") != std::string_view::npos) std::abort();
      }
      (void)decoded_target_path(head.target);
      break;
    }
  }
  return 0;
}
