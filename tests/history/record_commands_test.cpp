// The bodies of create_history_record, save_tail_segments and delete_history_record on a real
// database and audio folder.
#include <gtest/gtest.h>

#include "history/record_commands.h"
#include "history_fixture.h"
#include "wav_builder.h"

namespace corvel::test {
namespace {

using history::create_history_record;
using history::delete_history_record;
using history::save_tail_segments;

// Each test gets its own fixture object, and with it a new temp folder and database, so the fixed
// ids and the row counts below cannot collide between tests.
class RecordCommandsTest : public HistoryDbTest {
 protected:
  // Spelled out here instead of being asked of the code under test, so a change of the copy's
  // location makes the tests fail.
  std::filesystem::path audio_dir() const { return paths.app_data_dir() / "audio"; }

  // A one-second 16 kHz recording in the temp folder.
  std::string recording(const std::string& name) {
    std::vector<std::int16_t> samples(16000);
    // A ramp from 0 to 1999 that repeats eight times, so the recording is not silent and each
    // value fits in 16 bits.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i % 2000);
    const auto file = paths.temp_dir / name;
    write_file(file, wav16(samples));
    return file.string();
  }

  // There are two layers to unwrap: the result, which may be an error, and the optional inside it,
  // which is empty when no such record exists. Either one fails the test but yields an empty
  // record, so the caller can go on without dereferencing nothing.
  history::HistoryRecordFull fetch(const std::string& id) {
    auto record = db->get_record(id);
    EXPECT_TRUE(record && *record);
    return record && *record ? **record : history::HistoryRecordFull{};
  }
};

TEST_F(RecordCommandsTest, CopiedWavRecordPointsAtItsCopyWithAWaveform) {
  auto record = sample_record(record_id(1));
  record.audio_path = recording("recording_1.wav");
  auto stored = create_history_record(*db, paths, record, {sample_segment(0, 0, "hi")}, true);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, record_id(1));

  const auto full = fetch(record_id(1));
  // The copy is named after the record id, not after recording_1.wav, and the stored path is the
  // copy's.
  EXPECT_EQ(full.record.audio_path, (audio_dir() / (record_id(1) + ".wav")).string());
  EXPECT_TRUE(full.record.audio_copied);
  ASSERT_TRUE(full.record.waveform);
  EXPECT_EQ(full.record.waveform->size(), 200u);
  EXPECT_EQ(full.segments.size(), 1u);
  EXPECT_TRUE(db->is_record_audio_path(full.record.audio_path));
}

TEST_F(RecordCommandsTest, FailedCopyStoresNothing) {
  // The source file is missing in both cases. The second still reports the id, so the id is
  // checked before the copy is tried.
  const std::pair<std::string, std::string> cases[] = {
      {record_id(1), "Failed to copy audio file: "},
      {"NOT-A-UUID", "Invalid record id: NOT-A-UUID"},
  };
  for (const auto& [id, expected_prefix] : cases) {
    SCOPED_TRACE(id);
    auto record = sample_record(id);
    record.audio_path = (paths.temp_dir / "missing.wav").string();
    auto stored = create_history_record(*db, paths, record, {}, true);
    ASSERT_FALSE(stored);
    // rfind with position 0 can match only at the start, so this tests for a prefix. What follows
    // "Failed to copy audio file: " is left open.
    EXPECT_EQ(stored.error().rfind(expected_prefix, 0), 0u) << stored.error();
  }
  EXPECT_EQ(*db->get_record_count(), 0);
  EXPECT_TRUE(folder_names(audio_dir()).empty());
}

TEST_F(RecordCommandsTest, UncopiedRecordKeepsItsPathAndIsMarkedNotCopied) {
  auto record = sample_record(record_id(1));
  record.audio_path = recording("recording_2.wav");
  record.audio_copied = true;  // what the page sent is overruled
  ASSERT_TRUE(create_history_record(*db, paths, record, {}, false));
  const auto full = fetch(record_id(1));
  EXPECT_EQ(full.record.audio_path, record.audio_path);
  EXPECT_FALSE(full.record.audio_copied);
  ASSERT_TRUE(full.record.waveform);
  EXPECT_EQ(full.record.waveform->size(), 200u);
  EXPECT_TRUE(folder_names(audio_dir()).empty());
}

TEST_F(RecordCommandsTest, WaveformOnlyFromALowerCaseWavAndNeverStopsTheStore) {
  const std::string empty_wav = (paths.temp_dir / "empty.wav").string();
  // A well-formed WAV header with no samples, so there is nothing to draw a waveform from.
  write_file(empty_wav, riff({chunk("fmt ", fmt_body(1, 16000, 16)), chunk("data", "")}));
  // Holds the same valid audio as the other recordings, so only the upper-case extension can be
  // the reason that no waveform appears.
  const std::string upper = recording("LOUD.WAV");
  const std::string m4a = (paths.temp_dir / "voice.m4a").string();
  write_file(m4a, "not really audio");
  int n = 0;
  for (const std::string& path : {empty_wav, upper, m4a}) {
    SCOPED_TRACE(path);
    auto record = sample_record(record_id(++n));
    record.audio_path = path;
    ASSERT_TRUE(create_history_record(*db, paths, record, {}, false));
    EXPECT_FALSE(fetch(record.id).record.waveform);
  }

  // This file alone would give 200 points. The two stored points show that a waveform already in
  // the record is kept and not computed again.
  auto carried = sample_record(record_id(99));
  carried.audio_path = recording("recording_3.wav");
  carried.waveform = std::vector<float>{0.25f, 1.0f};
  ASSERT_TRUE(create_history_record(*db, paths, carried, {}, false));
  EXPECT_EQ(fetch(carried.id).record.waveform, carried.waveform);
}

TEST_F(RecordCommandsTest, TailWithFullTextCompletesTheRecordWithoutItAppendsOnly) {
  auto record = sample_record(record_id(1), "t", "first part");
  record.status = "processing";
  store(record, {sample_segment(0, 0, "first part")});

  // Tail segments carry start, end, text and speaker but no idx. Without a full text the segment
  // is added while status and text stay as they were.
  ASSERT_TRUE(save_tail_segments(*db, record_id(1), std::nullopt, {{5, 6, "remote tail", "remote"}}));
  auto full = fetch(record_id(1));
  EXPECT_EQ(full.record.status, "processing");
  EXPECT_EQ(full.record.full_text, "first part");

  ASSERT_TRUE(save_tail_segments(*db, record_id(1), "first part and tail", {{6, 7, "tail", std::nullopt}}));
  full = fetch(record_id(1));
  EXPECT_EQ(full.record.status, "completed");
  EXPECT_EQ(full.record.full_text, "first part and tail");
  ASSERT_EQ(full.segments.size(), 3u);
  // The numbering continues from the stored segment 0 across both calls, giving 1 and then 2.
  EXPECT_EQ(full.segments[1].idx, 1);
  EXPECT_EQ(full.segments[2].idx, 2);

  // With neither text nor segments the call still succeeds and adds nothing.
  ASSERT_TRUE(save_tail_segments(*db, record_id(1), std::nullopt, {}));
  EXPECT_EQ(fetch(record_id(1)).segments.size(), 3u);
}

TEST_F(RecordCommandsTest, DeleteRemovesRowAndCopyButNoOtherFile) {
  auto copied = sample_record(record_id(1));
  copied.audio_path = recording("recording_4.wav");
  ASSERT_TRUE(create_history_record(*db, paths, copied, {}, true));
  auto uncopied = sample_record(record_id(2));
  uncopied.audio_path = recording("recording_5.wav");
  ASSERT_TRUE(create_history_record(*db, paths, uncopied, {}, false));

  ASSERT_TRUE(delete_history_record(*db, paths, record_id(1)));
  ASSERT_TRUE(delete_history_record(*db, paths, record_id(2)));
  // Deleting an id that has no row succeeds, and so does one that is not a UUID, so callers need
  // not check first.
  ASSERT_TRUE(delete_history_record(*db, paths, record_id(3)));
  ASSERT_TRUE(delete_history_record(*db, paths, "not-a-uuid"));
  EXPECT_EQ(*db->get_record_count(), 0);
  EXPECT_TRUE(folder_names(audio_dir()).empty());
  EXPECT_TRUE(std::filesystem::exists(uncopied.audio_path));
}

TEST_F(RecordCommandsTest, FailedRowDeleteKeepsTheAudio) {
  auto record = sample_record(record_id(1));
  record.audio_path = recording("recording_6.wav");
  ASSERT_TRUE(create_history_record(*db, paths, record, {}, true));
  // The trigger is stored in the database file, so it also applies to the connection that db
  // holds, although it is created through a second one.
  raw().exec("CREATE TRIGGER refuse BEFORE DELETE ON records BEGIN SELECT RAISE(ABORT, 'delete refused'); END");

  auto deleted = delete_history_record(*db, paths, record_id(1));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "Failed to delete record: delete refused");
  // The row has to go before the file. In the opposite order a refused delete would leave a record
  // whose audio is gone.
  EXPECT_TRUE(std::filesystem::exists(audio_dir() / (record_id(1) + ".wav")));
  EXPECT_EQ(*db->get_record_count(), 1);
}

}  // namespace
}  // namespace corvel::test
