#include "diarization/secure_extract.h"

#include "support/secure_extract.h"

namespace corvel::diarization {

Result<void> extract_tar_bz2_securely(const std::filesystem::path& archive,
                                      const std::filesystem::path& folder) {
  // The real archive unpacks to under 10 MB in a handful of entries.
  support::ExtractLimits limits;
  limits.max_bytes = std::uint64_t{64} << 20;
  limits.max_entries = 1000;
  return support::extract_archive_securely(archive, folder, support::ArchiveFormat::tar_bz2,
                                           support::ArchiveLinks::refused, limits);
}

}  // namespace corvel::diarization
