// The server's event-stream lines ("data: {json}") on arbitrary bytes cut into arbitrary pieces:
// the same events whatever the cuts, and no crash on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/event_stream.h"

namespace {

std::vector<std::string> events_of(std::string_view body, std::size_t piece) {
  std::vector<std::string> seen;
  corvel::service::EventStreamReader reader([&](const corvel::service::SummarizeEvent& event) {
    seen.push_back(event.token + "|" + event.full_text.value_or("") + "|" +
                   (event.done ? "1" : "0"));
  });
  for (std::size_t at = 0; at < body.size(); at += piece) reader.feed(body.substr(at, piece));
  reader.finish();
  seen.push_back(reader.final_text());
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (events_of(body, piece) != events_of(body, body.size() + 1)) std::abort();
  return 0;
}
