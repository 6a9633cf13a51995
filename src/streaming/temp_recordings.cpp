/*
 * Creates new recording files under unused names, and deletes a recording only after its path has
 * been resolved and checked. Creation tries one name after another until the folder accepts one;
 * deletion removes the resolved path that resolve_file_inside answers, not the path it was given.
 */
#include "streaming/temp_recordings.h"

#include <system_error>

#include <fmt/format.h>

#include "support/log.h"

namespace corvel::streaming {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxSuffix = 1000;

std::string recording_name(std::string_view prefix, std::int64_t seconds, int attempt) {
  // For "remote" and 100, attempt 1 gives remote_100.wav and attempt 2 gives remote_100_2.wav.
  if (attempt == 1) return fmt::format("{}_{}.wav", prefix, seconds);
  return fmt::format("{}_{}_{}.wav", prefix, seconds, attempt);
}

}  // namespace

Result<std::string> create_recording_file(const support::HeldFolder& folder, std::string_view prefix,
                                          std::int64_t unix_seconds) {
  for (int attempt = 1; attempt <= kMaxSuffix; ++attempt) {
    std::string name = recording_name(prefix, unix_seconds, attempt);
    auto created = folder.create(name);
    if (!created) return fail("Failed to create recording file: " + created.error());
    // False means the name is taken, so the next suffix is tried; an error ends the search at
    // once.
    if (*created) return name;
  }
  return fail(fmt::format("Failed to create recording file: every name for {} is taken",
                          recording_name(prefix, unix_seconds, 1)));
}

Result<fs::path> resolve_file_inside(const fs::path& file,
                                     std::initializer_list<fs::path> folders) {
  std::error_code error;
  // Also fails for a file that does not exist.
  const fs::path resolved = fs::canonical(file, error);
  if (error) return fail(fmt::format("Cannot resolve {:?}: {}", file.string(), error.message()));
  if (!fs::is_regular_file(resolved, error)) {
    return fail(fmt::format("Not a regular file: {:?}", file.string()));
  }
  for (const fs::path& folder : folders) {
    const fs::path resolved_folder = fs::canonical(folder, error);
    // The direct parent must match, so a file in a subfolder is refused. A folder that cannot be
    // resolved is passed over.
    if (!error && resolved.parent_path() == resolved_folder) return resolved;
  }
  return fail(fmt::format("Refusing a file outside the system's folders: {:?}", file.string()));
}

Result<void> delete_temp_file(const fs::path& temp_dir, const fs::path& file) {
  log::info(log::target::kLib, "[delete_temp_file] Deleting temp file: {}", file.string());
  auto resolved = resolve_file_inside(file, {temp_dir});
  if (!resolved) return std::move(resolved).take_error();
  std::error_code error;
  // remove answers false without an error when the file no longer exists, hence the two messages.
  if (!fs::remove(*resolved, error) || error) {
    return fail("Failed to delete temp file: " +
                (error ? error.message() : std::string("the file was gone")));
  }
  return success();
}

}  // namespace corvel::streaming
