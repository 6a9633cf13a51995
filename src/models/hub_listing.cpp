/*
 * Turns the hub's JSON answer into entries, then narrows them to what a download may fetch.
 * Parsing is all or nothing: the first entry that cannot be read ends it with that entry's reason,
 * and those read before it are dropped. Choosing is a separate pass over the parsed values, so
 * even an entry that would not be fetched must be well formed. Neither pass keeps state or looks
 * at the disk.
 */
#include "models/hub_listing.h"

#include <algorithm>
#include <filesystem>

#include "support/json.h"

namespace corvel::models {

namespace {

Result<std::string> required_text(const Json& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end()) return fail(std::string("missing field `") + key + "`");
  if (!found->is_string()) return fail(std::string("field `") + key + "` is not a string");
  return found->get<std::string>();
}

// The outer Result separates a malformed size from an acceptable one; the inner optional separates
// an absent or null size from a number, so a stated 0 stays a known 0.
Result<std::optional<std::uint64_t>> optional_size(const Json& entry) {
  const auto found = entry.find("size");
  if (found == entry.end() || found->is_null()) return std::optional<std::uint64_t>();
  if (!found->is_number_unsigned()) {
    return fail("field `size` is not an unsigned integer");
  }
  return std::optional<std::uint64_t>(found->get<std::uint64_t>());
}

Result<HfFileInfo> read_entry(const Json& entry) {
  if (!entry.is_object()) return fail("a listing entry is not an object");
  auto type = required_text(entry, "type");
  if (!type) return std::move(type).take_error();
  auto path = required_text(entry, "path");
  if (!path) return std::move(path).take_error();
  auto size = optional_size(entry);
  if (!size) return std::move(size).take_error();
  return HfFileInfo{std::move(*type), std::move(*path), *size};
}

// Only ASCII letters lower-case to the letters of "readme", so ASCII folding is enough.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lowered;
}

// Judged on the text alone, component by component: "a/../b" is refused although it would end
// inside the folder, while "a..b/c" passes because no component equals "..".
bool stays_inside_folder(std::string_view text) {
  const std::filesystem::path path{std::string(text)};
  if (!path.is_relative()) return false;
  return std::none_of(path.begin(), path.end(),
                      [](const std::filesystem::path& part) { return part == ".."; });
}

// The dot test sees only the first character of the whole path, but "readme" is sought anywhere in
// it, so "docs/Readme_images/a.png" is dropped too.
bool is_fetched(const HfFileInfo& entry) {
  return entry.type == "file" && !entry.path.starts_with('.') &&
         ascii_lower(entry.path).find("readme") == std::string::npos &&
         stays_inside_folder(entry.path);
}

}  // namespace

Result<std::vector<HfFileInfo>> parse_file_list(std::string_view body) {
  auto document = parse_json_strict(body);
  if (!document) return std::move(document).take_error();
  if (!document->is_array()) return fail("expected an array of file entries");
  std::vector<HfFileInfo> listing;
  for (const Json& item : *document) {
    auto entry = read_entry(item);
    if (!entry) return std::move(entry).take_error();
    listing.push_back(std::move(*entry));
  }
  return listing;
}

std::vector<HfFileInfo> files_to_fetch(const std::vector<HfFileInfo>& listing) {
  std::vector<HfFileInfo> kept;
  std::copy_if(listing.begin(), listing.end(), std::back_inserter(kept), is_fetched);
  return kept;
}

}  // namespace corvel::models
