// The bridge's strict JSON reader on arbitrary text: an answer or an error, never a crash or an
// exception; what it accepts writes out and reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = corvel::parse_json_strict(text);
  if (!parsed.ok()) return 0;
  const std::string written = corvel::dump_json(*parsed);
  const auto again = corvel::parse_json_strict(written);
  if (!again.ok() || *again != *parsed) std::abort();
  return 0;
}
