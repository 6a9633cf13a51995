#include "support/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "support/log.h"

namespace corvel::support {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "corvel_voice_lib";

Result<void> refuse(const fs::path& folder, const std::string& why) {
  return fail(fmt::format("Refusing the folder {:?}: {}", folder.string(), why));
}

// Without "." and ".." and without a trailing separator, so names compare by their parts.
fs::path plain(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  return normal.has_filename() || !normal.has_relative_path() ? normal : normal.parent_path();
}

// True when `path` is `top` or lies below it, by name.
bool lies_within(const fs::path& path, const fs::path& top) {
  const auto [rest_of_top, rest_of_path] = std::mismatch(top.begin(), top.end(), path.begin(), path.end());
  return !path.empty() && rest_of_top == top.end();
}

}  // namespace

Result<void> ensure_private_folder(const fs::path& folder) {
  std::error_code error;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
  if (error) return refuse(folder, error.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refuse(folder, std::strerror(errno));
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) return refuse(folder, std::strerror(errno));
  if (S_ISLNK(status.st_mode)) return refuse(folder, "it is a symbolic link");
  if (!S_ISDIR(status.st_mode)) return refuse(folder, "it is not a folder");
  if (status.st_uid != ::geteuid()) {
    return refuse(folder, fmt::format("it belongs to another user (uid {})", status.st_uid));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse(folder, fmt::format("others can write to it (mode {:o})", status.st_mode & 07777));
  }
  if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return refuse(folder, std::strerror(errno));
  }
  return success();
}

std::error_code make_private_folders(const fs::path& folder, const fs::path& root) {
  const fs::path bottom = plain(folder);
  const fs::path top = root.empty() ? bottom : plain(root);
  std::error_code error;
  // Each missing folder on the way is made 0700 at once: it is ours, whoever else may look.
  fs::path at_least;
  for (const fs::path& part : bottom) {
    at_least /= part;
    if (::mkdir(at_least.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  if (!fs::is_directory(bottom, error) && !error) error = std::make_error_code(std::errc::not_a_directory);
  for (fs::path at = bottom; !error; at = at.parent_path()) {
    fs::permissions(at, fs::perms::owner_all, fs::perm_options::replace, error);
    if (at == top || !lies_within(at.parent_path(), top)) break;
  }
  return error;
}

Result<void> create_private_folders(const fs::path& folder, const fs::path& root) {
  if (const std::error_code error = make_private_folders(folder, root)) {
    return fail(fmt::format("Failed to create folder {:?}: {}", folder.string(), error.message()));
  }
  return success();
}

int open_private_file(const fs::path& file, int flags) {
  return ::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

Result<void> use_private_temp_dir(Paths& paths, const std::optional<fs::path>& runtime_dir) {
  auto shared = ensure_private_folder(paths.app_temp_dir());
  if (shared) return success();
  log::error(kLogTarget, "{}", shared.error());
  if (!runtime_dir) return fail(shared.error() + "; no per-user runtime folder to use instead");
  Paths fallback = paths;
  fallback.temp_dir = *runtime_dir;
  auto own = ensure_private_folder(fallback.app_temp_dir());
  if (!own) return fail(shared.error() + "; " + own.error());
  log::warn(kLogTarget, "Using {:?} for temporary recordings", fallback.app_temp_dir().string());
  paths.temp_dir = *runtime_dir;
  return success();
}

std::optional<fs::path> runtime_dir_from_environment() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

}  // namespace corvel::support
