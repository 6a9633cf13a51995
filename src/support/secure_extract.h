#pragma once
// Unpacking an archive from the network without letting any entry land, or point, outside its
// folder.
#include <cstdint>
#include <filesystem>
#include <limits>

#include "support/result.h"

namespace corvel::support {

enum class ArchiveFormat {
  tar_bz2,  // a bzip2-compressed tar file
  zip,
};

enum class ArchiveLinks {
  refused,        // only regular files and folders: a model needs nothing else
  inside_folder,  // symbolic and hard links that stay inside the folder (an application tree)
};

enum class ArchiveModes {
  by_umask,     // the process's umask decides, as for any file the application makes
  as_packaged,  // each entry's own mode, so others may run an unpacked application tree
};

// Ceilings on what one extraction writes: past either, the extraction fails.
struct ExtractLimits {
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max_entries = std::numeric_limits<std::uint64_t>::max();
};

// Unpacks `archive` into `folder` (which must exist; it is resolved first, so a folder reached
// through a symbolic link is fine). Any of these fails the whole extraction,
// with the reason as the error text: an entry name (or a hard link's target) that is absolute or
// holds a ".." component; an entry that would be written through a symbolic link; a symbolic link
// whose target is absolute or holds a ".." component (a link may only point down from its own
// folder, so no chain of links can leave the folder); a device file, pipe or socket; with
// ArchiveLinks::refused, any link at all; more entries or file bytes than `limits` admit (a
// file counts by its declared size, so a sparse one counts whole, before any of it is written).
// Set-user-id and set-group-id bits are never restored. With ArchiveModes::as_packaged, an
// entry's mode loses write for group and others and gains what this user needs to copy and remove it
// (read and write, and search for a folder).
Result<void> extract_archive_securely(const std::filesystem::path& archive,
                                      const std::filesystem::path& folder, ArchiveFormat format,
                                      ArchiveLinks links, ExtractLimits limits = {},
                                      ArchiveModes modes = ArchiveModes::by_umask);

}  // namespace corvel::support
