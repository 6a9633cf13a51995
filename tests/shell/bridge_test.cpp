#include "shell/bridge.h"

#include <gtest/gtest.h>

#include "shell/dialogs.h"
#include "shell/event_listeners.h"
#include "shell/page_scheme.h"

namespace corvel::shell {
namespace {

TEST(BridgeMessage, ReadsCommandAndArgumentsOrNamesTheFault) {
  struct Case {
    const char* text;
    const char* name;   // empty: an error is expected
    const char* error;
  } cases[] = {
      {R"({"command":"list_history_records","args":{"limit":5}})", "list_history_records", ""},
      {R"({"command":"get_version"})", "get_version", ""},
      {R"({"command":"get_version","args":null})", "get_version", ""},
      {R"({"command":"","args":{}})", "", "Invalid bridge message: no command name"},
      {R"({"command":5})", "", "Invalid bridge message: no command name"},
      {R"({"command":"x","args":[1]})", "", "Invalid bridge message: args is not an object"},
      {R"(["x"])", "", "Invalid bridge message: not an object"},
  };
  for (const Case& c : cases) {
    const Result<BridgeRequest> request = parse_bridge_message(c.text);
    if (std::string(c.name).empty()) {
      ASSERT_FALSE(request.ok()) << c.text;
      EXPECT_EQ(request.error(), c.error);
    } else {
      ASSERT_TRUE(request.ok()) << c.text << ": " << request.error();
      EXPECT_EQ(request->name, c.name);
      EXPECT_TRUE(request->arguments.is_object());
    }
  }
  EXPECT_FALSE(parse_bridge_message("{").ok());
  EXPECT_FALSE(parse_bridge_message(R"({"command":"a","command":"b"})").ok());
}

TEST(BridgeScript, CarriesTheAddressesAsJsonLiterals) {
  const std::string script = bridge_script({"http://127.0.0.1:5/t\"k/", "corvel-file://localhost/"});
  EXPECT_NE(script.find(R"(const mediaBase = "http://127.0.0.1:5/t\"k/";)"), std::string::npos);
  EXPECT_NE(script.find(R"(const imageBase = "corvel-file://localhost/";)"), std::string::npos);
  EXPECT_EQ(bridge_reply(nullptr), R"({"ok":null})");
  EXPECT_EQ(bridge_reply(JsonText{R"([1,"a\"b"])"}), R"({"ok":[1,"a\"b"]})");
}

TEST(EventListeners, DeliverOnlyToWindowsThatListenUntilTheyStop) {
  EventListeners listeners;
  const auto first = listeners.add("main", "progress");
  const auto second = listeners.add("main", "progress");
  listeners.add("dictation-overlay", "level");
  EXPECT_TRUE(listeners.listens("main", "progress"));
  EXPECT_FALSE(listeners.listens("dictation-overlay", "progress"));
  EXPECT_TRUE(listeners.remove("main", "progress", first));
  EXPECT_FALSE(listeners.remove("main", "progress", first));
  EXPECT_FALSE(listeners.remove("dictation-overlay", "level", second));  // ids belong to their window
  EXPECT_TRUE(listeners.listens("main", "progress"));
  listeners.clear("main");
  EXPECT_FALSE(listeners.listens("main", "progress"));
  EXPECT_TRUE(listeners.listens("dictation-overlay", "level"));
}

TEST(FileDialog, ExtensionFilterMatchesBothLetterCases) {
  EXPECT_EQ(extension_pattern("wav"), "*.[wW][aA][vV]");
  EXPECT_EQ(extension_pattern("MP3"), "*.[mM][pP]3");
  EXPECT_EQ(extension_pattern("a*"), "*.[aA][*]");
}

}  // namespace
}  // namespace corvel::shell

namespace corvel::shell {
namespace {

TEST(OwnPages, OnlyTheApplicationOriginCounts) {
  struct Case {
    const char* uri;
    bool own;
  } cases[] = {
      {"corvel://localhost/index.html", true},
      {"corvel://localhost/", true},
      {"corvel://localhost", false},
      {"corvel://localhost.example/index.html", false},
      {"corvel://localhost@example.com/", false},
      {"corvel://localhost:8080/index.html", false},
      {"corvel-file://localhost/%2Ftmp%2Fa.png", false},
      {"http://localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_page(c.uri), c.own) << c.uri;
  EXPECT_EQ(page_address("index.html"), "corvel://localhost/index.html");
  EXPECT_EQ(page_address("/dictation.html"), "corvel://localhost/dictation.html");
}

}  // namespace
}  // namespace corvel::shell
