#pragma once
// Unpacking an archive from the network without letting any entry land outside its folder.
#include <filesystem>

#include "support/result.h"

namespace corvel::diarization {

// Unpacks a bzip2-compressed tar file into `folder` (which must exist). An entry (or a hard
// link's target) that is absolute or holds a ".." component, or that would be written through a
// symbolic link, and every entry that is not a regular file or a folder (links, FIFOs, devices)
// fails the whole extraction; the error text is the reason. `folder` is resolved first.
Result<void> extract_tar_bz2_securely(const std::filesystem::path& archive,
                                      const std::filesystem::path& folder);

}  // namespace corvel::diarization
