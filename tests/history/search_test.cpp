// Full-text search through the index the triggers keep, with what users actually type.
#include <gtest/gtest.h>

#include "history_fixture.h"

namespace corvel::test {
namespace {

// Stores records, searches them by typed text and checks which ones come back and how their
// snippets look. Most tests go through found, which turns a result list into a short string and
// reports a failed search as a test failure. The index is changed only through ordinary record
// calls, and check_index has SQLite compare its structures after a series of them.
class SearchTest : public HistoryDbTest {
 protected:
  // The ids found, in result order, joined by commas.
  std::string found(const std::string& query, std::optional<std::int32_t> limit = {}) {
    auto results = db->search_records(query, limit);
    EXPECT_TRUE(results) << query << ": " << results.error();
    std::string ids;
    for (const auto& result : results ? *results : std::vector<history::SearchResult>{}) {
      if (!ids.empty()) ids += ",";
      // Keeps only the last character of the id, so tests that use this need records whose ids end
      // differently.
      ids += result.id.substr(result.id.size() - 1);
    }
    return ids;
  }

  // A command to SQLite's full-text table written as an insert: it adds no row, and the statement
  // fails if the index is damaged.
  void check_index() { raw().exec("INSERT INTO records_fts(records_fts) VALUES('integrity-check')"); }
};

TEST_F(SearchTest, IndexFollowsInsertTextUpdateAndDelete) {
  store(sample_record(record_id(1), "2026-01-01T00:00:00Z", "the quarterly budget meeting"));
  auto results = db->search_records("budget");
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].id, record_id(1));
  EXPECT_EQ((*results)[0].created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ((*results)[0].duration_secs, 12.5);
  EXPECT_EQ((*results)[0].language, "english");
  EXPECT_EQ((*results)[0].snippet, "the quarterly <mark>budget</mark> meeting");

  ASSERT_TRUE(db->update_record_text(record_id(1), "a forecast review"));
  EXPECT_EQ(found("budget"), "");
  EXPECT_EQ(found("forecast"), "1");

  // Updates of other columns rewrite the one entry, never add a second.
  ASSERT_TRUE(db->save_summary(record_id(1), "s", "x"));
  ASSERT_TRUE(db->save_refined_text(record_id(1), "r"));
  ASSERT_TRUE(db->complete_record_tail(record_id(1), "a forecast review", {}));
  // A second entry for the same record would show up as "1,1".
  EXPECT_EQ(found("forecast"), "1");
  check_index();

  ASSERT_TRUE(db->delete_record(record_id(1)));
  EXPECT_EQ(found("forecast"), "");
  check_index();
}

TEST_F(SearchTest, SnippetCutsLongTextAroundTheMatch) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "filler" + std::to_string(i) + " ";
  text += "needle";
  store(sample_record(record_id(1), "t", text));
  auto results = db->search_records("needle");
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  const std::string& snippet = (*results)[0].snippet;
  // Searching backwards from position 0 tests whether the snippet starts with the dots, which mark
  // the text cut off before the match.
  EXPECT_EQ(snippet.rfind("...", 0), 0u) << snippet;
  EXPECT_NE(snippet.find("<mark>needle</mark>"), std::string::npos) << snippet;
}

TEST_F(SearchTest, TypedQueriesFindRecordsOrNothingNeverAnError) {
  store(sample_record(record_id(1), "t", "she said \"hi\" twice"));
  store(sample_record(record_id(2), "t", "a well-known fact"));
  // Its words in order are at, time, 10, 30. So "time:10" matches as neighbours, while "at:10"
  // does not, as "time" stands between them.
  store(sample_record(record_id(3), "t", "meeting at time: 10:30"));
  store(sample_record(record_id(4), "t", "notes (draft) follow"));
  // Holds the words that query syntax uses as operators, so that typing NOT or AND must find them
  // as plain words.
  store(sample_record(record_id(5), "t", "cats AND dogs OR NOT birds"));
  const std::pair<const char*, const char*> cases[] = {
      {"\"", ""},
      {"\"hi", "1"},
      {"\"hi\"", "1"},
      {"said \"hi\"", "1"},
      {"well-known", "2"},
      {"-known", "2"},
      {"time:", "3"},
      {"10:30", "3"},
      {"time:10", "3"},  // punctuation inside a term splits it into adjacent words
      {"at:10", ""},
      {"(draft", "4"},
      {"draft)", "4"},
      {"NOT", "5"},
      {"AND dogs", "5"},
      {"NEAR(cats dogs)", ""},
      {"dog*", ""},  // a star is text, not a prefix search
      {"*", ""},
      {"^", ""},
      {"'", ""},
      {"", ""},
      {"   \t ", ""},
      {"nothing-like-this", ""},
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(found(query), expected);
  }
}

TEST_F(SearchTest, AllTermsMustMatchAndTheLimitHolds) {
  for (int n = 0; n < 25; ++n) {
    store(sample_record(record_id(n), "t", n % 2 == 0 ? "alpha beta" : "alpha gamma"));
  }
  auto all = db->search_records("alpha");
  ASSERT_TRUE(all);
  // Without a limit, 20 of the 25 matches are returned.
  EXPECT_EQ(all->size(), 20u);
  auto both = db->search_records("alpha gamma", 100);
  ASSERT_TRUE(both);
  // The odd numbers below 25 are 12. Matching either term would return all 25, as every record has
  // "alpha".
  EXPECT_EQ(both->size(), 12u);
  for (const auto& result : *both) EXPECT_NE(result.snippet.find("<mark>gamma</mark>"), std::string::npos);
}

}  // namespace
}  // namespace corvel::test
