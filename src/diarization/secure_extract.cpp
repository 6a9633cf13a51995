#include "diarization/secure_extract.h"

#include "support/secure_extract.h"

namespace corvel::diarization {

Result<void> extract_tar_bz2_securely(const std::filesystem::path& archive,
                                      const std::filesystem::path& folder) {
  return support::extract_archive_securely(archive, folder, support::ArchiveFormat::tar_bz2,
                                           support::ArchiveLinks::refused);
}

}  // namespace corvel::diarization
