/*
 * Checks which files the shell may serve to a page, by resolving real files in a temporary folder
 * with the predicate built from the application's paths and its history. A file passes either
 * because of the folder it lies in or because a stored record names it as its audio. The fixture
 * opens the history first, since the predicate takes it as an argument.
 */
#include "app/local_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_folder.h"
#include "history/history_db.h"
#include "shell/local_files.h"

namespace corvel::app {
namespace {

namespace fs = std::filesystem;

// A file with a few bytes in it, its folders created.
fs::path make_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "RIFF";
  return path;
}

class LocalFiles : public testing::Test {
 protected:
  LocalFiles() {
    auto opened = history::HistoryDb::open(paths_);
    EXPECT_TRUE(opened.ok()) << opened.error();
    // A failed open leaves history_ null, which is why the test that stores a record asserts it
    // first.
    if (opened) history_ = *opened;
  }

  // As the shell asks: the canonical path, judged by the predicate.
  bool admitted(const fs::path& requested) {
    auto file =
        shell::resolve_local_file(requested.string(), local_file_predicate(paths_, history_));
    return file.status == shell::LocalFile::Status::Ok;
  }

  // The order of these members matters: paths_ is built from root_, and on destruction history_ is
  // released before the folder is removed.
  test::TempFolder root_;
  support::Paths paths_ = support::Paths::under(root_.path());
  std::shared_ptr<history::HistoryDb> history_;
};

TEST_F(LocalFiles, AdmitsWhatTheSystemWritesAndNothingBeside) {
  struct Case {
    fs::path file;
    bool admitted;
  };
  const fs::path data = paths_.app_data_dir();
  // The folder "audio-other" begins with the same letters as "audio", so a plain comparison of
  // string prefixes would wrongly admit it.
  for (const Case& c : std::vector<Case>{
           {make_file(data / "audio" / "r1.wav"), true},
           {make_file(data / "chat-images" / "c1" / "1700000000000.png"), true},
           {make_file(paths_.app_temp_dir() / "recording_1700000000.wav"), true},
           {make_file(data / "history.db"), false},
           {make_file(data / "audio-other" / "r1.wav"), false},
           {make_file(root_.path() / "elsewhere.wav"), false},
       }) {
    EXPECT_EQ(admitted(c.file), c.admitted) << c.file;
  }
  // ".." and links are resolved before the predicate judges the path.
  EXPECT_FALSE(admitted(data / "audio" / ".." / "history.db"));
  fs::create_symlink(data / "history.db", data / "audio" / "link.wav");
  EXPECT_FALSE(admitted(data / "audio" / "link.wav"));
}

TEST_F(LocalFiles, AdmitsTheAudioOfAStoredRecordWhereverItLies) {
  ASSERT_TRUE(history_);
  fs::path imported = make_file(root_.path() / "imports" / "talk.wav");
  fs::path other = make_file(root_.path() / "imports" / "other.wav");
  history::HistoryRecord record;
  record.id = "5b0c1f7e-0000-4000-8000-000000000001";
  record.created_at = "2026-01-01T00:00:00+00:00";
  // Stored in canonical form because the predicate is handed the canonical path; a temporary
  // folder reached through a link would otherwise not match.
  record.audio_path = fs::canonical(imported).string();
  ASSERT_TRUE(history_->create_record(record, {}).ok());
  EXPECT_TRUE(admitted(imported));
  // Its neighbour in the same folder stays refused: a record admits its own file, not the folder
  // around it.
  EXPECT_FALSE(admitted(other));
}

}  // namespace
}  // namespace corvel::app
