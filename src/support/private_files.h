#pragma once
// Folders and files that hold the user's speech and text: readable by the user alone, and, in a
// shared temporary folder, never a folder or link another local user prepared for us.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "runtime/unique_fd.h"

#include "support/paths.h"
#include "support/result.h"

namespace corvel::support {

// Creates `folder` with mode 0700, then checks with lstat that it is a real folder owned by us
// that no one else can write to; an own folder others could only read is narrowed to 0700.
// Refused otherwise, naming the folder and why, and also when any folder from / down to the one
// above it (as named, and where links on the way lead) belongs to another user than root or us,
// or others may write to it and it is not root's with the sticky bit (as /tmp): they could rename
// ours away and put theirs there. Missing folders on the way are made 0700 once the folder above
// them passed. An empty or relative `folder` is refused.
Result<void> ensure_private_folder(const std::filesystem::path& folder);

// A private folder held open from its check on: the descriptor keeps naming the folder that was
// checked, whatever is renamed into its place later, so files made through it never land in a
// folder someone else swapped in.
class HeldFolder {
 public:
  // ensure_private_folder, then the folder opened without following a link and checked again on
  // its descriptor.
  static Result<std::shared_ptr<const HeldFolder>> open(const std::filesystem::path& folder);

  // The folder as it was named: what records, the pages and the log are told.
  const std::filesystem::path& path() const { return path_; }
  // `name` in the held folder as a path this user's processes open through this process's
  // descriptor (/proc/<pid>/fd/<n>/<name>): never in a folder swapped in since the check.
  std::filesystem::path reach(std::string_view name) const;
  // Creates `name` exclusively, mode 0600, not through a link; false when the name is taken.
  Result<bool> create(std::string_view name) const;

 private:
  HeldFolder(std::filesystem::path path, runtime::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  runtime::UniqueFd fd_;
};

// Creates `folder` and its parents and narrows to 0700 the folder itself and each folder between
// it and `root`, which lies above it (the folders in the user's own home, where the owner check
// of ensure_private_folder is not needed). Folders above `root` are the user's and keep their
// modes; an empty `root` stands for `folder` alone. Folders it creates are 0700 wherever they lie.
// Returns the cause of a failure.
std::error_code make_private_folders(const std::filesystem::path& folder, const std::filesystem::path& root = {});

// make_private_folders with a failure that names the folder.
Result<void> create_private_folders(const std::filesystem::path& folder, const std::filesystem::path& root = {});

// Opens with O_NOFOLLOW and O_CLOEXEC added; a created file gets mode 0600. -1 and errno on failure.
int open_private_file(const std::filesystem::path& file, int flags);

// Makes sure the temporary work folder is private: the one in `paths.temp_dir`, else the one in
// `runtime_dir` (the per-user runtime folder), else one in the user's cache folder, each checked
// by ensure_private_folder; `paths.temp_dir` is moved to the first that passes. Each refusal is
// logged. When none passes, `paths.temp_dir` is emptied (app_temp_dir() then names no folder and
// ensure_private_folder refuses it) and the refusals are the error.
Result<void> use_private_temp_dir(Paths& paths, const std::optional<std::filesystem::path>& runtime_dir);

// ${XDG_RUNTIME_DIR} when it is set and absolute.
std::optional<std::filesystem::path> runtime_dir_from_environment();

}  // namespace corvel::support
