/*
 * Runs the update manager against a loopback HTTP server and a headless shell, and compares two
 * outputs of a check: the returned result and the sequence of "update-status" events. A check that
 * is not silent announces "checking" first; in the silent cases an event appears only when a newer
 * version is found. The table covers both modes, and the tests after it cover a missing address,
 * the manifest kept between checks and the background start.
 */
#include <gtest/gtest.h>

#include "shell/headless_shell.h"
#include "support/loopback_server.h"
#include "updater/update_manager.h"

namespace corvel::updater {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNewer =
    R"({"version": "0.12.0", "url": "https://u/p.zip", "sha256": "AB", "size": 10, "notes": "n"})";
constexpr const char* kNewerWithoutNotes =
    R"({"version": "0.11.2", "url": "https://u/p.zip", "sha256": "ab", "size": 10})";
// Equal to the 0.11.1 given to every manager below, so it must count as not newer.
constexpr const char* kSame =
    R"({"version": "0.11.1", "url": "https://u/p.zip", "sha256": "ab", "size": 10})";
constexpr const char* kWithoutSize =
    R"({"version": "0.12.0", "url": "https://u/p.zip", "sha256": "ab"})";

// The manifest server answers every request with this status and body.
struct Served {
  int status;
  const char* body;
};

struct CheckCase {
  const char* name;
  Served served;
  bool silent;
  // For ManifestWithoutSize this holds just "checking": the parse error is expected in the result
  // but not as an event.
  const char* events;  // the "update-status" payloads, as a JSON array
  const char* result;  // "true", "false" or the error text
};

// GoogleTest finds this overload through the argument's namespace and prints the parameter with
// it; otherwise a failing case would be shown as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

// Folds the possible endings into one string, so that a case can state its ending in a single
// field.
std::string outcome(const Result<bool>& result) {
  return result.ok() ? (*result ? "true" : "false") : result.error();
}

class UpdateCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(UpdateCheck, EmitsTheStatusesItsModeAllowsAndAnswers) {
  const CheckCase& c = GetParam();
  test::LoopbackServer server([&](httplib::Server& routes) {
    routes.Get("/update.json", [&](const httplib::Request& request, httplib::Response& response) {
      // A request without the `_t` query parameter gets 400 in place of the case's status, so
      // leaving it out would fail the cases that expect a manifest or a 503.
      response.status = request.has_param("_t") ? c.served.status : 400;
      response.set_content(c.served.body, "application/json");
    });
  });
  shell::HeadlessShell shell;
  UpdateManager manager("0.11.1", server.base_url() + "/update.json");

  EXPECT_EQ(outcome(manager.check_for_updates(shell, c.silent)), c.result);
  Json events = Json::array();
  for (const auto& event : shell.events("update-status")) events.push_back(event.payload);
  // Parsing the expected text makes this a comparison of JSON values: spacing and key order in the
  // table do not matter, while the number and order of events do.
  EXPECT_EQ(events, Json::parse(c.events));
}

// Newer and NewerSilent serve the same manifest and differ in one event: silence drops "checking"
// but keeps "available". For a 503 it drops the error event too, though the caller still gets the
// error text. The case names become part of the test names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateCheck,
    testing::Values(
        CheckCase{
            "Newer",
            {200, kNewer},
            false,
            R"([{"state": "checking"}, {"state": "available", "version": "0.12.0", "notes": "n"}])",
            "true"},
        CheckCase{"NewerSilent",
                  {200, kNewer},
                  true,
                  R"([{"state": "available", "version": "0.12.0", "notes": "n"}])",
                  "true"},
        CheckCase{"NewerWithoutNotes",
                  {200, kNewerWithoutNotes},
                  false,
                  R"([{"state": "checking"}, {"state": "available", "version": "0.11.2"}])",
                  "true"},
        CheckCase{"Same",
                  {200, kSame},
                  false,
                  R"([{"state": "checking"}, {"state": "not-available"}])",
                  "false"},
        CheckCase{"SameSilent", {200, kSame}, true, "[]", "false"},
        CheckCase{
            "Unavailable",
            {503, ""},
            false,
            R"([{"state": "checking"}, {"state": "error", "error": "HTTP 503 Service Unavailable"}])",
            "HTTP 503 Service Unavailable"},
        CheckCase{"UnavailableSilent", {503, ""}, true, "[]", "HTTP 503 Service Unavailable"},
        CheckCase{"ManifestWithoutSize",
                  {200, kWithoutSize},
                  false,
                  R"([{"state": "checking"}])",
                  "Parse error: missing field `size`"}),
    [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// An empty address fails the check after it has announced itself. The reason reaches the caller in
// the result, with no "error" event to match.
TEST(UpdateCheckWithoutManifestAddress, FailsSayingSoAndShowsOnlyChecking) {
  shell::HeadlessShell shell;
  UpdateManager manager("0.11.1", "");
  EXPECT_EQ(outcome(manager.check_for_updates(shell, false)),
            "No update manifest address is configured in this build");
  // Stops the test if the list is empty, because the next line indexes its first element.
  ASSERT_EQ(shell.events("update-status").size(), 1u);
  EXPECT_EQ(shell.events("update-status")[0].payload, Json({{"state", "checking"}}));
}

TEST(UpdateCheckStoredManifest, ALaterCheckWithoutNewerVersionKeepsTheEarlierManifest) {
  // The handler captures this pointer by reference, so assigning `body` between two checks changes
  // what the next request gets.
  const char* body = kNewer;
  test::LoopbackServer server([&](httplib::Server& routes) {
    routes.Get("/update.json", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(body, "application/json");
    });
  });
  shell::HeadlessShell shell;
  UpdateManager manager("0.11.1", server.base_url() + "/update.json");
  ASSERT_TRUE(manager.check_for_updates(shell, true).ok());
  body = kSame;
  ASSERT_TRUE(manager.check_for_updates(shell, true).ok());
  ASSERT_TRUE(manager.manifest().has_value());
  // The second answer offers 0.11.1 to a running 0.11.1, so the 0.12.0 manifest from the first
  // check has to survive.
  EXPECT_EQ(manager.manifest()->version, "0.12.0");
}

TEST(BackgroundCheck, RunsSilentChecksOnItsOwn) {
  test::LoopbackServer server([](httplib::Server& routes) {
    routes.Get("/update.json", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kNewer, "application/json");
    });
  });
  shell::HeadlessShell shell;
  auto manager = std::make_shared<UpdateManager>("0.11.1", server.base_url() + "/update.json",
                                                 UpdateTiming{0ms, 24h, 30s});
  UpdateManager::start_background_check(manager, shell);
  // Nothing in the test calls check_for_updates itself, so this event is the sign that a check
  // ran.
  auto event = shell.wait_for_event("update-status", 30s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->payload["state"], "available");
  EXPECT_EQ(shell.events("update-status").size(), 1u);  // silent: no "checking" before it
}

}  // namespace
}  // namespace corvel::updater
