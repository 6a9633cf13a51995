/*
 * Sends user feedback and page errors through the app's functions, checks the events that reach a
 * fake endpoint on this machine, and checks where the log file is placed. The fixture starts the
 * crash client in its constructor; the functions under test find that client as state of the whole
 * process, so a test that needs other options replaces the guard. Events come back in the order
 * they were sent, and each has to be read before the next can be looked at. The log path tests
 * stand outside the fixture, since they need neither client nor endpoint.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/diagnostics.h"
#include "support/crash_reports.h"
#include "support/fake_crash_endpoint.h"

namespace corvel::app {
namespace {

using namespace std::chrono_literals;

// The count is in pieces, not bytes: repeat("日", 100) is 100 characters but 300 bytes of UTF-8.
std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the endpoint already has its address to
  // give.
  DiagnosticsTest() {
    crash::ClientOptions options;
    options.dsn = endpoint_.dsn();
    guard_ = crash::start_client(options);
  }

  // Records a failure and returns an empty object when nothing arrives, because ASSERT can't be
  // used in a function that returns a value.
  Json next_event() {
    const auto received = endpoint_.next_event();
    if (!received) {
      ADD_FAILURE() << "no event arrived";
      return Json::object();
    }
    EXPECT_EQ(received->error, "");
    return received->event;
  }

  // Declared before the guard so that it is destroyed after it; the client's last sending then
  // still finds the endpoint.
  test::FakeCrashEndpoint endpoint_;
  std::unique_ptr<crash::ClientGuard> guard_;
};

TEST_F(DiagnosticsTest, FeedbackBecomesOneMessageWithItsLevelTagsAndUser) {
  // Only the exact text bug_report makes a bug; Bug_Report gets the feature title and level. An
  // empty e-mail counts as none, while text that is no address goes through unchecked. The
  // description is not trimmed, and it is cut to 80 characters rather than bytes: 80 of 日 are 240
  // bytes, and a cut at byte 80 would split the é that starts at byte 79.
  const struct {
    std::string type;
    std::string description;
    std::optional<std::string> email;
    std::string message;
    std::string level;
    std::optional<std::string> user;
  } cases[] = {
      {"bug_report", "It crashes", "me@example.com", "[Bug Report] It crashes", "warning",
       "me@example.com"},
      {"feature_request", "Dark mode", std::nullopt, "[Feature Request] Dark mode", "info",
       std::nullopt},
      {"Bug_Report", "Case differs", std::nullopt, "[Feature Request] Case differs", "info",
       std::nullopt},
      {"bug_report", "Empty e-mail", "", "[Bug Report] Empty e-mail", "warning", std::nullopt},
      {"bug_report", "not an address", "not an address", "[Bug Report] not an address", "warning",
       "not an address"},
      {"bug_report", "  as received \n", std::nullopt, "[Bug Report]   as received \n", "warning",
       std::nullopt},
      {"bug_report", repeat("a", 200), std::nullopt, "[Bug Report] " + repeat("a", 80), "warning",
       std::nullopt},
      {"bug_report", repeat("日", 100), std::nullopt, "[Bug Report] " + repeat("日", 80),
       "warning", std::nullopt},
      // The 80th character starts at byte 79 and ends past byte 80.
      {"bug_report", repeat("a", 79) + "é" + "zz", std::nullopt,
       "[Bug Report] " + repeat("a", 79) + "é", "warning", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto sent = submit_user_feedback(c.type, c.description, c.email);
    ASSERT_TRUE(sent.ok()) << sent.error();
    const Json event = next_event();
    EXPECT_EQ(event["message"]["formatted"], c.message) << c.description;
    EXPECT_EQ(event["level"], c.level) << c.type;
    // The tag keeps the type as given, even where the title fell back to a feature request.
    EXPECT_EQ(event["tags"], (Json{{"feedback_type", c.type}, {"source", "user_feedback"}}));
    // Comparing the whole object shows that the part of the description cut from the message isn't
    // sent among the extras.
    EXPECT_EQ(event["extra"], (Json{{"app_version", "0.11.1"}}));
    if (c.user) {
      EXPECT_EQ(event["user"], (Json{{"email", *c.user}})) << c.description;
    } else {
      EXPECT_FALSE(event.contains("user")) << c.description;
    }
  }
}

// What the user typed and what a page error carries name neither the home folder nor the user.
TEST_F(DiagnosticsTest, FeedbackAndPageErrorsArriveWithoutTheUsersNames) {
  crash::ClientOptions options;
  options.dsn = endpoint_.dsn();
  options.home = "/home/alice";
  options.login = "alice";
  // The new client starts before the assignment ends the old guard, and that ending leaves the new
  // client running.
  guard_ = crash::start_client(options);
  // Names the user in four ways: home folder, bare login, percent-encoded path and media path. At
  // 76 characters it stays under the limit of 80, so nothing is cut.
  const std::string named = "/home/alice and I am alice; see %2Fhome%2Falice%2Fnotes and /media/alice/USB";
  const std::string scrubbed = "~ and I am [user]; see ~%2Fnotes and /media/[user]/USB";
  ASSERT_TRUE(submit_user_feedback("bug_report", named, "alice@example.com").ok());
  const Json feedback = next_event();
  EXPECT_EQ(feedback["message"]["formatted"], "[Bug Report] " + scrubbed);
  // The address is there to be answered: it goes as the person gave it.
  EXPECT_EQ(feedback["user"]["email"], "alice@example.com");
  report_frontend_error("uncaught_error", named, named, named);
  const Json error = next_event();
  EXPECT_EQ(error["message"]["formatted"], scrubbed);
  EXPECT_EQ(error["extra"]["stack"], scrubbed);
  EXPECT_EQ(error["extra"]["context"], scrubbed);
  // Searching the whole event catches the name in fields that aren't checked one by one.
  EXPECT_EQ(error.dump().find("alice"), std::string::npos) << error.dump();

  // A description cut at 80 characters inside the home folder leaves no start of it behind.
  const std::string long_path = std::string(70, 'x') + " /home/alice/Documents/notes.txt";
  ASSERT_TRUE(submit_user_feedback("bug_report", long_path, std::nullopt).ok());
  const Json cut = next_event();
  EXPECT_EQ(cut["message"]["formatted"], "[Bug Report] " + std::string(70, 'x') + " ~/Documen");
}

TEST_F(DiagnosticsTest, BlankDescriptionIsRequiredAndSendsNothing) {
  // The last entry holds an ideographic space, a no-break space and a line separator, so a check
  // for ASCII blanks alone would let it pass.
  const std::string blanks[] = {"", "   ", " \n\t\r\n ", "\u3000\u00a0\u2028"};
  for (const auto& blank : blanks) {
    const auto sent = submit_user_feedback("bug_report", blank, "me@example.com");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), "Description is required");
  }
  // An event sent by mistake would still be on its way; flushing first makes the count of zero
  // mean something.
  ASSERT_TRUE(crash::flush(5s));
  EXPECT_EQ(endpoint_.received_count(), 0u);
}

TEST_F(DiagnosticsTest, FrontendErrorCarriesOnlyTheExtrasThatWereGiven) {
  // An empty stack is still a given one and is sent; only an absent value leaves its key out. The
  // e-mail of a feedback differs: there, empty counts as absent.
  const struct {
    std::optional<std::string> stack;
    std::optional<std::string> context;
    Json extra;
  } cases[] = {
      {std::nullopt, std::nullopt, Json::object()},
      {"", std::nullopt, Json{{"stack", ""}}},
      {"at f (main.js:3:7)", "main.js:3:7", Json{{"context", "main.js:3:7"}, {"stack", "at f (main.js:3:7)"}}},
  };
  for (const auto& c : cases) {
    report_frontend_error("uncaught_error", "TypeError: x is undefined", c.stack, c.context);
    const Json event = next_event();
    EXPECT_EQ(event["message"]["formatted"], "TypeError: x is undefined");
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["tags"], (Json{{"error_type", "uncaught_error"}, {"source", "frontend"}}));
    EXPECT_EQ(event["extra"], c.extra);
    EXPECT_FALSE(event.contains("user"));
  }
}

TEST_F(DiagnosticsTest, TagsOfOneReportNeverAppearOnTheNext) {
  // Each report carries something the next must not inherit: the first a user, the second a stack.
  ASSERT_TRUE(submit_user_feedback("bug_report", "first", "me@example.com").ok());
  report_frontend_error("unhandled_rejection", "second", "stack", std::nullopt);
  ASSERT_TRUE(submit_user_feedback("feature_request", "third", std::nullopt).ok());

  next_event();
  const Json second = next_event();
  EXPECT_EQ(second["tags"], (Json{{"error_type", "unhandled_rejection"}, {"source", "frontend"}}));
  EXPECT_EQ(second["extra"], (Json{{"stack", "stack"}}));
  EXPECT_FALSE(second.contains("user"));
  const Json third = next_event();
  EXPECT_EQ(third["tags"], (Json{{"feedback_type", "feature_request"}, {"source", "user_feedback"}}));
  EXPECT_EQ(third["extra"], (Json{{"app_version", "0.11.1"}}));
}

TEST_F(DiagnosticsTest, FeedbackFailsAndScriptErrorsGoNowhereWithAnInactiveClient) {
  // Default options name no destination, so this replaces the fixture's client with an inactive
  // one.
  guard_ = crash::start_client({});
  ASSERT_FALSE(crash::is_active());
  const auto sent = submit_user_feedback("bug_report", "nobody hears", "me@example.com");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "Feedback can't be sent: this build has no report destination");
  // The description is checked before the destination, so a blank one gets its own message even
  // here.
  EXPECT_EQ(submit_user_feedback("bug_report", " ", std::nullopt).error(),
            "Description is required");
  // This call has no result to check; only the endpoint's count shows that nothing was sent.
  report_frontend_error("uncaught_error", "nobody hears", std::nullopt, std::nullopt);
  EXPECT_EQ(endpoint_.received_count(), 0u);
}

TEST(GetLogPath, IsTheLogFileInTheIdentifiersStateFolderAndCreatesNothing) {
  const auto root = std::filesystem::path(::testing::TempDir()) / "corvel-log-path";
  const auto paths = support::Paths::under(root);
  const auto path = get_log_path(paths);
  ASSERT_TRUE(path.ok()) << path.error();
  const std::filesystem::path log_path(*path);
  EXPECT_EQ(log_path.filename(), "Corvelion.log");
  EXPECT_EQ(log_path.parent_path(), paths.state_dir / "app.quillhorn.corvelvoice");
  // Asking for the path must not create the folder, so a caller can't take the path as proof that
  // a log exists.
  EXPECT_FALSE(std::filesystem::exists(log_path.parent_path()));
}

TEST(GetLogPath, FailsWhenNoStateFolderIsKnown) {
  const auto path = get_log_path(support::Paths{});
  ASSERT_FALSE(path.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(path.error().rfind("Failed to get log directory: ", 0), 0u) << path.error();
}

}  // namespace
}  // namespace corvel::app
