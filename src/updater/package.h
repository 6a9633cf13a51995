#pragma once
// The update package: its SHA-256 digest as it streams, its Ed25519 signature, and the install
// tree inside it once unpacked.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

struct evp_md_ctx_st;

namespace corvel::updater {

// SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view piece);
  // 64 lower-case hexadecimal digits; call once.
  std::string hex_digest();

 private:
  evp_md_ctx_st* context_;
};

// Whether an offered version text is one the updater takes (it becomes part of a file name):
// letters, digits and ".+_-", at most kMaxVersionLength characters, never empty, "." or "..".
inline constexpr std::size_t kMaxVersionLength = 64;
bool is_safe_version_text(std::string_view version);

// Checks `signature` (Base64) over the whole file at `package` against `public_key` (Base64 of a
// raw 32-byte Ed25519 key). The file is mapped, never read into memory as a whole. The error
// text says what failed.
Result<void> verify_package_signature(const std::filesystem::path& package,
                                      std::string_view signature, std::string_view public_key);

// The first top-level entry of `folder` (in listing order) that is an install tree of ours; the
// error texts are those of the download.
Result<std::filesystem::path> find_app_bundle(const std::filesystem::path& folder);

}  // namespace corvel::updater
