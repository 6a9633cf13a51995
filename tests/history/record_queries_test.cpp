// Records, segments, tails and pins on a real database file.
#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "history/json_forms.h"
#include "history_fixture.h"

namespace corvel::test {
namespace {

using history::HistoryRecord;
using history::HistoryRecordFull;

// Drives the record database through its public calls and checks the outcome twice over: by
// reading back through the same calls, and by raw SQL on the stored rows. A test usually stores
// records with their segments, changes or breaks something, then compares what fetch returns. Raw
// SQL also plants what the calls would not write, such as null flags, blobs and triggers that
// refuse a row. The tests reuse the same few record ids and one expects a count of zero at its
// start, so each needs an empty database.
class RecordQueriesTest : public HistoryDbTest {
 protected:
  // The result has two layers: the outer one fails when the read fails, the inner one is empty
  // when the id is unknown. A test that expects either case must call get_record itself, because
  // here both count as failures.
  HistoryRecordFull fetch(const std::string& id) {
    auto record = db->get_record(id);
    EXPECT_TRUE(record) << record.error();
    EXPECT_TRUE(record && *record) << "no record " << id;
    // ASSERT macros return void and cannot be used in a function with a result, so after a failed
    // check an empty record is handed back instead of dereferencing nothing.
    return record && *record ? **record : HistoryRecordFull{};
  }

  // Values come in the order the record is read, by start time and then idx, so they rise only
  // when the start times do.
  std::vector<std::int32_t> idx_values(const std::string& id) {
    std::vector<std::int32_t> values;
    for (const auto& segment : fetch(id).segments) values.push_back(segment.idx);
    return values;
  }

  // Makes every segment insert with this text fail, as a full disk or a constraint would.
  void refuse_segment_text(const std::string& text) {
    // The text is pasted into a quoted SQL literal, so it must hold no single quote. RAISE(ABORT)
    // undoes only the failing statement; rows written earlier in the same transaction stay until
    // the code under test rolls them back, which is what these tests check. The trigger stays in
    // place afterwards, so a second call in one test would clash on its name.
    raw().exec("CREATE TRIGGER refuse BEFORE INSERT ON segments WHEN new.text = '" + text +
               "' BEGIN SELECT RAISE(ABORT, 'segment refused'); END");
  }
};

TEST_F(RecordQueriesTest, UnknownRecordIsNoneAndBareRecordHasEmptyLists) {
  // An id nobody stored is a successful read with nothing in it, not an error.
  auto missing = db->get_record(record_id(9));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  store(sample_record(record_id(1)));
  const auto full = fetch(record_id(1));
  EXPECT_TRUE(full.segments.empty());
  EXPECT_TRUE(full.pins.empty());
}

TEST_F(RecordQueriesTest, CreateStoresWhatTheCallerFilledAndOwnsItsSegments) {
  auto record = sample_record(record_id(1));
  record.audio_copied = true;
  record.is_edited = true;
  record.waveform = std::vector<float>{0.1f, 0.5f, 1.0f};
  record.status = "processing";
  record.source = "dictation";
  record.refined_text = "Hello, world.";
  // create_record ignores the summary and its scenario; save_summary is the call that writes them.
  record.summary = "not stored";
  record.summary_scenario = "meeting";
  record.transcription_error = "Transcription failed: 501";
  auto late = sample_segment(1, 0.5, "second");
  late.speaker = "Speaker 1";
  // The edited mark and the id below are filled in only to show that create_record ignores both
  // for segments, although it does keep the record's own edited mark.
  late.is_edited = true;
  late.id = 77;
  // Handed over in reverse of the expected order, so a read that merely followed insertion order
  // would fail the checks below.
  store(record, {sample_segment(2, 0.5, "third"), late, sample_segment(0, 0.0, "first")});

  const auto full = fetch(record_id(1));
  EXPECT_TRUE(full.record.audio_copied);
  EXPECT_TRUE(full.record.is_edited);
  EXPECT_EQ(full.record.waveform, record.waveform);
  // Each point is written in the shortest form that reads back as the same float. Widened to
  // double first, 0.1f would come out as 0.10000000149011612.
  EXPECT_EQ(raw().scalar("SELECT waveform FROM records"), "[0.1,0.5,1.0]");
  EXPECT_EQ(full.record.status, "processing");
  EXPECT_EQ(full.record.source, "dictation");
  EXPECT_EQ(full.record.refined_text, "Hello, world.");
  EXPECT_FALSE(full.record.summary);
  EXPECT_FALSE(full.record.summary_scenario);
  EXPECT_EQ(full.record.transcription_error, "Transcription failed: 501");
  const auto listed = db->list_records();
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(listed->front().transcription_error, "Transcription failed: 501");
  // By start time, ties by idx; new rows are unedited and belong to the record.
  ASSERT_EQ(full.segments.size(), 3u);
  // The start times are 0.0, 0.5 and 0.5: "first" leads by time, then idx 1 comes before idx 2 in
  // the tie.
  EXPECT_EQ(full.segments[0].text, "first");
  EXPECT_EQ(full.segments[1].text, "second");
  EXPECT_EQ(full.segments[2].text, "third");
  EXPECT_EQ(full.segments[1].speaker, "Speaker 1");
  // The database numbers the rows itself, and three rows in an empty table do not get as far as
  // 77.
  EXPECT_NE(full.segments[1].id, 77);
  for (const auto& segment : full.segments) {
    EXPECT_EQ(segment.record_id, record_id(1));
    EXPECT_FALSE(segment.is_edited);
  }
}

TEST_F(RecordQueriesTest, StoredWaveformTextReadsAsPointsOrNone) {
  store(sample_record(record_id(1)));
  // Each left side is an SQL literal with its own quotes, pasted into the UPDATE as it stands. An
  // empty array stays an empty list, distinct from no waveform, while text that is not an array of
  // numbers reads as none and does not fail the record.
  const std::pair<const char*, std::optional<std::vector<float>>> cases[] = {
      {"'[0.5,1]'", std::vector<float>{0.5f, 1.0f}},
      {"'[]'", std::vector<float>{}},
      {"NULL", std::nullopt},
      {"'not json'", std::nullopt},
      {"'{\"a\":1}'", std::nullopt},
      {"'[\"x\"]'", std::nullopt},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored);
    raw().exec(std::string("UPDATE records SET waveform = ") + stored);
    EXPECT_EQ(fetch(record_id(1)).record.waveform, expected);
  }
}

TEST_F(RecordQueriesTest, UnreadableFlagFailsTheRead) {
  store(sample_record(record_id(1)));
  // A null here stops the whole read, unlike a null edited mark on a segment, which the JSON test
  // below expects to read as unedited.
  raw().exec("UPDATE records SET audio_copied = NULL");
  auto record = db->get_record(record_id(1));
  ASSERT_FALSE(record);
  // The index counts from zero in the order of the selected columns, so putting a column ahead of
  // this one in the query changes the message.
  EXPECT_EQ(record.error(),
            "Failed to get record: Invalid column type Null at index: 3, name: audio_copied");
}

TEST_F(RecordQueriesTest, ListIsNewestFirstInPagesWithAPreview) {
  for (int n = 0; n < 120; ++n) {
    char created[32];
    // Minutes and seconds are zero-padded so that the strings sort as the times do: record 119
    // gets 00:01:59 and is the newest.
    std::snprintf(created, sizeof created, "2026-01-01T00:%02d:%02dZ", n / 60, n % 60);
    store(sample_record(record_id(n), created, "text " + std::to_string(n)));
  }
  // With no arguments the page holds 50 records, here 119 down to 70, so the page at offset 50
  // starts with record 69.
  auto first = db->list_records();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 50u);
  EXPECT_EQ(first->front().id, record_id(119));
  EXPECT_EQ(first->front().preview_text, "text 119");
  EXPECT_EQ(first->front().status, "completed");
  EXPECT_EQ(first->front().source, "recording");
  EXPECT_FALSE(first->front().transcription_error);

  auto second = db->list_records(std::nullopt, 50);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 50u);
  EXPECT_EQ(second->front().id, record_id(69));

  auto rest = db->list_records(-1, 100);  // a negative limit is no limit
  ASSERT_TRUE(rest);
  // Of 120 records, skipping the newest 100 leaves numbers 19 down to 0.
  EXPECT_EQ(rest->size(), 20u);
}

TEST_F(RecordQueriesTest, PreviewCountsCharactersNotBytes) {
  std::string text;
  // This character takes three bytes in UTF-8, so the text is 150 characters but 450 bytes.
  for (int i = 0; i < 150; ++i) text += "字";
  store(sample_record(record_id(1), "t", text));
  auto list = db->list_records();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The preview is 100 characters, here 300 bytes. A cut at 100 bytes would give 33 characters and
  // a broken piece of the next.
  EXPECT_EQ(list->front().preview_text, text.substr(0, 100 * std::string("字").size()));
}

TEST_F(RecordQueriesTest, DuplicateIdStoresNothingOfTheSecondCall) {
  store(sample_record(record_id(1)));
  // The segment names an id that does exist, so the foreign key would not stop it. Were it
  // inserted after the record was refused, it would attach itself to the first record, and the
  // count of zero below would catch that.
  auto again = db->create_record(sample_record(record_id(1)), {sample_segment(0, 0, "x")});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Failed to insert record: UNIQUE constraint failed: records.id");
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM segments"), "0");
}

TEST_F(RecordQueriesTest, FailedSegmentLeavesNoHalfRecordAndRetryWorks) {
  refuse_segment_text("boom");
  const auto record = sample_record(record_id(1), "t", "searchable");
  // The record and the segment "fine" go in before "boom" is refused, so both counts reach zero
  // only if the whole call is rolled back.
  auto failed = db->create_record(record, {sample_segment(0, 0, "fine"), sample_segment(1, 1, "boom")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to insert segment: segment refused");
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM records"), "0");
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM segments"), "0");

  // The trigger is still there but refuses only "boom". Storing the same id again works only
  // because the failed call left no row with it.
  store(record, {sample_segment(0, 0, "fine")});
  EXPECT_EQ(fetch(record_id(1)).segments.size(), 1u);
  auto found = db->search_records("searchable");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
}

TEST_F(RecordQueriesTest, TextEditsMarkOnlyWhatTheyChange) {
  store(sample_record(record_id(1), "t", "record text"), {sample_segment(0, 0, "segment text")});
  // Segment ids are given out by the database, so a test has to read them back before it can edit
  // a segment.
  const std::int64_t segment_id = fetch(record_id(1)).segments[0].id;

  ASSERT_TRUE(db->update_segment_text(segment_id, "new segment"));
  auto full = fetch(record_id(1));
  EXPECT_EQ(full.segments[0].text, "new segment");
  EXPECT_TRUE(full.segments[0].is_edited);
  // Without a third argument the edit touches the segment alone; the record keeps its text and its
  // unedited mark.
  EXPECT_EQ(full.record.full_text, "record text");
  EXPECT_FALSE(full.record.is_edited);

  ASSERT_TRUE(db->update_record_text(record_id(1), "new record"));
  full = fetch(record_id(1));
  EXPECT_EQ(full.record.full_text, "new record");
  EXPECT_TRUE(full.record.is_edited);
  EXPECT_EQ(full.segments[0].text, "new segment");

  auto missing = db->update_segment_text(segment_id + 1000, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Segment " + std::to_string(segment_id + 1000) + " not found");
  // Editing an unknown record succeeds and changes nothing, while an unknown segment, just above,
  // is an error. Callers cannot use this result to learn whether the record exists.
  EXPECT_TRUE(db->update_record_text(record_id(9), "nobody"));
}

// A segment edit that brings its record's text along stores both, or, when either fails, neither.
TEST_F(RecordQueriesTest, ASegmentEditWithItsRecordsTextStoresBothOrNeither) {
  HistoryRecord refined = sample_record(record_id(1), "t", "Hello wrld.");
  refined.refined_text = "Hello world.";
  store(refined, {sample_segment(0, 0, "Hello wrld."), sample_segment(1, 1, "Remote words.")});
  // A second record as a control: an update of the text that was not limited to the segment's own
  // record would change this one too.
  store(sample_record(record_id(2), "t", "untouched"), {sample_segment(0, 0, "untouched")});
  const std::int64_t segment_id = fetch(record_id(1)).segments[0].id;

  // No record id is passed, so the record is found through its segment. The given text replaces
  // the record's whole text as it is; it is not rebuilt from the segments, as the second one,
  // "Remote words.", does not appear in it.
  ASSERT_TRUE(db->update_segment_text(segment_id, "Hello there.", std::string("Hello there.")));
  auto full = fetch(record_id(1));
  EXPECT_EQ(full.segments[0].text, "Hello there.");
  EXPECT_EQ(full.record.full_text, "Hello there.");
  EXPECT_TRUE(full.record.is_edited);
  EXPECT_TRUE(full.record.refined_outdated);
  EXPECT_EQ(fetch(record_id(2)).record.full_text, "untouched");
  // Finding the new word shows that the search index followed the change of the record's text.
  EXPECT_EQ(db->search_records("there")->size(), 1u);

  // Only an update that sets full_text is refused, so the segment's own update can go through. The
  // segment still reading "Hello there." afterwards therefore shows that the call was rolled back
  // as a whole.
  raw().exec("CREATE TRIGGER refuse BEFORE UPDATE OF full_text ON records "
             "BEGIN SELECT RAISE(ABORT, 'record refused'); END");
  auto refused = db->update_segment_text(segment_id, "Hello again.", std::string("Hello again."));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to update record: record refused");
  full = fetch(record_id(1));
  EXPECT_EQ(full.segments[0].text, "Hello there.");
  EXPECT_EQ(full.record.full_text, "Hello there.");

  auto missing = db->update_segment_text(segment_id + 1000, "x", std::string("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Segment " + std::to_string(segment_id + 1000) + " not found");
  // When the segment is unknown there is no record to bring along, and no record may end up with
  // the text "x".
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM records WHERE full_text = 'x'"), "0");
}

TEST_F(RecordQueriesTest, SummaryAndRefinedTextAreStoredAndReadBack) {
  store(sample_record(record_id(1)));
  ASSERT_TRUE(db->save_summary(record_id(1), "short", "meeting"));
  ASSERT_TRUE(db->save_refined_text(record_id(1), "Refined."));
  const auto full = fetch(record_id(1));
  EXPECT_EQ(full.record.summary, "short");
  EXPECT_EQ(full.record.summary_scenario, "meeting");
  EXPECT_EQ(full.record.refined_text, "Refined.");
  // As with the record's text, saving a summary for an unknown id succeeds without storing
  // anything.
  EXPECT_TRUE(db->save_summary(record_id(9), "s", "x"));
}

// The pages mark a refined text made before the record's text last changed, after any restart.
TEST_F(RecordQueriesTest, ATextChangeOutdatesTheRefinedTextUntilTheNextRefinement) {
  HistoryRecord refined = sample_record(record_id(1), "t", "record text");
  refined.refined_text = "Refined text.";
  refined.refined_outdated = true;  // not the caller's to say
  store(refined);
  store(sample_record(record_id(2), "t", "never refined"));
  // Reads the mark by both routes and checks that they agree: the JSON has the key only when the
  // field is true and leaves it out otherwise, which is why the value needs a default of false.
  const auto outdated = [&](int n) {
    const auto text = db->get_record_json(record_id(n));
    EXPECT_TRUE(text) << text.error();
    EXPECT_EQ(fetch(record_id(n)).record.refined_outdated, Json::parse(*text).contains("refinedOutdated"));
    return Json::parse(*text).value("refinedOutdated", false);
  };
  // The record was created with the mark set to true, so false here shows that create_record did
  // not take it over.
  EXPECT_FALSE(outdated(1));

  ASSERT_TRUE(db->update_record_text(record_id(1), "record text, edited"));
  ASSERT_TRUE(db->update_record_text(record_id(2), "edited too"));
  EXPECT_TRUE(outdated(1));
  EXPECT_FALSE(outdated(2));  // no refined text to be outdated
  // The old handle is closed before the file is opened again; a plain assignment would open the
  // second while the first was still open. The mark surviving this shows that it is stored in the
  // file.
  db.reset();
  db = open_db();
  EXPECT_TRUE(outdated(1));

  ASSERT_TRUE(db->save_refined_text(record_id(1), "Refined again."));
  // Saving a refined text clears the mark, as the new one is made from the present text.
  EXPECT_FALSE(outdated(1));
}

TEST_F(RecordQueriesTest, MaxSegmentIdx) {
  store(sample_record(record_id(1)));
  // The numbers have a gap on purpose: the result must be the highest idx, 7, and not something
  // worked out from the two rows.
  store(sample_record(record_id(2)), {sample_segment(4, 0, "a"), sample_segment(7, 1, "b")});
  // With no segments the answer is -1, so that adding one gives 0 as the first idx. An unknown
  // record answers the same and is not an error.
  EXPECT_EQ(*db->get_max_segment_idx(record_id(1)), -1);
  EXPECT_EQ(*db->get_max_segment_idx(record_id(9)), -1);
  EXPECT_EQ(*db->get_max_segment_idx(record_id(2)), 7);
}

TEST_F(RecordQueriesTest, TailIsNumberedOnFromTheHighestIdx) {
  std::vector<history::Segment> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(sample_segment(i, i, "s"));
  store(sample_record(record_id(1)), ten);
  store(sample_record(record_id(2)));
  const std::vector<TranscriptionSegment> tail = {
      {20, 21, "a", "local"}, {21, 22, "b", std::nullopt}, {22, 23, "c", std::nullopt}};

  auto first = db->append_tail_segments(record_id(1), tail);
  ASSERT_TRUE(first) << first.error();
  // The stored segments hold idx 0 to 9, so the tail continues at 9 + 1 = 10.
  EXPECT_EQ(*first, 10);
  // The tail starts at 20 seconds, later than all ten stored segments, so its rows are the last
  // three in reading order.
  const auto values = idx_values(record_id(1));
  EXPECT_EQ(std::vector<std::int32_t>(values.end() - 3, values.end()),
            (std::vector<std::int32_t>{10, 11, 12}));
  EXPECT_EQ(fetch(record_id(1)).segments[10].speaker, "local");

  ASSERT_TRUE(db->append_tail_segments(record_id(2), tail));
  // With nothing stored the highest idx is -1, and numbering starts at 0.
  EXPECT_EQ(idx_values(record_id(2)), (std::vector<std::int32_t>{0, 1, 2}));
}

TEST_F(RecordQueriesTest, TailStatusAndTextChangeOnlyWithAFullText) {
  auto record = sample_record(record_id(1), "t", "partial");
  record.status = "processing";
  store(record);

  // Appending stores rows only. The record stays "processing" with its partial text until
  // complete_record_tail is called with the full one.
  ASSERT_TRUE(db->append_tail_segments(record_id(1), {{1, 2, "tail", std::nullopt}}));
  auto full = fetch(record_id(1));
  EXPECT_EQ(full.record.status, "processing");
  EXPECT_EQ(full.record.full_text, "partial");

  ASSERT_TRUE(db->complete_record_tail(record_id(1), "partial and tail", {}));
  full = fetch(record_id(1));
  EXPECT_EQ(full.record.status, "completed");
  EXPECT_EQ(full.record.full_text, "partial and tail");
  // Completing with an empty tail adds no rows and leaves the segment appended earlier in place.
  EXPECT_EQ(full.segments.size(), 1u);
}

// A recording whose transcription failed: its tail finds nothing either, and the reason stays;
// a tail that brings text after all leaves no reason behind.
TEST_F(RecordQueriesTest, ATailKeepsTheReasonForNoTextUntilItBringsText) {
  auto record = sample_record(record_id(1), "t", "");
  record.status = "processing";
  record.transcription_error = "Transcription failed";
  store(record);
  const auto reason = [&] { return fetch(record_id(1)).record.transcription_error; };

  // A text of a single space counts as no text, so the stored reason is kept.
  ASSERT_TRUE(db->complete_record_tail(record_id(1), " ", {}));
  EXPECT_EQ(reason(), "Transcription failed");
  ASSERT_TRUE(db->complete_record_tail(record_id(1), "Said after all.", {{0, 2, "Said after all.", std::nullopt}}));
  EXPECT_FALSE(reason());
  EXPECT_EQ(fetch(record_id(1)).record.full_text, "Said after all.");
}

TEST_F(RecordQueriesTest, FailedTailChangesNothing) {
  auto record = sample_record(record_id(1), "t", "before");
  record.status = "processing";
  store(record, {sample_segment(0, 0, "kept")});

  // The highest idx of an unknown record is -1 and no error, so numbering does not notice the bad
  // id; the foreign key does when the first segment goes in.
  auto unknown = db->complete_record_tail(record_id(9), "text", {{1, 2, "x", std::nullopt}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Failed to insert tail segment: FOREIGN KEY constraint failed");

  refuse_segment_text("boom");
  // "fine" is inserted before "boom" is refused, so the checks below hold only if the rows, the
  // text and the status are undone together.
  auto refused = db->complete_record_tail(
      record_id(1), "after", {{1, 2, "fine", std::nullopt}, {2, 3, "boom", std::nullopt}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to insert tail segment: segment refused");
  const auto full = fetch(record_id(1));
  EXPECT_EQ(full.record.full_text, "before");
  EXPECT_EQ(full.record.status, "processing");
  EXPECT_EQ(idx_values(record_id(1)), (std::vector<std::int32_t>{0}));

  // An append that fails half way keeps none of its rows either.
  auto appended = db->append_tail_segments(
      record_id(1), {{1, 2, "fine", std::nullopt}, {2, 3, "boom", std::nullopt}});
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), "Failed to insert tail segment: segment refused");
  EXPECT_EQ(idx_values(record_id(1)), (std::vector<std::int32_t>{0}));

  // The retry gets idx 1, right after the kept 0: the rows that were rolled back used up no
  // numbers.
  ASSERT_TRUE(db->complete_record_tail(record_id(1), "after", {{1, 2, "fine", std::nullopt}}));
  EXPECT_EQ(idx_values(record_id(1)), (std::vector<std::int32_t>{0, 1}));
}

// Finding the highest idx and inserting after it must be one indivisible step. If two callers
// could both read the same highest value, they would give their rows the same numbers.
TEST_F(RecordQueriesTest, TailsArrivingTogetherNeverShareAnIdx) {
  store(sample_record(record_id(1)));
  const std::vector<TranscriptionSegment> tail = {{0, 1, "a", "local"}, {1, 2, "b", "local"},
                                                  {2, 3, "c", "local"}};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    // The tail and the database are captured by reference, which holds because every thread is
    // joined before the test ends. An ASSERT here would only leave the lambda, not the test.
    callers.emplace_back([&] { EXPECT_TRUE(db->append_tail_segments(record_id(1), tail)); });
  }
  for (auto& caller : callers) caller.join();

  auto values = idx_values(record_id(1));
  // Reading order groups the rows by start time, so rows of different callers are mixed; sorting
  // makes them comparable.
  std::sort(values.begin(), values.end());
  // Eight callers with three segments each must yield exactly 0 to 23; a shared number or a gap
  // makes the lists differ.
  std::vector<std::int32_t> expected(24);
  for (int i = 0; i < 24; ++i) expected[i] = i;
  EXPECT_EQ(values, expected);
}

TEST_F(RecordQueriesTest, PinsGetNewIdsAndListByTime) {
  store(sample_record(record_id(1)));
  // The later pin is added first, so its id is lower although it must be listed second.
  auto late = db->add_pin(record_id(1), "late", 9.5);
  auto early = db->add_pin(record_id(1), std::nullopt, 1.25);
  ASSERT_TRUE(late && early);
  EXPECT_GT(*early, *late);

  auto pins = fetch(record_id(1)).pins;
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[0].id, *early);
  EXPECT_EQ(pins[0].time_secs, 1.25);
  EXPECT_FALSE(pins[0].label);
  EXPECT_EQ(pins[1].label, "late");

  ASSERT_TRUE(db->remove_pin(*late));
  // Removing a pin that is already gone succeeds, so a repeated request does no harm.
  EXPECT_TRUE(db->remove_pin(*late));
  EXPECT_EQ(fetch(record_id(1)).pins.size(), 1u);

  auto orphan = db->add_pin(record_id(9), std::nullopt, 1);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "Failed to add pin: FOREIGN KEY constraint failed");
}

TEST_F(RecordQueriesTest, AudioPathAllowListMatchesStoredPathsExactly) {
  store(sample_record(record_id(1)));
  // Built a second time from the same id, which relies on sample_record giving the same path each
  // time.
  const std::string stored = sample_record(record_id(1)).audio_path;
  EXPECT_TRUE(db->is_record_audio_path(stored));
  // One character too many and the bare folder are both refused, so neither a prefix nor a partial
  // match is enough. The quote in the last path must be compared as plain text and not read as
  // SQL.
  EXPECT_FALSE(db->is_record_audio_path(stored + "x"));
  EXPECT_FALSE(db->is_record_audio_path("/recordings/"));
  EXPECT_FALSE(db->is_record_audio_path("' OR 1=1 --"));
}

TEST_F(RecordQueriesTest, CountFollowsInsertsAndDeletes) {
  EXPECT_EQ(*db->get_record_count(), 0);
  store(sample_record(record_id(1)));
  store(sample_record(record_id(2)));
  ASSERT_TRUE(db->delete_record(record_id(1)));
  // The second delete finds no row yet succeeds, and it must not lower the count again: 2 - 1 = 1.
  ASSERT_TRUE(db->delete_record(record_id(1)));
  EXPECT_EQ(*db->get_record_count(), 1);
}

// The count is kept beside the rows: whatever a write leaves of them, the count says the same,
// a write that failed and was rolled back included.
TEST_F(RecordQueriesTest, CountStaysTheNumberOfStoredRecordsThroughEveryWrite) {
  history::HistoryRecord file_import = sample_record(record_id(3), "2026-01-03T00:00:00Z", "from a file");
  file_import.source = "file";
  // The steps run in order on one database and build on each other: the tail and the delete need
  // the record from the first step. The true count after each step is 1, 2, 3, 3, 3, 3, 2, 2.
  struct Step {
    const char* name;
    std::function<void()> write;
  } steps[] = {
      {"a record with segments", [&] { store(sample_record(record_id(1)), {sample_segment(0, 0, "a")}); }},
      {"a record without", [&] { store(sample_record(record_id(2))); }},
      {"an imported file's record", [&] { store(file_import, {sample_segment(0, 0, "b"), sample_segment(1, 1, "c")}); }},
      {"the same id again", [&] { EXPECT_FALSE(db->create_record(sample_record(record_id(2)), {})); }},
      {"a tail", [&] { ASSERT_TRUE(db->complete_record_tail(record_id(1), "a d", {{1, 2, "d", std::nullopt}})); }},
      {"a record whose segment fails", [&] {
         // Created and dropped within the step, so that later steps do not meet it. The record
         // itself goes in before its segment is refused, so a count raised by that insert has to
         // come back down.
         raw().exec("CREATE TRIGGER refuse BEFORE INSERT ON segments WHEN new.text = 'no' BEGIN SELECT RAISE(ABORT, 'refused'); END");
         EXPECT_FALSE(db->create_record(sample_record(record_id(4)), {sample_segment(0, 0, "no")}));
         raw().exec("DROP TRIGGER refuse");
       }},
      {"a delete", [&] { ASSERT_TRUE(db->delete_record(record_id(1))); }},
      {"a delete of an unknown id", [&] { ASSERT_TRUE(db->delete_record(record_id(9))); }},
  };
  for (const Step& step : steps) {
    step.write();
    auto count = db->get_record_count();
    ASSERT_TRUE(count) << count.error();
    // The expected value is counted afresh from the rows after every step, so a drift is reported
    // at the step that caused it. The raw query returns text, hence the conversion.
    EXPECT_EQ(std::to_string(*count), raw().scalar("SELECT COUNT(*) FROM records")) << "after " << step.name;
  }
}

// The record page's reply is written straight from the rows; it must stay, byte for byte, the
// record's JSON form as get_record reads it, whatever the texts and numbers hold.
TEST_F(RecordQueriesTest, RecordJsonTextIsTheRecordsJsonFormByteForByte) {
  // All cases share one database and run in turn, so each needs a record id of its own.
  struct Case {
    const char* name;
    HistoryRecord record;
    std::vector<history::Segment> segments;
    std::vector<std::pair<std::optional<std::string>, double>> pins;  // label, time
    std::string raw_sql;  // run on the stored rows first; {id} is the record id
  };
  // The length is given because the text holds a zero byte, at which a plain C string would end;
  // the minus one drops the closing zero.
  static const std::string kControls("\x01\x1f\x7f nul \0 byte", sizeof "\x01\x1f\x7f nul \0 byte" - 1);
  auto record = [](int n, const std::string& text) { return sample_record(record_id(n), "2026-01-01T00:00:00Z", text); };
  auto segment = [](std::int32_t idx, double start, const std::string& text, std::optional<std::string> speaker = {}) {
    auto made = sample_segment(idx, start, text);
    made.speaker = std::move(speaker);
    return made;
  };
  auto rich = record(2, "line one\nline \"two\"");
  rich.waveform = std::vector<float>{0.0f, 0.1f, 0.33333334f, 1.0f};
  rich.refined_text = "refined \\ text";
  rich.status = "processing";
  rich.source = "dictation";
  rich.audio_copied = true;
  // The sum is 0.30000000000000004 as a double, so a writer that rounds to fewer digits is caught.
  rich.duration_secs = 0.1 + 0.2;
  rich.transcription_error = "Transcription failed: \"no backend\"\n";
  auto empty_wave = record(6, "");
  empty_wave.waveform = std::vector<float>{};
  std::vector<history::Segment> many;
  // Start times fall as idx rises, from 299 * 5.4 down to 0, so the rows must really be sorted.
  // The case's SQL then sets idx 296 to 299 all to 5, which makes a tie: they come first in idx
  // order, followed by idx 295 at 21.6.
  for (int i = 0; i < 300; ++i) many.push_back(segment(i, (299 - i) * 5.4, "sentence " + std::to_string(i)));
  const std::vector<Case> cases = {
      {"bare, no segments or pins", record(1, "hello"), {}, {}, ""},
      {"quotes, newlines, controls, non-ASCII, nulls", rich,
       {segment(0, 0.0, "say \"hi\"\r\n\ttab \\ slash"), segment(1, 1.5, kControls, "Speaker 1"),
        segment(2, 2.25, "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80", "remote"), segment(3, 3.0, "", "")},
       {{std::nullopt, 1.5}, {"a \"pin\"\n", 0.25}}, ""},
      {"broken UTF-8 in texts", record(3, "cut \xe4\xb8"),
       {segment(0, 0.5, "lone \x80 byte", "\xff"), segment(1, 1.0, "surrogate \xed\xa0\x80")}, {}, ""},
      {"numbers at their edges", record(4, "n"),
       {segment(0, -0.0, "a"), segment(1, 1e-7, "b"), segment(2, 5.0, "c"), segment(3, 1e21, "d"), segment(4, 123456789.125, "e")}, {}, ""},
      {"segments by start time then idx, edited ones marked", record(5, "order"), many, {},
       "UPDATE segments SET is_edited = 1 WHERE idx % 7 = 0; UPDATE segments SET start_time = 5 WHERE idx > 295"},
      {"integer and null cells read as numbers and unedited", empty_wave, {segment(0, 1.0, "x"), segment(1, 2.0, "y")}, {},
       "UPDATE segments SET start_time = CAST(start_time AS INTEGER), is_edited = NULL WHERE record_id = '{id}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.record, c.segments);
    for (const auto& [label, time] : c.pins) ASSERT_TRUE(db->add_pin(c.record.id, label, time));
    if (!c.raw_sql.empty()) {
      std::string sql = c.raw_sql;
      // Replaces every {id}, and ends because a record id does not contain that marker. SQL
      // without it also reaches the rows of earlier cases, which does not matter as those have
      // been compared already.
      for (std::size_t at; (at = sql.find("{id}")) != std::string::npos;) sql.replace(at, 4, c.record.id);
      raw().exec(sql);
    }
    const auto text = db->get_record_json(c.record.id);
    ASSERT_TRUE(text) << text.error();
    // The expected text is built the long way, through get_record, to_json and dump_json. A change
    // to the JSON form there must be matched in get_record_json, including how broken UTF-8 and
    // number formats come out.
    EXPECT_EQ(*text, dump_json(history::to_json(fetch(c.record.id))));
  }
}

TEST_F(RecordQueriesTest, RecordJsonTextIsNullForAnUnknownIdAndFailsAsTheReadFails) {
  const auto missing = db->get_record_json(record_id(9));
  ASSERT_TRUE(missing) << missing.error();
  // An unknown id is a success holding the JSON text null, the counterpart of the empty result
  // from get_record.
  EXPECT_EQ(*missing, "null");

  store(sample_record(record_id(1)), {sample_segment(0, 0, "fine"), sample_segment(1, 1, "bad")});
  // The first segment is readable and the second is a blob, so the failure comes part way through
  // the list; the call must then return an error and not the text written so far.
  raw().exec("UPDATE segments SET text = X'00ff' WHERE idx = 1");
  const auto read = db->get_record(record_id(1));
  const auto text = db->get_record_json(record_id(1));
  ASSERT_FALSE(read.ok());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), read.error());
  EXPECT_EQ(text.error(), "Failed to collect segments: Invalid column type Blob at index: 5, name: text");
}

}  // namespace
}  // namespace corvel::test
