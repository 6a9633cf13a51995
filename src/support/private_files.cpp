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

// The checks of ensure_private_folder on what lstat or fstat found; narrows through `narrow`.
template <class Narrow>
Result<void> check_private(const fs::path& folder, const struct stat& status, Narrow&& narrow) {
  if (S_ISLNK(status.st_mode)) return refuse(folder, "it is a symbolic link");
  if (!S_ISDIR(status.st_mode)) return refuse(folder, "it is not a folder");
  if (status.st_uid != ::geteuid()) {
    return refuse(folder, fmt::format("it belongs to another user (uid {})", status.st_uid));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse(folder, fmt::format("others can write to it (mode {:o})", status.st_mode & 07777));
  }
  if ((status.st_mode & 077) != 0 && !narrow()) return refuse(folder, std::strerror(errno));
  return success();
}

}  // namespace

Result<void> ensure_private_folder(const fs::path& folder) {
  std::error_code error;
  const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  fs::create_directories(parent, error);
  if (error) return refuse(folder, error.message());
  struct stat above {};
  if (::stat(parent.c_str(), &above) != 0) return refuse(folder, std::strerror(errno));
  if ((above.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (above.st_mode & S_ISVTX) == 0) {
    return refuse(folder, fmt::format("others can write to the folder above it, which has no sticky bit (mode {:o})",
                                      above.st_mode & 07777));
  }
  // The owner of a folder may rename anything in it, sticky bit or not.
  if (above.st_uid != 0 && above.st_uid != ::geteuid()) {
    return refuse(folder, fmt::format("the folder above it belongs to another user (uid {})", above.st_uid));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refuse(folder, std::strerror(errno));
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) return refuse(folder, std::strerror(errno));
  return check_private(folder, status, [&] { return ::chmod(folder.c_str(), 0700) == 0; });
}

Result<std::shared_ptr<const HeldFolder>> HeldFolder::open(const fs::path& folder) {
  if (auto made = ensure_private_folder(folder); !made) return std::move(made).take_error();
  runtime::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0) return refuse(folder, std::strerror(errno)).take_error();
  // Checked again on what was opened: the name may have been swapped since the first look.
  if (auto held = check_private(folder, status, [&] { return ::fchmod(fd.get(), 0700) == 0; }); !held) {
    return std::move(held).take_error();
  }
  return std::shared_ptr<const HeldFolder>(new HeldFolder(folder, std::move(fd)));
}

fs::path HeldFolder::reach(std::string_view name) const {
  return fs::path(fmt::format("/proc/{}/fd/{}", ::getpid(), fd_.get())) / name;
}

Result<bool> HeldFolder::create(std::string_view name) const {
  const std::string file(name);
  runtime::UniqueFd fd(::openat(fd_.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.valid()) return true;
  if (errno == EEXIST) return false;
  return fail(fmt::format("Failed to create {:?}: {}", (path_ / file).string(), std::strerror(errno)));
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
  log::error(log::target::kLib, "{}", shared.error());
  if (!runtime_dir) return fail(shared.error() + "; no per-user runtime folder to use instead");
  Paths fallback = paths;
  fallback.temp_dir = *runtime_dir;
  auto own = ensure_private_folder(fallback.app_temp_dir());
  if (!own) return fail(shared.error() + "; " + own.error());
  log::warn(log::target::kLib, "Using {:?} for temporary recordings",
            fallback.app_temp_dir().string());
  paths.temp_dir = *runtime_dir;
  return success();
}

std::optional<fs::path> runtime_dir_from_environment() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

}  // namespace corvel::support
