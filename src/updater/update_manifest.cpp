/*
 * Turns the manifest's text into an UpdateManifest, or into a message about the first thing wrong
 * with it. The text is parsed strictly, then small helpers look up each field, check its type and
 * convert it. The first failure returns at once, so a caller gets a complete manifest or none.
 */
#include "updater/update_manifest.h"

#include <fmt/format.h>

#include "support/json.h"

namespace corvel::updater {

namespace {

Result<std::string> required_string(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return fail(fmt::format("missing field `{}`", key));
  if (!found->is_string())
    return fail(fmt::format("invalid type for `{}`, expected a string", key));
  return found->get<std::string>();
}

// The Result tells whether the field was readable, the optional inside it whether a value was
// given: a missing key and an explicit null both succeed with an empty optional.
Result<std::optional<std::string>> optional_string(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string())
    return fail(fmt::format("invalid type for `{}`, expected a string", key));
  return std::optional<std::string>(found->get<std::string>());
}

Result<std::uint64_t> required_size(const Json& object) {
  auto found = object.find("size");
  if (found == object.end()) return fail("missing field `size`");
  // Checked before converting, so -1 or 1.5 is refused rather than forced into the unsigned type.
  if (!found->is_number_unsigned()) {
    return fail("invalid type for `size`, expected an unsigned integer");
  }
  return found->get<std::uint64_t>();
}

}  // namespace

Result<UpdateManifest> read_update_manifest(std::string_view text) {
  auto document = parse_json_strict(text);
  if (!document) return std::move(document).take_error();
  if (!document->is_object()) return fail("invalid type: expected a manifest object");
  auto version = required_string(*document, "version");
  if (!version) return std::move(version).take_error();
  auto url = required_string(*document, "url");
  if (!url) return std::move(url).take_error();
  auto sha256 = required_string(*document, "sha256");
  if (!sha256) return std::move(sha256).take_error();
  auto size = required_size(*document);
  if (!size) return std::move(size).take_error();
  auto minimum_os_version = optional_string(*document, "minimumOsVersion");
  if (!minimum_os_version) return std::move(minimum_os_version).take_error();
  auto notes = optional_string(*document, "notes");
  if (!notes) return std::move(notes).take_error();
  auto signature = optional_string(*document, "signature");
  if (!signature) return std::move(signature).take_error();
  // Filled by position: the values must follow the order of the struct's members, and two swapped
  // strings would still compile.
  return UpdateManifest{*version, *url, *sha256, *size, *minimum_os_version, *notes, *signature};
}

}  // namespace corvel::updater
