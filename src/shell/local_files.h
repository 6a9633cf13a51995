#pragma once
// Local files the pages may load (record audio, chat images): a requested path is resolved to
// its canonical form (symlinks followed, "." and ".." gone) before the application's predicate
// judges it, so neither ".." nor a link can reach outside what the predicate admits.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "shell/shell.h"

namespace corvel::shell {

// The largest file the local-file protocol serves (it serves images and audio, streamed).
inline constexpr std::uintmax_t kLocalFileLimit = std::uintmax_t{256} << 20;

struct LocalFile {
  enum class Status { Ok, NotFound, NotAllowed } status = Status::NotFound;
  std::filesystem::path path;  // canonical; Ok only
};

// An absolute path naming a regular file that the predicate admits. The predicate is asked
// before the file's existence is revealed; an unset predicate admits nothing.
LocalFile resolve_local_file(std::string_view requested, const LocalFilePredicate& allowed);

// True when a canonical path lies inside `folder` (itself resolved the same way); for the
// application's predicate.
bool path_is_within(const std::filesystem::path& canonical_path, const std::filesystem::path& folder);

}  // namespace corvel::shell
