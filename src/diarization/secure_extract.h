#pragma once
// Unpacking an archive from the network without letting any entry land outside its folder.
#include <filesystem>

#include "support/result.h"

namespace corvel::diarization {

// Unpacks a bzip2-compressed tar file into `folder` (which must exist), with the rules of
// support::extract_archive_securely; a model needs files and folders only, so every link, FIFO
// or device fails the whole extraction, and so does passing 64 MiB or 1,000 entries.
Result<void> extract_tar_bz2_securely(const std::filesystem::path& archive,
                                      const std::filesystem::path& folder);

}  // namespace corvel::diarization
