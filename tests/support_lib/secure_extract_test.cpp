/*
 * Builds small bzip2-compressed tar files with libarchive and checks what extract_archive_securely
 * makes of them on disk. Each test describes its archive as a list of Entry values, write_tar_bz2
 * turns the list into a file inside a temporary folder, and the extraction then runs on that file.
 * The first test compares the outcome with an expected error message, the other two compare the
 * permission bits that stat reports. The archive has to be written and closed before it is
 * extracted.
 */
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "support/secure_extract.h"
#include "support/temp_folder.h"

namespace corvel::support {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  unsigned type = AE_IFREG;
  std::string target = "";  // a link's target
  int mode = 0644;
  // Used with AE_IFREG: the entry then becomes a link to target and carries no content. That
  // target is a path from the archive's root (tree/b to tree/a), while a symlink's target counts
  // from the link's own folder (tree/lib.so to lib.so.1).
  bool hard = false;
};

// A plain tar file, bzip2-compressed, with the entries as given.
void write_tar_bz2(const fs::path& path, const std::vector<Entry>& entries) {
  archive* writer = archive_write_new();
  // Filter and format have to be chosen before the archive is opened.
  archive_write_add_filter_bzip2(writer);
  archive_write_set_format_pax_restricted(writer);
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  for (const Entry& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_filetype(entry, item.type);
    archive_entry_set_perm(entry, static_cast<mode_t>(item.mode));
    if (item.type == AE_IFLNK) archive_entry_set_symlink(entry, item.target.c_str());
    if (item.hard) archive_entry_set_hardlink(entry, item.target.c_str());
    if (item.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    // The header announces the size, so it must match the single byte written below.
    if (item.type == AE_IFREG && !item.hard) archive_entry_set_size(entry, 1);
    ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
    if (item.type == AE_IFREG && !item.hard) archive_write_data(writer, "x", 1);
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and whatever the compressor still holds, so the file is
  // complete when the caller extracts it.
  archive_write_close(writer);
  archive_write_free(writer);
}

TEST(SecureExtract, RefusesEntriesThatReachOutsideOrAreNoFilesFoldersOrLinks) {
  constexpr auto inside = ArchiveLinks::inside_folder;
  constexpr auto refused = ArchiveLinks::refused;
  // The row tree/a/b -> ../c would resolve to tree/c, still below the extraction folder, and is
  // refused all the same. A link to a neighbour in its own folder passes with inside_folder; with
  // refused, symbolic and hard links alike are reported as unsupported entries.
  const struct {
    const char* name;
    std::vector<Entry> entries;
    ArchiveLinks links;
    const char* error;  // prefix; empty: the extraction succeeds
  } cases[] = {
      {"device", {{"tree/null", AE_IFCHR}}, inside, "unsupported entry type: tree/null"},
      {"pipe", {{"tree/pipe", AE_IFIFO}}, inside, "unsupported entry type: tree/pipe"},
      {"hard link out", {{"tree/passwd", AE_IFREG, "/etc/passwd", 0644, true}}, inside,
       "unsafe link target: /etc/passwd"},
      {"symlink up and back in", {{"tree/a", AE_IFDIR, "", 0755}, {"tree/a/b", AE_IFLNK, "../c"}},
       inside, "symbolic link leaves the folder: tree/a/b -> ../c"},
      {"symlink down", {{"tree/lib.so.1"}, {"tree/lib.so", AE_IFLNK, "lib.so.1"}}, inside, ""},
      {"symlink down where links are refused",
       {{"tree/lib.so.1"}, {"tree/lib.so", AE_IFLNK, "lib.so.1"}}, refused,
       "unsupported entry type: tree/lib.so"},
      {"hard link inside where links are refused",
       {{"tree/a"}, {"tree/b", AE_IFREG, "tree/a", 0644, true}}, refused,
       "unsupported entry type: tree/b"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so nothing extracted by an earlier row can affect a later one.
    test::TempFolder temp;
    const fs::path archive = temp.path() / "a.tar.bz2";
    write_tar_bz2(archive, c.entries);
    const fs::path folder = temp.path() / "out";
    fs::create_directory(folder);
    auto extracted = extract_archive_securely(archive, folder, ArchiveFormat::tar_bz2, c.links);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(extracted.ok()) << c.name << ": " << extracted.error();
    } else {
      ASSERT_FALSE(extracted.ok()) << c.name;
      EXPECT_TRUE(extracted.error().starts_with(c.error)) << c.name << ": " << extracted.error();
    }
  }
}

TEST(SecureExtract, KeepsTheExecutableBitButNotSetUserId) {
  test::TempFolder temp;
  const fs::path archive = temp.path() / "a.tar.bz2";
  write_tar_bz2(archive, {{"tool", AE_IFREG, "", 04755}});
  ASSERT_TRUE(extract_archive_securely(archive, temp.path(), ArchiveFormat::tar_bz2,
                                      ArchiveLinks::refused)
                  .ok());
  struct stat info {};
  ASSERT_EQ(::stat((temp.path() / "tool").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & S_ISUID, 0u);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
}

// An application tree keeps its modes whatever the umask (the application's is 077), but never
// anything set-id or writable by anyone but its owner, and always what its owner needs to copy and remove it.
TEST(SecureExtract, AsPackagedKeepsTheModesOthersNeedAndNoMore) {
  const struct {
    const char* name;
    unsigned type;
    int mode;
    // The rows follow one rule: keep the bits in 0755, then add 0600 for a file or 0700 for a
    // folder. So 0666 loses the write bits of group and others and becomes 0644, 0444 gains the
    // owner's write bit and becomes 0644, and a folder with 0000 becomes 0700.
    mode_t as_packaged;
  } cases[] = {
      {"tree", AE_IFDIR, 0755, 0755},
      {"tree/tool", AE_IFREG, 0755, 0755},
      {"tree/data", AE_IFREG, 0644, 0644},
      {"tree/set-user-id", AE_IFREG, 04755, 0755},
      {"tree/set-group-id", AE_IFREG, 02755, 0755},
      {"tree/open-to-all", AE_IFREG, 0666, 0644},
      {"tree/group-writable", AE_IFREG, 0775, 0755},
      {"tree/read-only", AE_IFREG, 0444, 0644},
      {"tree/sticky", AE_IFDIR, 01777, 0755},
      {"tree/locked", AE_IFDIR, 0000, 0700},
  };
  std::vector<Entry> entries;
  for (const auto& c : cases) entries.push_back({c.name, c.type, "", c.mode});
  test::TempFolder temp;
  const fs::path archive = temp.path() / "a.tar.bz2";
  write_tar_bz2(archive, entries);
  for (const ArchiveModes modes : {ArchiveModes::as_packaged, ArchiveModes::by_umask}) {
    const fs::path folder = temp.path() / (modes == ArchiveModes::as_packaged ? "packaged" : "umask");
    fs::create_directory(folder);
    // The umask belongs to the whole process, so it is put back before the assertion below can
    // leave the test. With 077 a newly created file gets no bits for group or others, so a result
    // of 0755 shows that the mode was set regardless of the umask.
    const mode_t saved = ::umask(077);
    auto extracted = extract_archive_securely(archive, folder, ArchiveFormat::tar_bz2,
                                              ArchiveLinks::refused, {}, modes);
    ::umask(saved);
    ASSERT_TRUE(extracted.ok()) << extracted.error();
    for (const auto& c : cases) {
      struct stat info {};
      ASSERT_EQ(::stat((folder / c.name).c_str(), &info), 0) << c.name;
      // By the umask: only the owner's bits, none set-id.
      const mode_t expected = modes == ArchiveModes::as_packaged ? c.as_packaged
                                                                  : static_cast<mode_t>(c.mode & 0700);
      // The mask drops the file type but keeps the set-id and sticky bits, so a leftover one fails
      // the comparison. By the umask, 04755 gives 0700 and 0444 stays at 0400.
      EXPECT_EQ(info.st_mode & 07777, expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvel::support
