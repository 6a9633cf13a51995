/*
 * Keeps one folder of audio copies, each named by its record's id and an extension. Copying and
 * deleting both check the id before they touch the disk, then get the folder, which is created if
 * needed. A copy is built under a temporary name and moved into place as the last step.
 */
#include "history/audio_files.h"

#include <array>
#include <system_error>

#include "support/paths.h"
#include "support/private_files.h"
#include "support/utf8.h"

namespace corvel::history {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 6> kCopyExtensions = {"m4a", "wav", "mp3", "flac", "ogg", "aac"};

Error invalid_record_id(const std::string& record_id) {
  return fail("Invalid record id: " + utf8::sanitize(record_id));
}

// "talk.final.mp3" gives "mp3"; a name without an extension, or with one that is not valid UTF-8,
// gives "m4a".
std::string copy_extension(const fs::path& source) {
  std::string extension = source.filename().extension().string();
  if (!extension.empty()) extension.erase(0, 1);  // the dot
  if (extension.empty() || !utf8::is_valid(extension)) return "m4a";
  return extension;
}

}  // namespace

// Accepts only lower-case hex digits with dashes at the fixed places, 36 characters in all. The id
// becomes part of a file name, so this also keeps slashes and dots out of it.
bool is_record_id(std::string_view id) {
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (id.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool ok = kShape[i] == '-' ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

Result<fs::path> get_audio_dir(const support::Paths& paths) {
  // Checked first, since an empty base would not lead to the application's own folder.
  if (paths.data_dir.empty()) return fail("Could not find application data directory");
  const fs::path folder = paths.app_data_dir() / "audio";
  if (auto made = support::create_private_folders(folder); !made) {
    return fail("Failed to create audio directory: " + made.error());
  }
  return folder;
}

Result<std::string> copy_audio_file(const support::Paths& paths, const std::string& source,
                                    const std::string& record_id) {
  if (!is_record_id(record_id)) return invalid_record_id(record_id);
  auto folder = get_audio_dir(paths);
  if (!folder) return std::move(folder).take_error();

  const std::string name = record_id + "." + copy_extension(source);
  const fs::path destination = *folder / name;
  // Lies in the same folder as the destination, so the rename stays within one file system and
  // needs no second copy.
  const fs::path partial = *folder / ("." + name + ".part");
  std::error_code error;
  fs::copy_file(source, partial, fs::copy_options::overwrite_existing, error);
  // A copy keeps the source's mode; the record's audio is the user's alone.
  if (!error) fs::permissions(partial, fs::perms::owner_read | fs::perms::owner_write, error);
  // Each step runs only if the one before succeeded, so the final name appears only once the
  // content is complete and the mode is set.
  if (!error) fs::rename(partial, destination, error);
  if (error) {
    // A separate code, so that the clean-up cannot overwrite the error reported below.
    std::error_code ignored;
    fs::remove(partial, ignored);
    return fail("Failed to copy audio file: " + error.message());
  }
  return utf8::sanitize(destination.string());
}

Result<void> delete_audio_file(const support::Paths& paths, const std::string& record_id) {
  if (!is_record_id(record_id)) return invalid_record_id(record_id);
  auto folder = get_audio_dir(paths);
  if (!folder) return std::move(folder).take_error();

  for (const char* extension : kCopyExtensions) {
    const fs::path file = *folder / (record_id + "." + extension);
    std::error_code error;
    if (!fs::exists(file, error)) continue;
    // A false result without an error means the file vanished after the check, which counts as
    // deleted.
    if (!fs::remove(file, error) && error) {
      return fail("Failed to delete audio file: " + error.message());
    }
    return success();
  }
  return success();
}

}  // namespace corvel::history
