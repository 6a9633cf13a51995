#pragma once
// The published update manifest: one JSON object; a missing required key, a key given twice or a
// value of the wrong type makes the whole manifest unreadable. Unknown keys are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace corvel::updater {

struct UpdateManifest {
  std::string version;
  std::string url;         // the update package (a ZIP file)
  std::string sha256;      // hexadecimal, either letter case
  std::uint64_t size = 0;  // bytes; only the denominator of the download progress
  std::optional<std::string> minimum_os_version;
  std::optional<std::string> notes;
  std::optional<std::string> signature;  // Base64 Ed25519 signature over the whole package
};

// The error text is the reader's message.
Result<UpdateManifest> read_update_manifest(std::string_view text);

}  // namespace corvel::updater
