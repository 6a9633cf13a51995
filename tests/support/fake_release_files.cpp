/*
 * Serves bodies by exact path over loopback and builds the tar.bz2 archives for them in memory.
 * make_tar_bz2() leaves both the tar and the bzip2 layer to libarchive, while make_tar_bz2_bomb()
 * writes the tar header by hand and joins bzip2 streams, so it compresses its block of zeros only
 * once. The server's handler and the test thread share the files and request counts under mutex_.
 */
#include "support/fake_release_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace corvel::test {

namespace {

struct WriterDeleter {
  void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryDeleter {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// libarchive's write callback: `user` is the string given to archive_write_open(), and returning
// the full length says that everything was taken.
la_ssize_t append_to_string(archive*, void* user, const void* buffer, size_t length) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

void add_entry(archive* writer, const ArchiveEntry& source) {
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), source.path.c_str());
  // A type that is set takes precedence over link_target; only entries with neither become regular
  // files.
  if (source.type != 0) {
    archive_entry_set_filetype(entry.get(), source.type);
    archive_entry_set_perm(entry.get(), 0755);
  } else if (source.link_target) {
    archive_entry_set_filetype(entry.get(), AE_IFLNK);
    archive_entry_set_symlink(entry.get(), source.link_target->c_str());
    archive_entry_set_perm(entry.get(), 0777);
  } else {
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(source.contents.size()));
    // For 10 bytes of contents and a sparse_size of 1000, the size becomes 1000 and bytes 0 to 9
    // are marked as data, so the rest is a hole and only 10 bytes are written below.
    if (source.sparse_size > 0) {
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(source.sparse_size));
      archive_entry_sparse_add_entry(entry.get(), 0,
                                     static_cast<la_int64_t>(source.contents.size()));
    }
  }
  EXPECT_EQ(archive_write_header(writer, entry.get()), ARCHIVE_OK) << archive_error_string(writer);
  if (!source.link_target && !source.contents.empty()) {
    archive_write_data(writer, source.contents.data(), source.contents.size());
  }
}

// `bytes` as one bzip2 stream.
std::string bzip2_of(const std::string& bytes) {
  std::string compressed;
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
  archive_write_add_filter_bzip2(writer.get());
  // The raw format adds no tar layer, only the data itself, but it still needs an entry header
  // before the data.
  archive_write_set_format_raw(writer.get());
  archive_write_set_bytes_in_last_block(writer.get(), 1);  // no padding: streams are joined
  archive_write_open(writer.get(), &compressed, nullptr, append_to_string, nullptr);
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
  EXPECT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK) << archive_error_string(writer.get());
  archive_write_data(writer.get(), bytes.data(), bytes.size());
  archive_write_close(writer.get());
  return compressed;
}

// The 512-byte ustar header of a regular file of `size` bytes.
std::string tar_header(const std::string& path, std::uint64_t size) {
  // The fields sit at the fixed offsets of the ustar format, and the zero fill ends or pads each
  // of them. The name field takes at most 100 bytes of `path`.
  std::string header(512, '\0');
  path.copy(header.data(), 100);
  std::snprintf(header.data() + 100, 8, "%07o", 0644u);
  std::snprintf(header.data() + 108, 8, "%07o", 0u);
  std::snprintf(header.data() + 116, 8, "%07o", 0u);
  // Eleven octal digits and a NUL, enough for sizes below 8 GiB; 4 MiB becomes "00020000000".
  std::snprintf(header.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(header.data() + 136, 12, "%011o", 0u);
  // The checksum is defined over the header with its own field filled with spaces, so they go in
  // before the sum. Later six digits and a NUL replace the first seven, and the last space stays.
  header.replace(148, 8, 8, ' ');
  header[156] = '0';
  // The literal is split so that "\0" does not swallow the following zeros as one octal escape;
  // the explicit 8 keeps the embedded NUL.
  header.replace(257, 8, std::string("ustar\0" "00", 8));
  unsigned sum = 0;
  for (const char c : header) sum += static_cast<unsigned char>(c);
  std::snprintf(header.data() + 148, 8, "%06o", sum);
  return header;
}

}  // namespace

std::string make_tar_bz2_bomb(const std::string& path, std::uint64_t bytes) {
  constexpr std::uint64_t kZerosPerStream = std::uint64_t{4} << 20;
  const std::string zeros = bzip2_of(std::string(kZerosPerStream, '\0'));
  std::string bomb = bzip2_of(tar_header(path, bytes));
  // bzip2 streams joined end to end unpack as one. The count rounds up: 10 MiB takes three streams
  // of 4 MiB, and the 2 MiB too many read as the zero blocks that end a tar.
  for (std::uint64_t written = 0; written < bytes; written += kZerosPerStream) bomb += zeros;
  return bomb;
}

std::string make_tar_bz2(const std::vector<ArchiveEntry>& entries) {
  std::string bytes;
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
  archive_write_add_filter_bzip2(writer.get());
  // Writes plain ustar headers and adds pax records only for what those cannot express.
  archive_write_set_format_pax_restricted(writer.get());
  archive_write_open(writer.get(), &bytes, nullptr, append_to_string, nullptr);
  for (const ArchiveEntry& entry : entries) add_entry(writer.get(), entry);
  // Flushes what the compressor still holds into `bytes`, so it must come before the return.
  archive_write_close(writer.get());
  return bytes;
}

FakeReleaseFiles::FakeReleaseFiles()
    : server_([this](httplib::Server& server) {
        server.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
          std::lock_guard<std::mutex> guard(mutex_);
          ++requests_[request.path];
          const auto found = files_.find(request.path);
          if (found == files_.end()) {
            response.status = 404;
            response.set_content("Not Found", "text/plain");
            return;
          }
          // Refers into files_, so the lock stays held until serve_body() has returned.
          const File& file = found->second;
          serve_body(response, file.body, file.delivery, file.cut_at, "application/octet-stream");
        });
      }) {}

void FakeReleaseFiles::set_file(const std::string& path, std::string body,
                                BodyDelivery delivery, std::size_t cut_at) {
  std::lock_guard<std::mutex> guard(mutex_);
  files_[path] = File{std::move(body), delivery, cut_at};
}

int FakeReleaseFiles::requests(const std::string& path) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = requests_.find(path);
  return found == requests_.end() ? 0 : found->second;
}

}  // namespace corvel::test
