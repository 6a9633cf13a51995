// Saving a finished dictation into a real history database file: the audio copy and its
// temporary recording, the record's status and refined text, the sentences as segment rows,
// and what a failed copy or insert leaves behind.
#include <gtest/gtest.h>

#include "dictation/dictation_history.h"
#include "history/history_fixture.h"
#include "history/wav_builder.h"

namespace corvel::dictation {
namespace {

// Saves dictations through save_dictation_to_history and reads the rows and files back to see what
// was kept. A test builds a DictationRecording, with or without a temporary audio file, saves it,
// and loads the record by the returned id through stored(). The gap between recorded and
// transcribed time, together with the outcome of the audio copy, decides whether the record is
// complete or still has a tail to process.
class SaveDictation : public test::HistoryDbTest {
 protected:
  // Writes the same path on every call. Loops rely on that, because a successful save removes the
  // file and the next case needs it again. The samples form a square wave, 20 high and 20 low, so
  // the audio is not silent.
  std::string temp_recording() {
    std::vector<std::int16_t> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 40 < 20) ? 8000 : -8000;
    return folder.write("tmp/corvel-voice/recording_1.wav", test::wav16(samples)).string();
  }
  DictationRecording recording(std::optional<std::string> audio, float recorded = 5.0f,
                               float transcribed = 5.0f) {
    // The struct takes the transcribed duration before the recorded one, the reverse of this
    // helper's parameters. Both are floats, so a swap would compile and turn a tail of 1 s into -1
    // s.
    return DictationRecording{"Hello world. How are you?",
                              "Hello, world. How are you?",
                              {{"Hello world.", 0, 2, std::nullopt, std::nullopt},
                               {" How are you?", 2, 4, std::nullopt, std::nullopt}},
                              "english",
                              "whisper-base",
                              std::move(audio),
                              transcribed,
                              recorded};
  }
  history::HistoryRecordFull stored(const std::string& id) {
    auto found = db->get_record(id);
    // A fatal assertion needs a void function, so a missing record is reported here and an empty
    // one returned, which lets the caller go on without dereferencing nothing.
    EXPECT_TRUE(found.ok() && found->has_value());
    return found.ok() && found->has_value() ? **found : history::HistoryRecordFull{};
  }
};

TEST_F(SaveDictation, TheRecordPointsToItsOwnCopyAndTheTemporaryRecordingGoes) {
  const std::string temp = temp_recording();
  const SavedDictation saved = save_dictation_to_history(*db, paths, recording(temp));
  const auto full = stored(saved.record_id);
  EXPECT_EQ(full.record.source, "dictation");
  EXPECT_EQ(full.record.full_text, "Hello world. How are you?");
  EXPECT_EQ(full.record.refined_text, "Hello, world. How are you?");
  EXPECT_EQ(full.record.model_id, "whisper-base");
  EXPECT_DOUBLE_EQ(full.record.duration_secs, 5.0);
  EXPECT_TRUE(full.record.audio_copied);
  // The record must name the copy in the application's data folder, because the temporary file is
  // gone after the save.
  EXPECT_EQ(std::filesystem::path(full.record.audio_path).parent_path(),
            paths.app_data_dir() / "audio");
  EXPECT_TRUE(std::filesystem::exists(full.record.audio_path));
  ASSERT_TRUE(full.record.waveform.has_value());
  EXPECT_FALSE(full.record.waveform->empty());
  EXPECT_FALSE(std::filesystem::exists(temp));
  ASSERT_EQ(full.segments.size(), 2u);
  EXPECT_EQ(full.segments[0].text, "Hello world.");
  // The segment came in as " How are you?"; rows hold trimmed sentences, numbered from 0.
  EXPECT_EQ(full.segments[1].text, "How are you?");
  EXPECT_EQ(full.segments[1].idx, 1);
  EXPECT_FALSE(saved.tail_audio_path.has_value());
}

// The comparison is exact: one trailing blank makes the final text different and it is stored with
// that blank, while equal text leaves the field null.
TEST_F(SaveDictation, RefinedTextIsStoredOnlyWhenItDiffers) {
  for (const auto& [final_text, refined] :
       {std::pair<std::string, std::optional<std::string>>{"Hello world. How are you?", std::nullopt},
        {"Hello world. How are you? ", "Hello world. How are you? "}}) {
    auto dictation = recording(std::nullopt);
    dictation.final_text = final_text;
    const SavedDictation saved = save_dictation_to_history(*db, paths, dictation);
    EXPECT_EQ(stored(saved.record_id).record.refined_text, refined);
  }
}

TEST_F(SaveDictation, OnlyATailThatCanRunLeavesTheRecordProcessing) {
  // A tail needs at least one second of untranscribed audio and a stored copy: 10.0 - 9.0 = 1.0
  // gives "processing", 9.99 - 9.0 = 0.99 gives "completed".
  const struct {
    const char* name;
    bool audio;          // a temporary recording is given
    bool audio_present;  // and it exists, so the copy succeeds
    float recorded, transcribed;
    const char* status;
    bool tail;
  } cases[] = {
      {"a second untranscribed with a copy", true, true, 10.0f, 9.0f, "processing", true},
      {"just under a second", true, true, 9.99f, 9.0f, "completed", false},
      {"everything transcribed", true, true, 5.0f, 5.0f, "completed", false},
      // Nothing would ever finish a processing record without its stored audio.
      {"the copy failed", true, false, 10.0f, 9.0f, "completed", false},
      {"no audio at all", false, false, 10.0f, 9.0f, "completed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> audio;
    // gone.wav is never written, so the path is given but the copy has nothing to read.
    if (c.audio) audio = c.audio_present ? temp_recording() : (folder.path() / "tmp/gone.wav").string();
    const SavedDictation saved =
        save_dictation_to_history(*db, paths, recording(audio, c.recorded, c.transcribed));
    const auto full = stored(saved.record_id);
    EXPECT_EQ(full.record.status, c.status);
    EXPECT_EQ(saved.tail_audio_path.has_value(), c.tail);
    if (c.tail) {
      // Whoever finishes the tail gets the stored copy, not the temporary path, which no longer
      // exists by then.
      EXPECT_EQ(*saved.tail_audio_path, full.record.audio_path);
    }
    EXPECT_FLOAT_EQ(saved.recorded_duration, c.recorded);
    EXPECT_FLOAT_EQ(saved.transcribed_duration, c.transcribed);
    // After a failed copy the record keeps the path it was given, and audio_copied tells that the
    // file is not the history's own.
    if (c.audio && !c.audio_present) {
      EXPECT_EQ(full.record.audio_path, *audio);
      EXPECT_FALSE(full.record.audio_copied);
    }
    if (!c.audio) {
      EXPECT_EQ(full.record.audio_path, "");
    }
  }
}

TEST_F(SaveDictation, AFailedInsertKeepsTheTemporaryRecording) {
  // The trigger is part of the database schema, so it also aborts the insert made through db.
  raw().exec("CREATE TRIGGER refuse BEFORE INSERT ON records BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const std::string temp = temp_recording();
  // With 10 s recorded and 9 s transcribed a stored record would have a tail, so the empty path
  // below comes from the failed insert.
  const SavedDictation saved = save_dictation_to_history(*db, paths, recording(temp, 10.0f, 9.0f));
  EXPECT_TRUE(std::filesystem::exists(temp)) << "the only audio of a dictation that was not stored";
  EXPECT_FALSE(saved.tail_audio_path.has_value()) << "no record to finish";
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM records"), "0");
  // The id is returned even though no row carries it, so a non-empty id is no proof that the
  // dictation was stored.
  EXPECT_FALSE(saved.record_id.empty());
}

}  // namespace
}  // namespace corvel::dictation
