/*
 * Covers the path from downloaded bytes to an installable tree: hashing a stream, vetting version
 * texts, checking the package's Ed25519 signature and finding the install tree in the unpacked
 * folder. A Sha256 object takes its pieces in order and then gives its digest once; the other
 * functions keep no state between calls. The signature check decodes key and signature from
 * Base64, maps the file and hands everything to OpenSSL in one call. Failures of that check and of
 * the tree search come back as error texts.
 */
#include "updater/package.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "runtime/unique_fd.h"
#include "updater/install_tree.h"

namespace corvel::updater {

namespace fs = std::filesystem;

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(context_, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::string_view piece) {
  EVP_DigestUpdate(context_, piece.data(), piece.size());
}

// Finalising ends the context's use, so neither update nor a second hex_digest may follow. SHA-256
// fills 32 bytes of the buffer, and each gives two digits, high half first: 0xAF becomes "af".
std::string Sha256::hex_digest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

bool is_safe_version_text(std::string_view version) {
  const auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '.' || c == '+' || c == '_' || c == '-';
  };
  // The character set refuses a slash but would let "." and ".." through, so those two are
  // excluded by name. "1.4.0-rc1" passes, "1/2" does not.
  return !version.empty() && version.size() <= kMaxVersionLength && version != "." &&
         version != ".." && std::all_of(version.begin(), version.end(), allowed);
}

namespace {

// A 32-byte key arrives as 44 characters and decodes to 44 / 4 * 3 = 33 bytes, of which its single
// "=" takes one off again; a 64-byte signature is 88 characters, 66 bytes, less two.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  const int written =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  bytes.resize(static_cast<std::size_t>(written) - padding);
  return bytes;
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The file's bytes, mapped read-only for as long as it lives.
class MappedFile {
 public:
  static Result<MappedFile> open(const fs::path& path) {
    runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(std::strerror(errno));
    MappedFile file;
    file.size_ = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file keeps a null data_, and data() then points
    // to a static byte while size() is 0.
    if (file.size_ == 0) return file;
    // The mapping stays valid after the descriptor closes at the end of this function.
    void* data = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return fail(std::strerror(errno));
    file.data_ = data;
    return file;
  }
  // Nulling the source's data_ leaves the moved-from object nothing to unmap, so the pages are
  // released once.
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  const unsigned char* data() const {
    static const unsigned char kEmpty = 0;
    return data_ != nullptr ? static_cast<const unsigned char*>(data_) : &kEmpty;
  }
  std::size_t size() const { return size_; }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

Result<void> verify_package_signature(const fs::path& package, std::string_view signature,
                                      std::string_view public_key) {
  const auto key_bytes = decode_base64(public_key);
  if (!key_bytes || key_bytes->size() != 32) return fail("the update key is not a Base64 Ed25519 key");
  if (signature.empty()) return fail("the manifest names no signature");
  const auto signature_bytes = decode_base64(signature);
  if (!signature_bytes || signature_bytes->size() != 64) {
    return fail("the signature is not a Base64 Ed25519 signature");
  }
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, key_bytes->data(), key_bytes->size()));
  if (!key) return fail("the update key is not a Base64 Ed25519 key");
  auto file = MappedFile::open(package);
  if (!file) return fail("cannot read the package: " + file.error());
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 has its hash built in and OpenSSL accepts no
  // other here.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail("cannot start the signature check");
  }
  // Ed25519 signs the message itself, in one pass.
  if (EVP_DigestVerify(context.get(), signature_bytes->data(), signature_bytes->size(),
                       file->data(), file->size()) != 1) {
    return fail("the package's signature does not match the update key");
  }
  return success();
}

Result<fs::path> find_app_bundle(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return fail("Failed to read extract dir: " + error.message());
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    // Links are passed over, so the tree returned is a real folder in the unpacked package, not a
    // place that a packaged link points to.
    if (!entries->is_symlink(error) && is_install_tree(entries->path())) return entries->path();
  }
  // A failed increment moves the iterator to the end, so the loop stops and a read error is told
  // apart here from a folder without a tree.
  if (error) return fail("Dir entry error: " + error.message());
  return fail("No install tree found in the package");
}

}  // namespace corvel::updater
