#pragma once
// The model hub's file listing of a repository, and which of its entries a download fetches.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace corvel::models {

// One entry of the listing (other keys are ignored).
struct HfFileInfo {
  std::string type;  // "file" for a file; folders and the like are not downloaded
  std::string path;  // inside the repository, as the hub gives it
  std::optional<std::uint64_t> size;
};

// A JSON array of entries; a missing "type" or "path" makes the whole listing unreadable. The
// error text is the reader's reason (an error object of the hub fails here too).
Result<std::vector<HfFileInfo>> parse_file_list(std::string_view body);

// Kept, in listing order: files whose path does not begin with ".", does not contain "readme" in
// any letter case, and is relative without a ".." component, so no entry can name a file outside
// the model folder.
std::vector<HfFileInfo> files_to_fetch(const std::vector<HfFileInfo>& listing);

}  // namespace corvel::models
