#pragma once
// The built pages as the shell serves them: each file stored Brotli-compressed under its path
// ("/index.html", "/assets/main-1a2b.js") with its MIME type. The table itself is generated at
// build time (tools/embed_pages); this header only looks files up and decompresses them.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace corvel::shell {

struct PageFile {
  std::string_view path;                     // absolute within the table, starting with "/"
  std::string_view mime_type;
  std::span<const unsigned char> compressed;  // Brotli stream
  std::size_t size = 0;                      // bytes once decompressed
};

class PageTable {
 public:
  PageTable() = default;
  explicit PageTable(std::span<const PageFile> files) : files_(files) {}

  // The file stored under exactly this path, or null.
  const PageFile* find(std::string_view path) const;

  // The file that answers a request path: the path unchanged, with ".html" appended, or as a
  // folder holding "index.html"; any other path is answered with "/index.html" (null when the
  // table has none). Never touches the file system, so "../" cannot leave the table.
  const PageFile* resolve(std::string_view request_path) const;

  bool empty() const { return files_.empty(); }
  std::span<const PageFile> files() const { return files_; }

 private:
  std::span<const PageFile> files_;
};

// The file's bytes, decompressed; an error when the stream is damaged or of the wrong size.
Result<std::string> decompress(const PageFile& file);

}  // namespace corvel::shell
