#include "support/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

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

// Why a folder on the way to ours is no safe place to be below: one whose owner, or anyone who
// may write to it, could rename what lies below it. A shared folder (root's, with the sticky
// bit, as /tmp) keeps others to their own names. `name` says which folder it is.
std::optional<std::string> unsafe_above(const struct stat& status, const std::string& name) {
  if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
    return fmt::format("{} belongs to another user (uid {})", name, status.st_uid);
  }
  const bool shared = (status.st_mode & S_ISVTX) != 0 && status.st_uid == 0;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !shared) {
    return fmt::format("others can write to {}, which has no sticky bit of root's (mode {:o})", name,
                       status.st_mode & 07777);
  }
  return std::nullopt;
}

// Checks every folder from / down to `above` (the folder that holds `folder`), as named and
// where its links lead; a missing one is made (0700) once the folder above it passed, so
// nothing is made in a refused place.
Result<void> check_path_above(const fs::path& folder, const fs::path& above, int links_followed = 0) {
  constexpr int kMaxLinks = 40;
  const fs::path parent = plain(above);
  std::vector<fs::path> on_the_way{parent.root_path()};
  for (const fs::path& part : parent.relative_path()) {
    if (!part.empty()) on_the_way.push_back(on_the_way.back() / part);
  }
  for (const fs::path& at : on_the_way) {
    struct stat status {};
    if (::lstat(at.c_str(), &status) != 0 &&
        (errno != ENOENT || ::mkdir(at.c_str(), 0700) != 0 || ::lstat(at.c_str(), &status) != 0)) {
      return refuse(folder, fmt::format("{}: {}", at.string(), std::strerror(errno)));
    }
    const std::string name =
        at == parent ? std::string("the folder above it") : fmt::format("the folder {:?} on its path", at.string());
    if (S_ISLNK(status.st_mode)) {
      std::error_code error;
      const fs::path target = fs::canonical(at, error);
      if (error) return refuse(folder, fmt::format("{}: {}", at.string(), error.message()));
      if (++links_followed > kMaxLinks) return refuse(folder, "too many links on its path");
      if (auto led = check_path_above(folder, target, links_followed); !led) return led;
    } else if (!S_ISDIR(status.st_mode)) {
      return refuse(folder, fmt::format("{} is not a folder", name));
    } else if (auto unsafe = unsafe_above(status, name)) {
      return refuse(folder, *unsafe);
    }
  }
  return success();
}

}  // namespace

Result<void> ensure_private_folder(const fs::path& folder) {
  if (folder.empty()) return fail("There is no private temporary folder (the log says why)");
  if (!folder.is_absolute()) return refuse(folder, "it is not an absolute path");
  if (auto path = check_path_above(folder, plain(folder).parent_path()); !path) return path;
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
  std::vector<fs::path> candidates{paths.temp_dir};
  if (runtime_dir) candidates.push_back(*runtime_dir);
  candidates.push_back(paths.cache_dir / kBundleIdentifier);
  std::string refusals;
  for (const fs::path& candidate : candidates) {
    Paths trying = paths;
    trying.temp_dir = candidate;
    auto checked = ensure_private_folder(trying.app_temp_dir());
    if (checked) {
      if (candidate != paths.temp_dir) {
        log::warn(log::target::kLib, "Using {:?} for temporary recordings", trying.app_temp_dir().string());
      }
      paths.temp_dir = candidate;
      return success();
    }
    log::error(log::target::kLib, "{}", checked.error());
    refusals += (refusals.empty() ? "" : "; ") + checked.error();
  }
  // Nothing of the refused folders is used from here on, for anything.
  paths.temp_dir.clear();
  return fail(refusals);
}

std::optional<fs::path> runtime_dir_from_environment() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

}  // namespace corvel::support
