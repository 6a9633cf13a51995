#include "diarization/secure_extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>

namespace corvel::diarization {

namespace fs = std::filesystem;

namespace {

struct ReaderDeleter {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
struct WriterDeleter {
  void operator()(archive* writer) const { archive_write_free(writer); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

constexpr std::size_t kReadBlockBytes = 64 * 1024;
// libarchive itself refuses ".." and writing through symbolic links; absolute names are
// refused by is_safe_entry_name because every name is re-rooted under the folder.
constexpr int kExtractFlags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

std::string reason(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? text : "unknown archive error";
}

bool is_safe_entry_name(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  const fs::path path(name);
  return path.is_relative() &&
         std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

Result<Reader> open_archive(const fs::path& archive_path) {
  Reader reader(archive_read_new());
  if (!reader) return fail("cannot create an archive reader");
  archive_read_support_filter_bzip2(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), kReadBlockBytes) !=
      ARCHIVE_OK) {
    return fail(reason(reader.get()));
  }
  return reader;
}

Result<Writer> open_disk_writer() {
  Writer writer(archive_write_disk_new());
  if (!writer) return fail("cannot create an archive writer");
  archive_write_disk_set_options(writer.get(), kExtractFlags);
  return writer;
}

// Re-roots the entry's name and hard-link target under `folder`.
Result<void> place_under(archive_entry* entry, const fs::path& folder) {
  const char* name = archive_entry_pathname(entry);
  if (!is_safe_entry_name(name)) {
    return fail(std::string("unsafe entry path: ") + (name != nullptr ? name : ""));
  }
  archive_entry_set_pathname(entry, (folder / name).c_str());
  if (const char* link = archive_entry_hardlink(entry)) {
    if (!is_safe_entry_name(link)) return fail(std::string("unsafe link target: ") + link);
    archive_entry_set_hardlink(entry, (folder / link).c_str());
  }
  return success();
}

Result<void> copy_data(archive* reader, archive* writer) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return success();
    if (status < ARCHIVE_WARN) return fail(reason(reader));
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
      return fail(reason(writer));
    }
  }
}

// A model needs files and folders only: links, devices and FIFOs could point outside the folder
// or block whoever opens them.
bool is_plain_entry(archive_entry* entry) {
  const auto type = archive_entry_filetype(entry);
  return (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr) || type == AE_IFDIR;
}

Result<void> extract_entry(archive* reader, archive* writer, archive_entry* entry,
                           const fs::path& folder) {
  if (!is_plain_entry(entry)) {
    const char* name = archive_entry_pathname(entry);
    return fail(std::string("unsupported entry type: ") + (name != nullptr ? name : ""));
  }
  if (auto placed = place_under(entry, folder); !placed) return placed;
  if (archive_write_header(writer, entry) < ARCHIVE_WARN) return fail(reason(writer));
  if (archive_entry_size(entry) > 0) {
    if (auto copied = copy_data(reader, writer); !copied) return copied;
  }
  if (archive_write_finish_entry(writer) < ARCHIVE_WARN) return fail(reason(writer));
  return success();
}

}  // namespace

Result<void> extract_tar_bz2_securely(const fs::path& archive_path,
                                      const fs::path& destination) {
  // Resolved first: libarchive refuses to write through any link, the destination's own included.
  std::error_code error;
  const fs::path folder = fs::canonical(destination, error);
  if (error) return fail(destination.string() + ": " + error.message());
  auto reader = open_archive(archive_path);
  if (!reader) return std::move(reader).take_error();
  auto writer = open_disk_writer();
  if (!writer) return std::move(writer).take_error();
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader->get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return fail(reason(reader->get()));
    if (auto extracted = extract_entry(reader->get(), writer->get(), entry, folder); !extracted) {
      return extracted;
    }
  }
  if (archive_write_close(writer->get()) != ARCHIVE_OK) return fail(reason(writer->get()));
  return success();
}

}  // namespace corvel::diarization
