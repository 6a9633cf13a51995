/*
 * Turns a requested path into a status and, when admitted, its canonical form; opening the file is
 * left to the caller. Resolution runs twice, first tolerating a missing file and then demanding
 * one, and the predicate judges both results. The folder test resolves its folder the same way, so
 * a predicate can compare like with like.
 */
#include "shell/local_files.h"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace corvel::shell {

namespace fs = std::filesystem;

LocalFile resolve_local_file(std::string_view requested, const LocalFilePredicate& allowed) {
  if (!allowed || requested.empty() || requested.find('\0') != std::string_view::npos) {
    return {LocalFile::Status::NotAllowed, {}};
  }
  const fs::path path(requested);
  if (!path.is_absolute()) return {LocalFile::Status::NotAllowed, {}};

  std::error_code error;
  // Resolves the part that exists and normalises the rest, so a missing file in a refused folder
  // gives NotAllowed and its absence stays hidden.
  const fs::path near = fs::weakly_canonical(path, error);
  if (error || !allowed(near)) return {LocalFile::Status::NotAllowed, {}};
  const fs::path canonical = fs::canonical(path, error);
  if (error) return {LocalFile::Status::NotFound, {}};
  if (!allowed(canonical)) return {LocalFile::Status::NotAllowed, {}};
  if (!fs::is_regular_file(canonical, error)) return {LocalFile::Status::NotFound, {}};
  return {LocalFile::Status::Ok, canonical};
}

bool path_is_within(const fs::path& canonical_path, const fs::path& folder) {
  std::error_code error;
  const fs::path root = fs::weakly_canonical(folder, error);
  if (error || root.empty()) return false;
  auto root_begin = root.begin();
  auto root_end = root.end();
  // "/a/b/" iterates with a trailing empty element; it names the same folder as "/a/b".
  if (root_begin != root_end && std::prev(root_end)->empty()) --root_end;
  // Whole components are compared: "/a/bc" is not within "/a/b", nor is "/a/b" itself, as none of
  // the path is left over.
  auto [root_stop, path_stop] =
      std::mismatch(root_begin, root_end, canonical_path.begin(), canonical_path.end());
  return root_stop == root_end && path_stop != canonical_path.end();
}

}  // namespace corvel::shell
