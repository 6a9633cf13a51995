#pragma once
// Images pasted into a chat message: checked before anything is stored, then saved under names of
// our own in chat-images/{conversation id}/ beside the history database.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace corvel::language_model {

inline constexpr std::size_t kMaxImageBytes = 20 * 1024 * 1024;

struct PastedImage {
  std::string bytes;
  std::string extension;  // "png", "jpg", "gif" or "webp", from the bytes themselves
};

// The lower-case UUID form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits 0-9 and a-f).
bool is_lower_case_uuid(std::string_view id);

// Strict standard Base64 (RFC 4648 alphabet, "=" padding where it is due, nothing else).
Result<std::string> decode_base64(std::string_view text);

// A data URL ("data:image/png;base64,…") or bare Base64 text, decoded and checked: at most
// kMaxImageBytes, a PNG, JPEG, GIF or WebP by its first bytes, and, when the text names a type,
// that same type. `number` (from 1) names the image in the error.
Result<PastedImage> read_pasted_image(std::string_view text, std::size_t number);

// Writes each image as "{random UUID}.{extension}" in `folder` (created with its parents) and
// returns the absolute paths in order. A file appears under its name only once it is whole; on a
// failure the files already written are removed again.
Result<std::vector<std::string>> save_images(const std::filesystem::path& folder,
                                             const std::vector<PastedImage>& images);

// Removes saved images again (a message that could not be stored); failures are ignored.
void remove_images(const std::vector<std::string>& paths);

}  // namespace corvel::language_model
