/*
 * Runs UpdateManager's manifest check against small local servers and judges it by two things: the
 * value or error it returns and the "update-status" events a HeadlessShell records. The
 * table-driven part serves one answer per row over HTTPS and expects a loud check to announce
 * "checking" and its outcome, while a silent one reports only a newer version. The separate tests
 * cover refused connections, builds with updates off, the manifest kept between checks, and the
 * background check, which shares its manager through a shared_ptr. The managers here run as
 * version 0.11.1, so the served versions are newer or older relative to that. Nothing is
 * downloaded in these tests, so the package address in a manifest is not requested.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/headless_shell.h"
#include "support/https_server.h"
#include "support/loopback_server.h"
#include "support/temp_folder.h"
#include "updater/update_fixture.h"
#include "updater/update_manager.h"

namespace corvel::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Newer than the running 0.11.1. It carries no signature, and the check still accepts it: a
// missing signature is reported only by the download.
constexpr const char* kNewer =
    R"({"version": "0.12.0", "url": "https://u/p.zip", "sha256": "AB", "size": 10, "notes": "n"})";
// Notes are optional, and the "available" event then has no "notes" key at all instead of a null
// or an empty one.
constexpr const char* kNewerWithoutNotes =
    R"({"version": "0.11.2", "url": "https://u/p.zip", "sha256": "ab", "size": 10})";
// Equal to the running version, which must count as not newer: the check answers false, not an
// error.
constexpr const char* kSame =
    R"({"version": "0.11.1", "url": "https://u/p.zip", "sha256": "ab", "size": 10})";
// Guards against comparing versions as text: there "0.9.7" would rank above "0.11.1" because '9'
// follows '1', while by numbers 9 is below 11.
constexpr const char* kOlder =
    R"({"version": "0.9.7", "url": "https://u/p.zip", "sha256": "ab", "size": 10})";
// Unlike the notes, the size is required, and a manifest without it fails with an error that names
// the field.
constexpr const char* kWithoutSize =
    R"({"version": "0.12.0", "url": "https://u/p.zip", "sha256": "ab"})";
// A suffix with letters must neither fail the parsing nor keep the version from ranking above
// 0.11.1.
constexpr const char* kReleaseCandidate =
    R"({"version": "1.0.0-rc1", "url": "https://u/p.zip", "sha256": "ab", "size": 10})";
// The leading "1.0" would rank as newer, so this row fails only if the whole version string is
// examined, slashes and dots included.
constexpr const char* kPathAsVersion =
    R"({"version": "1.0/../../../x", "url": "https://u/p.zip", "sha256": "ab", "size": 10})";
// Cut off where the value of "url" should begin, so the JSON itself does not parse even though the
// version before it is readable.
constexpr const char* kMalformed = R"({"version": "0.12.0", "url": )";
// Many JSON parsers quietly keep one of two equal keys. The check must report an error here
// instead of offering either 0.12.0 or 0.13.0.
constexpr const char* kVersionTwice =
    R"({"version": "0.12.0", "version": "0.13.0", "url": "https://u/p.zip", "sha256": "ab", "size": 1})";

// A manifest padded past any real one's size.
std::string oversized() {
  // The notes alone take 70 * 1024 = 71680 bytes, above the limit of 65536. The JSON is otherwise
  // well formed and newer, so its size is the only reason to refuse it.
  return std::string(R"({"version": "0.12.0", "url": "https://u/p.zip", "sha256": "ab", "size": 10, "notes": ")") +
         std::string(70 * 1024, 'x') + "\"}";
}

// The manifest server answers every request for the manifest with this status and body; a
// redirect sends the client to the same path over plain http.
struct Served {
  // Not used when redirect_to_http is set, as the handler returns before it assigns the status.
  int status;
  std::string body;
  // Defaults to false so that rows can be written as {status, body}; only the redirect row names
  // it.
  bool redirect_to_http = false;
};

// One row of the table: what the server answers, how the check is called, and both of its visible
// effects. Events and result are stated apart because a silent check that fails still returns its
// error while emitting nothing.
struct CheckCase {
  const char* name;
  Served served;
  bool silent;
  const char* events;  // the "update-status" payloads, as a JSON array
  const char* result;  // "true", "false" or the error text; a trailing "*" matches a prefix
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on failure, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

// Folds the three possible outcomes into one string, so that a row can state a flag or an error
// text in the same field. The value is read only when the result is ok.
std::string outcome(const Result<bool>& result) {
  return result.ok() ? (*result ? "true" : "false") : result.error();
}

// Error texts that carry a library's wording are compared up to their "*".
void expect_matches(const std::string& actual, const std::string& expected) {
  // For example "Parse error: *" accepts whatever begins with "Parse error: ", while a text
  // without the final star has to be equal in full.
  if (expected.ends_with('*')) {
    EXPECT_TRUE(actual.starts_with(expected.substr(0, expected.size() - 1)))
        << actual << " vs " << expected;
  } else {
    EXPECT_EQ(actual, expected);
  }
}

// Compares the lists in order. The size is asserted first because the loop indexes both by the
// same counter; a failed assertion leaves this helper only, not the calling test.
void expect_statuses(const Json& actual, const Json& expected) {
  ASSERT_EQ(actual.size(), expected.size()) << actual.dump();
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // An "error" on one side only goes to the full comparison below and fails there, so a missing
    // or unexpected error cannot slip through.
    if (expected[i].contains("error") && actual[i].contains("error")) {
      expect_matches(actual[i]["error"], expected[i]["error"]);
      // The error text has been matched by prefix, so it is taken out of copies of both objects
      // and the remaining keys must be equal. This still catches a wrong state or an extra key.
      Json a = actual[i], e = expected[i];
      a.erase("error");
      e.erase("error");
      EXPECT_EQ(a, e);
    } else {
      EXPECT_EQ(actual[i], expected[i]);
    }
  }
}

UpdateConfig config_for(const std::string& manifest_url, const std::string& ca_file) {
  UpdateConfig config;
  config.manifest_url = manifest_url;
  // The key must be non-empty, or the check would answer that the build has no update source
  // before it reached the server.
  config.public_key = "c2lnbmluZy1rZXktb2YtdGhlLXRlc3RzLTMyLWJ5dGVzIQ==";
  // Names the authority that the test server's certificate is verified against. Tests that pass an
  // empty path depend on the connection failing or being refused.
  config.ca_file = ca_file;
  return config;
}

// Holds no servers of its own, because their routes depend on the row and are set up in the test
// body.
class UpdateCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(UpdateCheck, EmitsTheStatusesItsModeAllowsAndAnswers) {
  const CheckCase& c = GetParam();
  // Serves the same body as the HTTPS server. If the check followed the redirect to it, it would
  // find a valid newer manifest and answer true, so the redirect row cannot fail for lack of
  // content.
  test::LoopbackServer plain([&](httplib::Server& routes) {
    routes.Get("/update.json", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(c.served.body, "application/json");
    });
  });
  test::HttpsServer server([&](httplib::Server& routes) {
    routes.Get("/update.json", [&](const httplib::Request& request, httplib::Response& response) {
      // Takes precedence over status and body. The client gets only the new address, on the plain
      // server that was started first so that its port is known here.
      if (c.served.redirect_to_http) {
        response.set_redirect(plain.base_url() + "/update.json");
        return;
      }
      // The check must add a "_t" parameter to the manifest request. Without it the server answers
      // 400, and rows expecting a served status would fail with the wrong HTTP error.
      response.status = request.has_param("_t") ? c.served.status : 400;
      response.set_content(c.served.body, "application/json");
    });
  });
  shell::HeadlessShell shell;
  UpdateManager manager("0.11.1", config_for(server.base_url() + "/update.json", server.ca_file()));

  // The result is compared before the events are read: the check is synchronous, so its events
  // have been recorded once it returns.
  expect_matches(outcome(manager.check_for_updates(shell, c.silent)), c.result);
  Json events = Json::array();
  for (const auto& event : shell.events("update-status")) events.push_back(event.payload);
  expect_statuses(events, Json::parse(c.events));
}

// The silent twins show the rule for events: "checking", "not-available" and "error" are dropped,
// "available" is kept, and the returned result is unchanged. The row names become part of the test
// names, so they must be unique and made of letters and digits.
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
        CheckCase{"ReleaseCandidate",
                  {200, kReleaseCandidate},
                  false,
                  R"([{"state": "checking"}, {"state": "available", "version": "1.0.0-rc1"}])",
                  "true"},
        // Offered only when the download could take it: the version becomes a file name.
        CheckCase{"VersionThatIsNoFileName",
                  {200, kPathAsVersion},
                  false,
                  R"([{"state": "checking"},
                      {"state": "error", "error": "Parse error: invalid update version: 1.0/../../../x"}])",
                  "Parse error: invalid update version: 1.0/../../../x"},
        CheckCase{"Older",
                  {200, kOlder},
                  false,
                  R"([{"state": "checking"}, {"state": "not-available"}])",
                  "false"},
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
                  R"([{"state": "checking"},
                      {"state": "error", "error": "Parse error: missing field `size`"}])",
                  "Parse error: missing field `size`"},
        CheckCase{"Malformed",
                  {200, kMalformed},
                  false,
                  R"([{"state": "checking"}, {"state": "error", "error": "Parse error: *"}])",
                  "Parse error: *"},
        CheckCase{"MalformedSilent", {200, kMalformed}, true, "[]", "Parse error: *"},
        CheckCase{"KeyGivenTwice",
                  {200, kVersionTwice},
                  false,
                  R"([{"state": "checking"}, {"state": "error", "error": "Parse error: *"}])",
                  "Parse error: *"},
        CheckCase{"Oversized",
                  {200, oversized()},
                  false,
                  R"([{"state": "checking"},
                      {"state": "error",
                       "error": "Parse error: the manifest is larger than 65536 bytes"}])",
                  "Parse error: the manifest is larger than 65536 bytes"},
        CheckCase{"RedirectToHttp",
                  {200, kNewer, true},
                  false,
                  R"([{"state": "checking"}, {"state": "error", "error": "Network error: *"}])",
                  "Network error: *"}),
    [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// The server would deliver a valid newer manifest, so the failure can come only from the plain
// http scheme. It is reported as a network error, and no manifest is stored.
TEST(UpdateCheckOverHttp, APlainHttpManifestAddressIsRefused) {
  test::LoopbackServer server([](httplib::Server& routes) {
    routes.Get("/update.json", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kNewer, "application/json");
    });
  });
  shell::HeadlessShell shell;
  UpdateManager manager("0.11.1", config_for(server.base_url() + "/update.json", ""));
  auto result = manager.check_for_updates(shell, false);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("Network error: ")) << result.error();
  EXPECT_FALSE(manager.manifest().has_value());
}

// The manifest is good and the address is HTTPS, but the CA file is left empty, so the certificate
// cannot be verified. The check is silent and must still return the error to its caller.
TEST(UpdateCheckOverHttps, AnUntrustedCertificateFailsTheCheck) {
  test::HttpsServer server([](httplib::Server& routes) {
    routes.Get("/update.json", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kNewer, "application/json");
    });
  });
  shell::HeadlessShell shell;
  UpdateManager manager("0.11.1", config_for(server.base_url() + "/update.json", ""));
  auto result = manager.check_for_updates(shell, true);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("Network error: ")) << result.error();
}

// A build without a manifest address or without a key has updates off: the start shows nothing,
// a check from the menu answers once that there is no update source.
TEST(UpdateCheckWhenUpdatesAreOff, StartShowsNothingAndTheMenuCheckSaysSoOnce) {
  // Address missing, key missing, both missing: either gap alone is enough to switch updates off.
  const struct {
    const char* manifest_url;
    const char* public_key;
  } cases[] = {{"", "a2V5"}, {"https://127.0.0.1:9/update.json", ""}, {"", ""}};
  for (const auto& c : cases) {
    shell::HeadlessShell shell;
    UpdateConfig config;
    config.manifest_url = c.manifest_url;
    config.public_key = c.public_key;
    // With no initial delay and 10 ms between checks, about thirty checks would fit into the 300
    // ms wait below, so silence there is not merely a check that has not started.
    config.timing.first_check_delay = 0ms;
    config.timing.check_interval = 10ms;
    auto manager = std::make_shared<UpdateManager>("0.11.1", config);
    UpdateManager::start_background_check(manager, shell);
    EXPECT_FALSE(shell.wait_for_event("update-status", 300ms).has_value()) << c.manifest_url;

    EXPECT_EQ(outcome(manager->check_for_updates(shell, false)), "This build has no update source");
    Json events = Json::array();
    for (const auto& event : shell.events("update-status")) events.push_back(event.payload);
    // The whole list is compared: one error, with no "checking" before it and nothing left over
    // from the background start.
    EXPECT_EQ(events, Json::array({Json{{"state", "error"},
                                        {"error", "This build has no update source"}}}));
  }
}

// The three checks run on one manager and differ only in the served body. The handler reads `body`
// by reference, and it is changed only after the previous check has returned.
TEST(UpdateCheckStoredManifest, ALaterCheckWithoutNewerVersionKeepsTheEarlierManifest) {
  std::string body = kNewer;
  test::HttpsServer server([&](httplib::Server& routes) {
    routes.Get("/update.json", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(body, "application/json");
    });
  });
  shell::HeadlessShell shell;
  UpdateManager manager("0.11.1", config_for(server.base_url() + "/update.json", server.ca_file()));
  ASSERT_TRUE(manager.check_for_updates(shell, true).ok());
  body = kSame;
  ASSERT_TRUE(manager.check_for_updates(shell, true).ok());
  // Covers the failing path as well: neither "nothing newer" nor a parse error may clear the
  // 0.12.0 manifest that a later download would use.
  body = kMalformed;
  ASSERT_FALSE(manager.check_for_updates(shell, true).ok());
  ASSERT_TRUE(manager.manifest().has_value());
  EXPECT_EQ(manager.manifest()->version, "0.12.0");
}

TEST(BackgroundCheck, RunsSilentChecksOnItsOwn) {
  test::HttpsServer server([](httplib::Server& routes) {
    routes.Get("/update.json", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kNewer, "application/json");
    });
  });
  shell::HeadlessShell shell;
  UpdateConfig config = config_for(server.base_url() + "/update.json", server.ca_file());
  config.timing.first_check_delay = 0ms;
  auto manager = std::make_shared<UpdateManager>("0.11.1", config);
  UpdateManager::start_background_check(manager, shell);
  // The 30 s are an upper bound for a slow machine; the wait ends with the first event.
  auto event = shell.wait_for_event("update-status", 30s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->payload["state"], "available");
  EXPECT_EQ(shell.events("update-status").size(), 1u);  // silent: no "checking" before it
}

// An installation that failed after the process had ended left its reason for the next start,
// which shows it once, before its first check, and clears what the earlier run left.
TEST(BackgroundCheck, ShowsAnEarlierInstallationFailureOnce) {
  test::HttpsServer server([](httplib::Server& routes) {
    routes.Get("/update.json", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kSame, "application/json");
    });
  });
  test::TempFolder temp;
  // The update folder is named after the effective user id, so user 1000 gets "update-1000". The
  // manager looks in this folder under config.temp_dir, and the name must match for it to find the
  // files below.
  const fs::path folder = temp.path() / ("update-" + std::to_string(::geteuid()));
  test::write_file(folder / "install-failed.txt", "The update could not be installed: disk full\n");
  // A tree left by the earlier run, planted to see that starting removes nested folders along with
  // the failure note.
  test::write_file(folder / "download/extracted/corvel-voice/VERSION", "0.12.0\n");
  UpdateConfig config = config_for(server.base_url() + "/update.json", server.ca_file());
  config.temp_dir = temp.path();
  config.timing.first_check_delay = 0ms;
  config.timing.check_interval = 10ms;
  shell::HeadlessShell shell;
  auto manager = std::make_shared<UpdateManager>("0.11.1", config);
  UpdateManager::start_background_check(manager, shell);
  // Checked right after the start call returns: the reason has been read and the folder emptied
  // before that, not at some later point on the background thread.
  EXPECT_EQ(test::folder_names(folder), std::vector<std::string>{});

  auto event = shell.wait_for_event("update-status", 30s);
  ASSERT_TRUE(event.has_value());
  // The text comes from the file without its final newline.
  EXPECT_EQ(event->payload, Json({{"state", "error"},
                                  {"error", "The update could not be installed: disk full"}}));
  // Later silent checks find nothing newer and say nothing; the failure is not repeated.
  EXPECT_FALSE(shell.wait_for_event("update-status", 300ms).has_value());
}

}  // namespace
}  // namespace corvel::updater
