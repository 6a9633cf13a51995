// Refinement, summaries and custom directives of stored records against the stand-in server.
#include "language_model/record_processing.h"

#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "llm_fixture.h"

namespace corvel::language_model {
namespace {

using namespace std::chrono_literals;
using test::done_line;
using test::stream_answer;
using test::token_line;

// Builds the payload a process-update event must have. All six keys are expected each time, with
// null for a missing text or error rather than a left-out key, so a comparison also catches a
// dropped member.
Json update(const std::string& record, const std::string& mode, const std::string& token, bool done,
            const Json& full_text, const Json& error = nullptr) {
  return Json{{"recordId", record}, {"mode", mode},         {"token", token},
              {"done", done},       {"fullText", full_text}, {"error", error}};
}

// A speaker of nullopt makes a segment with no channel label. When a refine is split, such text
// joins the local channel, as the meeting tests below show.
history::Segment speaker_segment(std::int32_t idx, const std::string& text,
                                 std::optional<std::string> speaker) {
  history::Segment segment = test::sample_segment(idx, idx, text);
  segment.speaker = std::move(speaker);
  return segment;
}

// Holds the run that emits first, right after its first "process-update", until the other run
// has emitted one too: both streams have begun before either can end, however the two tasks
// happen to be scheduled. The hold gives up after a while, so a run that never comes fails the
// test instead of hanging it.
class FirstRunWaitsForTheOther : public shell::HeadlessShell {
 protected:
  // Waiting here blocks the run that is emitting. The base class gets the event before the lock is
  // taken, so the held run's first event is already passed on while it waits.
  void emit_impl(std::string_view event, const Json& payload) override {
    HeadlessShell::emit_impl(event, payload);
    if (event != "process-update") return;
    std::unique_lock lock(mutex_);
    // An empty first_ means no run has emitted yet, so the record of this event becomes the one to
    // hold. Later events of the same record match neither branch and pass straight through.
    if (!first_) {
      first_ = payload["recordId"];
      // wait_for gives up the mutex while it sleeps; otherwise the other run could not get in to
      // set other_seen_. The predicate guards against a spurious wake-up.
      other_began_.wait_for(lock, 10s, [&] { return other_seen_; });
    } else if (payload["recordId"] != *first_ && !other_seen_) {
      other_seen_ = true;
      other_began_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable other_began_;
  std::optional<Json> first_;
  bool other_seen_ = false;
};

class RecordProcessingTest : public test::LanguageModelTest {
 protected:
  void SetUp() override { download_llm(); }

  void store(const history::HistoryRecord& record, const std::vector<history::Segment>& segments = {}) {
    ASSERT_TRUE(db->create_record(record, segments));
  }

  history::HistoryRecord stored(const std::string& id) { return db->get_record(id).value()->record; }

  // Runs the command and waits for its task.
  void run(ProcessRecordArgs args) {
    // A refused command has no task, so the ASSERT returns before join. Joining means the closing
    // event and the stored record can be read as soon as run returns.
    auto task = process_record(context(), std::move(args));
    ASSERT_TRUE(task) << task.error();
    task->join();
  }
};

// A row that breaks two rules shows the order: a blank record with the unknown mode Refine reports
// the missing text, so the text is checked before the mode. Mode names are case-sensitive.
TEST_F(RecordProcessingTest, InputsAreCheckedInOrderBeforeAnythingStarts) {
  store(test::sample_record(test::record_id(1)));
  store(test::sample_record(test::record_id(2), "2026-01-01T00:00:00Z", " \n\t "));
  struct Case {
    std::string record;
    std::string mode;
    bool llm_downloaded;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", "refine", true, "Record not found: missing"},
      {test::record_id(2), "summarize", true, "Record has no transcription text to process"},
      {test::record_id(2), "Refine", true, "Record has no transcription text to process"},
      {test::record_id(1), "refine", false,
       "No LLM model downloaded. Please download a language model from Settings."},
      {test::record_id(1), "Refine", true, "Unknown mode: Refine"},
      {test::record_id(1), "translate", true, "Unknown mode: translate"},
  };
  for (const auto& c : cases) {
    // SetUp has already placed the marker, and a former row may have too, so the folder is cleared
    // before each row decides whether the model is there.
    std::filesystem::remove_all(models::get_cache_dir(paths));
    if (c.llm_downloaded) download_llm();
    auto started = process_record(context(), {c.record, c.mode, {}, {}});
    ASSERT_FALSE(started) << c.record << " " << c.mode;
    EXPECT_EQ(started.error(), c.error);
  }
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(RecordProcessingTest, EachModeSendsItsPromptsAndStoresItsResult) {
  constexpr const char* kSystem =
      "You are an expert summarizer. Read the transcription below and produce a clear, structured "
      "summary.";
  constexpr const char* kConcise = "Provide a concise summary.";
  struct Case {
    std::string mode;
    std::optional<std::string> scenario;
    std::optional<std::string> custom;
    Json system_prompt;  // null: not sent
    Json directive;
    Json refined;  // what the record holds afterwards
    Json summary;
    Json stored_scenario;
  };
  // A summary with no scenario uses the general directive and is stored as general. An unknown
  // scenario such as weekly falls back to the concise directive but keeps its own name, and custom
  // does the same when no text is given. Mode custom stores nothing: its result reaches the page
  // through the events.
  const std::vector<Case> cases = {
      {"refine", {}, {}, nullptr, nullptr, "Result", nullptr, nullptr},
      {"summarize", {}, {}, kSystem,
       "Provide a concise overview of the main topics discussed, key points, and any conclusions.",
       nullptr, "Result", "general"},
      {"summarize", "meeting", {}, kSystem,
       "Focus on: decisions made, action items with owners, key discussion points, and next steps.",
       nullptr, "Result", "meeting"},
      {"summarize", "lecture", {}, kSystem,
       "Focus on: main topics covered, key concepts explained, examples given, and takeaways.",
       nullptr, "Result", "lecture"},
      {"summarize", "interview", {}, kSystem,
       "Focus on: candidate's key qualifications, notable responses, interviewer's concerns, and "
       "overall assessment.",
       nullptr, "Result", "interview"},
      {"summarize", "custom", "Only the dates.", kSystem, "Only the dates.", nullptr, "Result",
       "custom"},
      {"summarize", "custom", {}, kSystem, kConcise, nullptr, "Result", "custom"},
      {"summarize", "weekly", {}, kSystem, kConcise, nullptr, "Result", "weekly"},
      {"custom", {}, "Translate to French.", nullptr, "Translate to French.", nullptr, nullptr,
       nullptr},
      {"custom", {}, {}, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  Json answers = Json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The tokens add up to Result, while the done line wraps it in control tokens and a line
    // break. Both the closing event and the record must hold the bare word, so the final text is
    // cleaned for both.
    answers.push_back(stream_answer(token_line("Res") + token_line("ult") +
                                    done_line("<|im_start|>Result<|im_end|>\n")));
  }
  start_server(Json{{"/process", answers}});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.mode + " " + c.scenario.value_or("-") + " " + c.custom.value_or("-"));
    const std::string id = test::record_id(static_cast<int>(i) + 1);
    store(test::sample_record(id, "2026-01-01T00:00:00Z", "the whole text"));
    // Events pile up in the shell across rows, so they are cleared to leave this run's three. The
    // request log is not cleared, which is why row i reads request i.
    shell.clear_records();
    run({id, c.mode, c.scenario, c.custom});

    const Json request = requests("/process").at(i);
    EXPECT_EQ(request.value("text", ""), "the whole text");
    EXPECT_EQ(request.value("mode", ""), c.mode);
    EXPECT_EQ(request.value("language", ""), "english");
    EXPECT_EQ(request.contains("system_prompt") ? request["system_prompt"] : Json(), c.system_prompt);
    EXPECT_EQ(request.contains("directive") ? request["directive"] : Json(), c.directive);
    EXPECT_FALSE(request.contains("max_tokens"));

    EXPECT_EQ(payloads("process-update"),
              (std::vector<Json>{update(id, c.mode, "Res", false, nullptr),
                                 update(id, c.mode, "ult", false, nullptr),
                                 update(id, c.mode, "", true, "Result")}));
    const auto record = stored(id);
    EXPECT_EQ(json_or_null(record.refined_text), c.refined);
    EXPECT_EQ(json_or_null(record.summary), c.summary);
    EXPECT_EQ(json_or_null(record.summary_scenario), c.stored_scenario);
    EXPECT_EQ(record.full_text, "the whole text");
  }
}

TEST_F(RecordProcessingTest, StreamedTokensLoseControlTokensButKeepTheirBlanks) {
  // A token loses its control tokens but is not trimmed: the blank in " world" and the line break
  // after the comma stay, and <|im_end|> turns into an empty token that is still sent. The full
  // text is trimmed as well, so the closing event carries no outer blanks.
  start_server(Json{{"/process", {stream_answer(token_line("Hello") + token_line(" world") +
                                                token_line("<|im_end|>") + token_line(",\n") +
                                                done_line("  Hello world, again <|im_end|> "))}}});
  const std::string id = test::record_id(1);
  store(test::sample_record(id));
  run({id, "refine", {}, {}});
  EXPECT_EQ(payloads("process-update"),
            (std::vector<Json>{update(id, "refine", "Hello", false, nullptr),
                               update(id, "refine", " world", false, nullptr),
                               update(id, "refine", "", false, nullptr),
                               update(id, "refine", ",\n", false, nullptr),
                               update(id, "refine", "", true, "Hello world, again")}));
  EXPECT_EQ(stored(id).refined_text, "Hello world, again");
}

TEST_F(RecordProcessingTest, TraditionalChineseRecordsGetTraditionalOutput) {
  // The server answers in simplified characters. The record's language makes both the tokens and
  // the full text go through conversion, 简体 becoming 簡體, so the page shows the same script while
  // streaming as the record keeps.
  start_server(Json{{"/process", {stream_answer(token_line("简体") + done_line("简体中文"))}}});
  const std::string id = test::record_id(1);
  auto record = test::sample_record(id, "2026-01-01T00:00:00Z", "原文");
  record.language = "traditional_chinese";
  store(record);
  run({id, "refine", {}, {}});
  EXPECT_EQ(payloads("process-update"),
            (std::vector<Json>{update(id, "refine", "簡體", false, nullptr),
                               update(id, "refine", "", true, "簡體中文")}));
  EXPECT_EQ(stored(id).refined_text, "簡體中文");
}

// A run that never finishes still tells the page it is over and why, and keeps the stored text.
TEST_F(RecordProcessingTest, AnUnfinishedOrFailedRunEndsWithOneClosingEventAndStoresNothing) {
  struct Case {
    std::string name;
    Json answer;
    std::vector<std::string> tokens;
    Json error;  // of the closing event
  };
  // A line that is not data, such as "event: junk", yields no event. A done line without full_text
  // counts as a finished stream, so its error is null, but there is no result to store.
  const std::vector<Case> cases = {
      {"no done line", stream_answer(token_line("a") + token_line("b") + "event: junk\n"), {"a", "b"},
       "Stream ended before the answer was complete"},
      {"server error", Json{{"status", 500}, {"body", "boom"}}, {}, "Process failed (500 Internal Server Error): boom"},
      {"done line without full text",
       stream_answer(token_line("a") + test::data_line(Json{{"token", ""}, {"done", true}})),
       {"a"}, nullptr},
  };
  Json answers = Json::array();
  for (const auto& c : cases) answers.push_back(c.answer);
  start_server(Json{{"/process", answers}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = test::record_id(static_cast<int>(i) + 1);
    store(test::sample_record(id));
    // An earlier refinement is put in place first, so the last check can tell kept text from text
    // overwritten with nothing.
    ASSERT_TRUE(db->save_refined_text(id, "earlier refinement"));
    shell.clear_records();
    run({id, "refine", {}, {}});
    const auto events = payloads("process-update");
    ASSERT_EQ(events.size(), cases[i].tokens.size() + 1);
    for (std::size_t t = 0; t < cases[i].tokens.size(); ++t) {
      EXPECT_EQ(events[t], update(id, "refine", cases[i].tokens[t], false, nullptr));
    }
    EXPECT_EQ(events.back(), update(id, "refine", "", true, nullptr, cases[i].error));
    EXPECT_EQ(stored(id).refined_text, "earlier refinement");
  }
}

// A record with two channels. Segments are joined per channel in order: "Hi " and the unlabelled
// "there" give "Hi there" for local, "Yo" and " man" give "Yo man" for remote. The full text
// differs from both, so a request shows which source was used.
class MeetingRecordTest : public RecordProcessingTest {
 protected:
  const std::string id = test::record_id(7);
  void SetUp() override {
    RecordProcessingTest::SetUp();
    store(test::sample_record(id, "2026-01-01T00:00:00Z", "full meeting text"),
          {speaker_segment(0, "Hi ", "local"), speaker_segment(1, "Yo", "remote"),
           speaker_segment(2, "there", std::nullopt), speaker_segment(3, " man", "remote")});
  }
};

TEST_F(MeetingRecordTest, RefineSendsEachChannelAndStoresBothResults) {
  start_server(Json{{"/process",
                     {stream_answer(token_line("L") + done_line("Hi there.")),
                      stream_answer(token_line("R") + done_line("<|im_end|>Yo man."))}}});
  run({id, "refine", {}, {}});
  const auto sent = requests("/process");
  ASSERT_EQ(sent.size(), 2u);
  // Key order is the sender's: compared as plain JSON objects.
  EXPECT_EQ(nlohmann::json::parse(sent[0].dump()),
            (nlohmann::json{{"text", "Hi there"}, {"mode", "refine"}, {"language", "english"}}));
  EXPECT_EQ(nlohmann::json::parse(sent[1].dump()),
            (nlohmann::json{{"text", "Yo man"}, {"mode", "refine"}, {"language", "english"}}));
  const std::string both = R"({"local":"Hi there.","remote":"Yo man."})";
  // The end of one channel is not the end of the run: each channel's done line becomes an empty
  // token with done false. The single closing event carries both results as JSON text, the same
  // string the record keeps.
  EXPECT_EQ(payloads("process-update"),
            (std::vector<Json>{update(id, "refine", "L", false, nullptr),
                               update(id, "refine", "", false, nullptr),
                               update(id, "refine", "R", false, nullptr),
                               update(id, "refine", "", false, nullptr),
                               update(id, "refine", "", true, both)}));
  EXPECT_EQ(stored(id).refined_text, both);
}

TEST_F(MeetingRecordTest, AFailedChannelLeavesItsMemberEmpty) {
  // The local request fails, yet the remote one is still sent. One result is enough for the run to
  // count as a success: the closing event has a null error and the record is written with an empty
  // local member.
  start_server(Json{{"/process",
                     {Json{{"status", 500}, {"body", "boom"}},
                      stream_answer(token_line("R") + done_line("Yo man."))}}});
  run({id, "refine", {}, {}});
  const std::string refined = R"({"local":"","remote":"Yo man."})";
  EXPECT_EQ(payloads("process-update").back(), update(id, "refine", "", true, refined));
  EXPECT_EQ(stored(id).refined_text, refined);
}

TEST_F(MeetingRecordTest, BothChannelsFailingKeepTheEarlierRefinement) {
  ASSERT_TRUE(db->save_refined_text(id, R"({"local":"old","remote":"old"})"));
  // The second answer fails in another way, with a token but no done line. With no result from
  // either channel nothing is written.
  start_server(Json{{"/process",
                     {Json{{"status", 500}, {"body", "boom"}},
                      stream_answer(token_line("cut off"))}}});
  run({id, "refine", {}, {}});
  const auto events = payloads("process-update");
  ASSERT_FALSE(events.empty());
  // The first failure says why.
  EXPECT_EQ(events.back(), update(id, "refine", "", true, nullptr, "Process failed (500 Internal Server Error): boom"));
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Json& e) { return e["done"] == true; }),
            1);
  EXPECT_EQ(stored(id).refined_text, R"({"local":"old","remote":"old"})");
}

TEST_F(RecordProcessingTest, MeetingRecordWithSilentMicrophoneSendsOnlyTheRemoteChannel) {
  store(test::sample_record(test::record_id(1)),
        {speaker_segment(0, "  ", "local"), speaker_segment(1, "Yo", "remote")});
  // One answer is queued for one request: the local text is blank, so it is left out and its
  // member stays empty in the stored result.
  start_server(Json{{"/process", {stream_answer(done_line("Yo."))}}});
  run({test::record_id(1), "refine", {}, {}});
  ASSERT_EQ(requests("/process").size(), 1u);
  EXPECT_EQ(requests("/process")[0]["text"], "Yo");
  EXPECT_EQ(stored(test::record_id(1)).refined_text, R"({"local":"","remote":"Yo."})");
}

TEST_F(RecordProcessingTest, OnlyARefineOfARecordWithRemoteSegmentsIsSplit) {
  struct Case {
    std::string mode;
    std::optional<std::string> speaker;
  };
  // Splitting needs both mode refine and a remote segment, and each row lacks one of them. The
  // request then carries the record's own text, "whole", and not the joined segments.
  const std::vector<Case> cases = {{"summarize", "remote"}, {"refine", "local"}, {"refine", {}}};
  start_server(Json{{"/process", {stream_answer(done_line("x")), stream_answer(done_line("x")),
                                  stream_answer(done_line("x"))}}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = test::record_id(static_cast<int>(i) + 1);
    store(test::sample_record(id, "2026-01-01T00:00:00Z", "whole"),
          {speaker_segment(0, "a", "local"), speaker_segment(1, "b", cases[i].speaker)});
    run({id, cases[i].mode, {}, {}});
    EXPECT_EQ(requests("/process").at(i)["text"], "whole") << cases[i].mode;
  }
}

TEST_F(RecordProcessingTest, ConcurrentRunsInterleaveAndAreToldApartByRecordAndMode) {
  // Each answer arrives in pieces, one event per token.
  const std::string body = token_line("one") + token_line(" two") + token_line(" three") +
                           done_line("one two three");
  // split_at holds byte offsets into the body, each the summed length of the token lines so far.
  // The body is thus cut after each token line, giving four pieces with the done line last.
  Json answer = stream_answer(body);
  answer["split_at"] = Json::array({token_line("one").size(), (token_line("one") + token_line(" two")).size(),
                                    (token_line("one") + token_line(" two") + token_line(" three")).size()});
  answer["piece_delay_ms"] = 40;
  // Both runs get the same answer, so it does not matter which request reaches the server first.
  start_server(Json{{"/process", {answer, answer}}});
  const std::string first = test::record_id(1);
  const std::string second = test::record_id(2);
  store(test::sample_record(first));
  store(test::sample_record(second));

  FirstRunWaitsForTheOther gate;
  language_model::LlmContext gated = context();
  // The context holds a plain pointer to gate, so both joins below must come before gate goes out
  // of scope.
  gated.app = &gate;
  auto a = process_record(gated, {first, "refine", {}, {}});
  auto b = process_record(gated, {second, "summarize", "meeting", {}});
  ASSERT_TRUE(a && b);
  a->join();
  b->join();

  std::vector<Json> events;
  for (const auto& emitted : gate.events("process-update")) events.push_back(emitted.payload);
  ASSERT_EQ(events.size(), 8u);
  std::vector<Json> of_first;
  std::vector<Json> of_second;
  for (const auto& event : events) {
    (event["recordId"] == first ? of_first : of_second).push_back(event);
  }
  const auto expected = [](const std::string& id, const std::string& mode) {
    return std::vector<Json>{update(id, mode, "one", false, nullptr),
                             update(id, mode, " two", false, nullptr),
                             update(id, mode, " three", false, nullptr),
                             update(id, mode, "", true, "one two three")};
  };
  EXPECT_EQ(of_first, expected(first, "refine"));
  EXPECT_EQ(of_second, expected(second, "summarize"));
  // Interleaved: the first run to finish finished after both had begun.
  const auto first_done = std::find_if(events.begin(), events.end(),
                                       [](const Json& e) { return e["done"] == true; });
  // All three tokens of the run that ends first lie before its closing event. More than three
  // events before it then means the other run had begun: with one, one, two, three, done the
  // closing event sits at index 4.
  EXPECT_EQ(std::count_if(events.begin(), first_done,
                          [&](const Json& e) { return e["recordId"] == (*first_done)["recordId"]; }),
            3);
  EXPECT_GT(std::distance(events.begin(), first_done), 3);
  EXPECT_EQ(stored(first).refined_text, "one two three");
  EXPECT_EQ(stored(second).summary, "one two three");
  EXPECT_EQ(stored(second).summary_scenario, "meeting");
}

}  // namespace
}  // namespace corvel::language_model
