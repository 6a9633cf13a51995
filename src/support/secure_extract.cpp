#include "support/secure_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>

namespace corvel::support {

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
// refused by is_safe_relative_path because every name is re-rooted under the folder.
constexpr int kExtractFlags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

std::string reason(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? text : "unknown archive error";
}

bool is_safe_relative_path(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  const fs::path path(name);
  return path.is_relative() &&
         std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

Result<Reader> open_archive(const fs::path& archive_path, ArchiveFormat format) {
  Reader reader(archive_read_new());
  if (!reader) return fail("cannot create an archive reader");
  if (format == ArchiveFormat::tar_bz2) {
    archive_read_support_filter_bzip2(reader.get());
    archive_read_support_format_tar(reader.get());
  } else {
    archive_read_support_format_zip(reader.get());
  }
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), kReadBlockBytes) !=
      ARCHIVE_OK) {
    return fail(reason(reader.get()));
  }
  return reader;
}

Result<Writer> open_disk_writer(ArchiveModes modes) {
  Writer writer(archive_write_disk_new());
  if (!writer) return fail("cannot create an archive writer");
  archive_write_disk_set_options(
      writer.get(), kExtractFlags | (modes == ArchiveModes::as_packaged ? ARCHIVE_EXTRACT_PERM : 0));
  return writer;
}

// What an entry of an application tree may keep of its mode: nothing set-id or writable by
// anyone but its owner, and always what this user needs to copy the tree and remove it again.
void limit_mode(archive_entry* entry) {
  const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
  const mode_t owner = folder ? S_IRWXU : (S_IRUSR | S_IWUSR);
  archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | owner);
}

// Only regular files, folders and links: a device node or a pipe has no place in a download.
Result<void> check_kind(archive_entry* entry, ArchiveLinks links) {
  const auto kind = archive_entry_filetype(entry);
  if (kind == AE_IFREG || kind == AE_IFDIR) return success();
  const char* name = archive_entry_pathname(entry);
  if (kind == AE_IFLNK && links == ArchiveLinks::inside_folder) {
    const char* target = archive_entry_symlink(entry);
    if (is_safe_relative_path(target)) return success();
    return fail(std::string("symbolic link leaves the folder: ") + name + " -> " +
                (target != nullptr ? target : ""));
  }
  return fail(std::string("unsupported entry type: ") + name);
}

// Re-roots the entry's name and hard-link target under `folder`.
Result<void> place_under(archive_entry* entry, const fs::path& folder, ArchiveLinks links) {
  const char* name = archive_entry_pathname(entry);
  if (!is_safe_relative_path(name)) {
    return fail(std::string("unsafe entry path: ") + (name != nullptr ? name : ""));
  }
  if (const char* link = archive_entry_hardlink(entry)) {
    if (links == ArchiveLinks::refused) return fail(std::string("unsupported entry type: ") + name);
    if (!is_safe_relative_path(link)) return fail(std::string("unsafe link target: ") + link);
    archive_entry_set_hardlink(entry, (folder / link).c_str());
  } else if (auto kind = check_kind(entry, links); !kind) {
    return kind;
  }
  archive_entry_set_pathname(entry, (folder / name).c_str());
  return success();
}

// What an extraction has written so far, against its limits.
struct Budget {
  ExtractLimits limits;
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;

  Result<void> charge(std::uint64_t more) {
    if (more > limits.max_bytes - std::min(bytes, limits.max_bytes)) {
      return fail("the archive unpacks to more than " + std::to_string(limits.max_bytes) +
                  " bytes");
    }
    bytes += more;
    return success();
  }
};

// A file counts by the larger of its declared size and the extent its data blocks reach: a
// sparse entry carries few bytes but unpacks to a file of its whole declared size.
Result<void> copy_data(archive* reader, archive* writer, std::uint64_t declared, Budget& budget) {
  std::uint64_t counted = declared;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return success();
    if (status < ARCHIVE_WARN) return fail(reason(reader));
    const std::uint64_t extent = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
    if (extent > counted) {
      if (auto charged = budget.charge(extent - counted); !charged) return charged;
      counted = extent;
    }
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
      return fail(reason(writer));
    }
  }
}

Result<void> extract_entry(archive* reader, archive* writer, archive_entry* entry,
                           const fs::path& folder, ArchiveLinks links, ArchiveModes modes,
                           Budget& budget) {
  if (++budget.entries > budget.limits.max_entries) {
    return fail("the archive holds more than " + std::to_string(budget.limits.max_entries) +
                " entries");
  }
  if (auto placed = place_under(entry, folder, links); !placed) return placed;
  if (modes == ArchiveModes::as_packaged) limit_mode(entry);
  const auto declared =
      static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
  // Before anything of the entry is written.
  if (auto charged = budget.charge(declared); !charged) return charged;
  if (archive_write_header(writer, entry) < ARCHIVE_WARN) return fail(reason(writer));
  if (declared > 0) {
    if (auto copied = copy_data(reader, writer, declared, budget); !copied) return copied;
  }
  if (archive_write_finish_entry(writer) < ARCHIVE_WARN) return fail(reason(writer));
  return success();
}

}  // namespace

Result<void> extract_archive_securely(const fs::path& archive_path, const fs::path& destination,
                                      ArchiveFormat format, ArchiveLinks links,
                                      ExtractLimits limits, ArchiveModes modes) {
  // Resolved first: libarchive refuses to write through any link, the destination's own included.
  std::error_code error;
  const fs::path folder = fs::canonical(destination, error);
  if (error) return fail(destination.string() + ": " + error.message());
  auto reader = open_archive(archive_path, format);
  if (!reader) return std::move(reader).take_error();
  auto writer = open_disk_writer(modes);
  if (!writer) return std::move(writer).take_error();
  Budget budget{limits};
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader->get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return fail(reason(reader->get()));
    if (auto extracted = extract_entry(reader->get(), writer->get(), entry, folder, links, modes, budget);
        !extracted) {
      return extracted;
    }
  }
  if (archive_write_close(writer->get()) != ARCHIVE_OK) return fail(reason(writer->get()));
  return success();
}

}  // namespace corvel::support
