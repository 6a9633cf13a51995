/*
 * Finds embedded pages by path and unpacks them. Lookups return pointers into the table, so they
 * copy nothing and stay valid as long as the table's storage does.
 */
#include "shell/page_table.h"

#include <brotli/decode.h>

namespace corvel::shell {

const PageFile* PageTable::find(std::string_view path) const {
  for (const PageFile& file : files_) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

const PageFile* PageTable::resolve(std::string_view request_path) const {
  std::string path(request_path);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // For "/help" the tries are "/help", "/help.html", "/help/index.html" and at last "/index.html";
  // an exact entry therefore wins over a folder of the same name.
  if (const PageFile* file = find(path)) return file;
  if (const PageFile* file = find(path + ".html")) return file;
  const std::string folder = path.back() == '/' ? path : path + "/";
  if (const PageFile* file = find(folder + "index.html")) return file;
  return find("/index.html");
}

Result<std::string> decompress(const PageFile& file) {
  std::string bytes(file.size, '\0');
  // Goes in as the room available and comes back as the bytes written, so a stream that ends early
  // is caught by the comparison below.
  std::size_t decoded = bytes.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      file.compressed.size(), file.compressed.data(), &decoded,
      reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
    return fail("Failed to decompress page " + std::string(file.path));
  }
  return bytes;
}

}  // namespace corvel::shell
