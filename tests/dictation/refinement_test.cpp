// The final refinement of a dictation against the stand-in server as a real child process:
// only the part refined neither during the recording nor before, the raw text whenever the
// model cannot help, and an answer that comes too late.
#include <gtest/gtest.h>

#include "dictation/dictation_refine.h"
#include "dictation/standin_fixture.h"
#include "shell/headless_shell.h"

namespace corvel::dictation {
namespace {

using namespace std::chrono_literals;
using testing::downloaded_language_model;
using testing::process_stream;
using testing::StandinServer;

// Runs refine_text_if_available against scripted server replies and checks the text it returns and
// the status events it publishes. A test starts a StandinServer, builds a request and passes both
// through refine(). The shell and the model cache live for one whole test, so events add up over
// its calls.
class DictationRefinement : public ::testing::Test {
 protected:
  DictationRefinement() { downloaded_language_model(cache_.path()); }
  // The segments end at 2 s and 4 s, so refined_until picks the work: 0 leaves both, 2.0 the
  // second, 4.0 none.
  RefineRequest request(std::string refined, double refined_until) {
    return RefineRequest{"raw first. raw tail words",
                         {{"raw first.", 0, 2, std::nullopt, std::nullopt},
                          {" raw tail words", 2, 4, std::nullopt, std::nullopt}},
                         "english", std::move(refined), refined_until, false};
  }
  std::string refine(const std::shared_ptr<service::ServiceManager>& service,
                     const RefineRequest& request, std::chrono::milliseconds limit = 30s) {
    return refine_text_if_available(RefineContext{shell_, service, cache_.path(), limit}, request);
  }
  std::size_t refining_events() {
    std::size_t count = 0;
    for (const auto& event : shell_.events("dictation-status")) {
      count += event.payload["message"] == "Refining...";
    }
    return count;
  }
  shell::HeadlessShell shell_;
  test::TempFolder cache_;
};

// The refined tail meets the text refined during the recording as two chunks meet: spaced words
// get a blank between them, text written without blanks is joined as it is.
TEST_F(DictationRefinement, TheRefinedTailJoinsTheRefinedTextWithoutGluingWords) {
  // The blank depends on both sides of the seam: "3" and "4" get one, "Python" before a Chinese
  // character does not, and "Done, " already brings its own.
  const struct {
    const char* refined;
    const char* tail;
    const char* expected;
  } cases[] = {
      {"I will call you today.", "Then we meet.", "I will call you today. Then we meet."},
      {"Done, ", "then more.", "Done, then more."},
      {"今天开会。", "明天见。", "今天开会。明天见。"},
      {"我们用 Python", "写代码。", "我们用 Python写代码。"},
      {"会议记录", "OK then.", "会议记录OK then."},
      {"Notes 3", "4 items.", "Notes 3 4 items."},
  };
  std::size_t refining = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    StandinServer server(shell_, {{"/process", {process_stream(c.tail)}}});
    ASSERT_TRUE(server.started());
    EXPECT_EQ(refine(server.service(), request(c.refined, 2.0)), c.expected);
    // The shell outlives the server of a single case, so the expected total grows by one per
    // refinement.
    EXPECT_EQ(refining_events(), ++refining);
  }
}

// The fallback covers just the part that was sent: "First." stays, " raw tail words" follows it,
// and the replaced "raw first." does not return.
TEST_F(DictationRefinement, WhatTheModelCannotImproveComesBackRaw) {
  const struct {
    const char* name;
    Json answer;
    const char* expected;
  } cases[] = {
      {"an answer of reasoning only", process_stream("<think>let me see</think>"), "First. raw tail words"},
      {"a blank answer", process_stream("  "), "First. raw tail words"},
      {"a server error", Json{{"status", 500}, {"body", "boom"}, {"content_type", "text/plain"}},
       "First. raw tail words"},
  };
  for (const auto& c : cases) {
    StandinServer server(shell_, {{"/process", {c.answer}}});
    ASSERT_TRUE(server.started()) << c.name;
    EXPECT_EQ(refine(server.service(), request("First.", 2.0)), c.expected) << c.name;
  }
}

TEST_F(DictationRefinement, AnAnswerThatTakesTooLongIsNotWaitedFor) {
  StandinServer server(shell_, {{"/process", {process_stream("Late words.", 3000)}}});
  ASSERT_TRUE(server.started());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refine(server.service(), request("First.", 2.0), 300ms), "First. raw tail words");
  // The bound lies between the 300 ms limit and the 3000 given to the late answer, which leaves
  // slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms) << "the late answer was awaited";
}

TEST_F(DictationRefinement, WithoutWorkOrAModelNoRequestIsMade) {
  StandinServer server(shell_, {});  // any request would answer the stand-in's error
  ASSERT_TRUE(server.started());
  EXPECT_EQ(refine(server.service(), request("Everything refined.", 4.0)), "Everything refined.");
  // The text alone could not show this, since a failed request falls back to the same words; the
  // absent status event does.
  EXPECT_EQ(refining_events(), 0u) << "all segments refined during the recording";

  auto blank = request("", 0);
  // The segments keep their words, so the blank transcript by itself has to stop the work, and it
  // comes back untrimmed.
  blank.transcript = "  ";
  EXPECT_EQ(refine(server.service(), blank), "  ");

  // Nothing starts this manager, so the cached model is of no use here.
  auto not_running = std::make_shared<service::ServiceManager>(cache_.path() / "pid");
  EXPECT_EQ(refine(not_running, request("", 0)), "raw first. raw tail words");

  // The reverse case: a running server but no model. refine() passes cache_, so the context is
  // built by hand.
  test::TempFolder empty_cache;
  EXPECT_EQ(refine_text_if_available(RefineContext{shell_, server.service(), empty_cache.path(), 30s},
                                     request("", 0)),
            "raw first. raw tail words");
  EXPECT_EQ(refining_events(), 0u);
}

}  // namespace
}  // namespace corvel::dictation
