/*
 * Checks images pasted as text and writes the accepted ones to disk. read_pasted_image splits off
 * an optional data URL header, decodes the Base64 strictly and recognises the type from the
 * leading bytes, so the file extension follows the content and a label that disagrees is refused.
 * save_images then writes each image under a random name by way of a .part file, and removes the
 * ones already written if a later one fails. No state is kept between calls.
 */
#include "language_model/chat_images.h"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "runtime/unique_fd.h"
#include "support/private_files.h"

namespace corvel::language_model {

namespace {

struct ImageKind {
  std::string_view mime;
  std::string_view extension;
  std::string_view name;
};
// kind_of picks entries by index, so their order must not change without it. The MIME types must
// be lower case, because a declared type is lowered before it is compared.
constexpr std::array<ImageKind, 4> kKinds = {ImageKind{"image/png", "png", "PNG"},
                                             ImageKind{"image/jpeg", "jpg", "JPEG"},
                                             ImageKind{"image/gif", "gif", "GIF"},
                                             ImageKind{"image/webp", "webp", "WebP"}};

// substr stops at the end of the text, so input shorter than the prefix simply compares unequal.
bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

std::optional<ImageKind> kind_of(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return kKinds[0];
  if (starts_with(bytes, "\xff\xd8\xff"sv)) return kKinds[1];
  if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return kKinds[2];
  // RIFF is a container that WAV files use too, so bytes 8 to 11 have to name WEBP. The size test
  // comes first because substr throws when its start lies past the end.
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) {
    return kKinds[3];
  }
  return std::nullopt;
}

// Changes A to Z only, whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Returns -1 for any character outside the alphabet, "=" included, which is how padding in the
// wrong place is caught: "AB=C" fails at offset 2.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string random_uuid() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // 36 characters and the terminating zero.
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

// Writes to a .part file in the same folder and renames it at the end, so the final name never
// shows a half-written image. Both failure paths remove the .part file.
Result<void> write_whole(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::path part = file;
  part += ".part";
  {
    // The user's own, whatever the umask: made 0600 before a byte is in it.
    runtime::UniqueFd output(support::open_private_file(part, O_WRONLY | O_CREAT | O_TRUNC));
    std::size_t written = 0;
    while (output.valid() && written < bytes.size()) {
      // write may take only part of the bytes, so each round goes on from what has been written so
      // far.
      const ssize_t put = ::write(output.get(), bytes.data() + written, bytes.size() - written);
      // Interrupted by a signal before anything was written: try again.
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      written += static_cast<std::size_t>(put);
    }
    if (!output.valid() || written < bytes.size()) {
      std::error_code ignored;
      std::filesystem::remove(part, ignored);
      return fail("Failed to save image: cannot write " + part.string());
    }
  }
  std::error_code renamed;
  std::filesystem::rename(part, file, renamed);
  if (renamed) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return fail("Failed to save image: " + renamed.message());
  }
  return success();
}

}  // namespace

// Hex digits and dashes leave no room for a slash or a dot, so an accepted id is always a single
// folder name.
bool is_lower_case_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Empty text decodes to empty bytes without an error; read_pasted_image then refuses them as no
// known image type.
Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("length is not a multiple of 4");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int value = base64_value(text[i]);
    if (value < 0) return fail(fmt::format("invalid character at offset {}", i));
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    // Four characters of 6 bits make 24 bits, or three bytes: "TWFu" has the values 19, 22, 5 and
    // 46 and gives "Man". With a length divisible by 4 and at most two "=" removed, 0, 2 or 3
    // characters can be left over, never 1.
    if (++count == 4) {
      bytes.push_back(static_cast<char>((bits >> 16) & 0xff));
      bytes.push_back(static_cast<char>((bits >> 8) & 0xff));
      bytes.push_back(static_cast<char>(bits & 0xff));
      bits = 0;
      count = 0;
    }
  }
  // The unused low bits of a padded group must be zero: only one text encodes each byte string.
  if (count == 3) {
    // Three characters carry 18 bits, two bytes and 2 spare bits: "TWE=" gives "Ma", while "TWF="
    // has a spare bit set and is refused.
    if ((bits & 0x3) != 0) return fail("invalid padding");
    bytes.push_back(static_cast<char>((bits >> 10) & 0xff));
    bytes.push_back(static_cast<char>((bits >> 2) & 0xff));
  } else if (count == 2) {
    // Two characters carry 12 bits, one byte and 4 spare bits: "TQ==" gives "M".
    if ((bits & 0xf) != 0) return fail("invalid padding");
    bytes.push_back(static_cast<char>((bits >> 4) & 0xff));
  }
  return bytes;
}

Result<PastedImage> read_pasted_image(std::string_view text, std::size_t number) {
  std::optional<std::string> declared;
  std::string_view data = text;
  // A comma is not in the Base64 alphabet, so finding one means the text must be a data URL.
  if (const std::size_t comma = text.find(','); comma != std::string_view::npos) {
    const std::string_view header = text.substr(0, comma);
    data = text.substr(comma + 1);
    // 12 is the length of "data:" plus ";base64", so the two cannot overlap and the subtraction
    // below cannot wrap. "data:image/png;base64" has 21 characters, which leaves the 9 of
    // "image/png".
    if (!starts_with(header, "data:") || header.size() < 12 ||
        ascii_lower(header.substr(header.size() - 7)) != ";base64") {
      return fail(fmt::format("Image {} is not a Base64 data URL", number));
    }
    declared = ascii_lower(header.substr(5, header.size() - 12));
  }
  // Four characters carry three bytes: a longer text cannot decode within the limit.
  if (data.size() > (kMaxImageBytes + 2) / 3 * 4) {
    return fail(fmt::format("Image {} is larger than 20 MiB", number));
  }
  auto bytes = decode_base64(data);
  if (!bytes) return fail(fmt::format("Image {} is not valid Base64: {}", number, bytes.error()));
  // The length check above rounds up to whole groups and can let through one byte more than the
  // limit, so the exact size is checked here.
  if (bytes->size() > kMaxImageBytes) {
    return fail(fmt::format("Image {} is larger than 20 MiB", number));
  }
  const auto kind = kind_of(*bytes);
  if (!kind) return fail(fmt::format("Image {} is not a PNG, JPEG, GIF or WebP image", number));
  // An empty label, as in "data:;base64,", counts as declared and matches no type, so it is
  // refused; bare Base64 has no label to compare.
  if (declared && *declared != kind->mime) {
    return fail(fmt::format("Image {} is labelled {} but holds {} data", number, *declared,
                            kind->name));
  }
  return PastedImage{std::move(*bytes), std::string(kind->extension)};
}

Result<std::vector<std::string>> save_images(const std::filesystem::path& folder,
                                             const std::vector<PastedImage>& images) {
  // The conversation's folder and the chat-images folder above it are the user's alone.
  if (const std::error_code created = support::make_private_folders(folder, folder.parent_path())) {
    return fail("Failed to create chat-images dir: " + created.message());
  }
  std::vector<std::string> paths;
  for (const auto& image : images) {
    const std::filesystem::path file = folder / (random_uuid() + "." + image.extension);
    if (auto written = write_whole(file, image.bytes); !written) {
      // Covers the earlier images only; write_whole has already cleaned up after the one that
      // failed.
      remove_images(paths);
      return std::move(written).take_error();
    }
    paths.push_back(file.string());
  }
  return paths;
}

void remove_images(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    // The error_code overload does not throw on a file system error, so one file that cannot be
    // removed does not stop the rest.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

}  // namespace corvel::language_model
