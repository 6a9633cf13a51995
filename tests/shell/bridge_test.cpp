/*
 * Checks how the shell reads messages from a page, builds the script and replies that go back, and
 * decides which windows get an event and in what form. Most of it follows EventListeners, which
 * remembers what a window was last sent. The order of add, deliver and clear therefore decides
 * whether a Delivery is whole, with an empty kept, or a change to the delivery whose sequence
 * equals its base. Each test, and each case of the payload table, starts with fresh listeners. The
 * remaining tests check dialog patterns and page addresses, which need no such state.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include "shell/dialogs.h"
#include "shell/event_listeners.h"
#include "shell/page_scheme.h"

namespace corvel::shell {
namespace {

// Missing and null args are both accepted and must still yield an object, so a command can look up
// arguments without a check of its own. A list is refused, as is a command name that is empty or
// not text.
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
  // A repeated key is an error, so neither command can silently win.
  EXPECT_FALSE(parse_bridge_message(R"({"command":"a","command":"b"})").ok());
}

TEST(BridgeScript, CarriesTheAddressesAsJsonLiterals) {
  // The quote in the first address shows that addresses are escaped: put in raw, it would end the
  // script's string early.
  const std::string script = bridge_script({"http://127.0.0.1:5/t\"k/", "corvel-file://localhost/"});
  EXPECT_NE(script.find(R"("mediaBase":"http://127.0.0.1:5/t\"k/")"), std::string::npos) << script;
  EXPECT_NE(script.find(R"("imageBase":"corvel-file://localhost/")"), std::string::npos) << script;
  EXPECT_NE(script.find("__corvel__"), std::string::npos) << "the built bridge is in it";
  EXPECT_EQ(bridge_reply(nullptr), R"({"ok":null})");
  // JsonText is already serialised and goes in as it is; treated as a plain string it would be
  // quoted a second time.
  EXPECT_EQ(bridge_reply(JsonText{R"([1,"a\"b"])"}), R"({"ok":[1,"a\"b"]})");
}

TEST(EventListeners, DeliverOnlyToWindowsThatListenUntilTheyStop) {
  EventListeners listeners;
  const auto first = listeners.add("main", "progress");
  const auto second = listeners.add("main", "progress");
  listeners.add("dictation-overlay", "level");
  EXPECT_TRUE(listeners.listens("main", "progress"));
  EXPECT_FALSE(listeners.listens("dictation-overlay", "progress"));
  // Two listens for one event get separate ids. Removing the first leaves the window listening
  // through the second, and removing it again reports false.
  EXPECT_TRUE(listeners.remove("main", "progress", first));
  EXPECT_FALSE(listeners.remove("main", "progress", first));
  EXPECT_FALSE(listeners.remove("dictation-overlay", "level", second));  // ids belong to their window
  EXPECT_TRUE(listeners.listens("main", "progress"));
  listeners.clear("main");
  EXPECT_FALSE(listeners.listens("main", "progress"));
  EXPECT_TRUE(listeners.listens("dictation-overlay", "level"));
}

// The one delivery of an emission to a single listening window.
Delivery only(const Deliveries& deliveries) {
  EXPECT_EQ(deliveries.size(), 1u);
  // With no delivery, a default one lets the caller's comparisons fail instead of reading the
  // front of an empty list.
  return deliveries.empty() ? Delivery{} : deliveries.front().second;
}

// An object payload after the first is sent as its change: a text or a list that begins as
// before is cut to the rest, and `kept` says how much of it the page keeps, in the page's units.
TEST(EventListeners, APayloadThatBeginsAsTheOneBeforeIsSentAsWhatChanged) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    // Text and lists are cut to their new end, and other members, such as is_final, are repeated
    // even if unchanged. A list that only shrank sends an empty rest. A member whose kind changed
    // is sent in full without a kept entry.
    const char* change;  // nullptr: sent whole
    // Text counts in UTF-16 units, as JavaScript does: "héllo 😀 a" is 10, the emoji taking two.
    // The cut never splits a character: ñ and é share their first UTF-8 byte, yet only the "a" is
    // kept, giving 1.
    const char* kept;
  };
  const Case cases[] = {
      {"text grows", R"({"text":"héllo 😀 a","is_final":false})", R"({"text":"héllo 😀 ab","is_final":false})",
       R"({"text":"b","is_final":false})", R"({"text":10})"},
      {"text cut inside a character", R"({"text":"añ"})", R"({"text":"aé"})", R"({"text":"é"})", R"({"text":1})"},
      {"list redone at its end", R"({"segments":[{"t":1},{"t":2},{"t":3}]})", R"({"segments":[{"t":1},{"t":2},{"t":4},{"t":5}]})",
       R"({"segments":[{"t":4},{"t":5}]})", R"({"segments":2})"},
      {"list that shrank", R"({"segments":[1,2,3]})", R"({"segments":[1,2]})", R"({"segments":[]})", R"({"segments":2})"},
      {"member of another kind now", R"({"text":"ab","segments":[1]})", R"({"text":"abc","segments":null})",
       R"({"text":"c","segments":null})", R"({"text":2})"},
      {"member gone, member new", R"({"text":"ab","old":[1]})", R"({"text":"abc","new":[1]})", R"({"text":"c","new":[1]})",
       R"({"text":2})"},
      {"nothing in common", R"({"text":"ab","segments":[1]})", R"({"text":"xy","segments":[2]})", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventListeners listeners;
    listeners.add("main", "update");
    const Json before = *parse_json_strict(c.before);
    const Json after = *parse_json_strict(c.after);
    const Delivery first = only(listeners.deliver("update", before));
    EXPECT_EQ(first.payload, dump_json(before));
    EXPECT_EQ(first.kept, "");
    EXPECT_NE(first.sequence, 0u);
    const Delivery second = only(listeners.deliver("update", after));
    EXPECT_EQ(second.payload, c.change ? c.change : dump_json(after));
    EXPECT_EQ(second.kept, c.kept);
    EXPECT_GT(second.sequence, first.sequence);
    // A change names the delivery it builds on; a whole payload has base 0, which is why a
    // delivery that can be built on must not have sequence 0.
    EXPECT_EQ(second.base, c.change ? first.sequence : 0u);
  }
}

TEST(EventListeners, AWholePayloadComesAfterANewListenAPageLoadOrAnAskAndToAWindowThatHoldsNone) {
  EventListeners listeners;
  const Json first = {{"text", "one two"}};
  const Json second = {{"text", "one two three"}};
  const auto whole = [](const Delivery& delivery) { return delivery.kept.empty(); };
  const auto to = [](const Deliveries& deliveries, std::string_view window) {
    for (const auto& [label, delivery] : deliveries) {
      if (label == window) return delivery;
    }
    ADD_FAILURE() << "nothing for " << window;
    return Delivery{};
  };
  listeners.add("main", "update");
  EXPECT_TRUE(whole(only(listeners.deliver("update", first))));
  // The overlay listens later: it holds nothing yet, while the main page gets the change.
  listeners.add("dictation-overlay", "update");
  const Deliveries both = listeners.deliver("update", second);
  EXPECT_TRUE(whole(to(both, "dictation-overlay")));
  EXPECT_EQ(to(both, "dictation-overlay").payload, dump_json(second));
  EXPECT_FALSE(whole(to(both, "main")));

  // Listening again resets only this window, although its earlier listen was never removed.
  listeners.add("main", "update");  // a page that listens anew may not hold the copy
  const Deliveries again_both = listeners.deliver("update", first);
  EXPECT_TRUE(whole(to(again_both, "main")));
  // Going back from "one two three" to "one two" keeps all 7 units of the shorter text, so the
  // overlay gets an empty rest rather than a whole payload.
  EXPECT_EQ(to(again_both, "dictation-overlay").kept, R"({"text":7})");  // it holds the one before

  const std::optional<Delivery> again = listeners.deliver_again("main", "update");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->payload, dump_json(first));
  EXPECT_TRUE(whole(*again));
  // The repeat counts as a delivery with its own sequence, and the next change builds on it, not
  // on the one it repeated.
  EXPECT_EQ(to(listeners.deliver("update", second), "main").base, again->sequence);

  // Clearing also forgets what the window was sent, so there is nothing to repeat, and a new
  // listen starts with a whole payload.
  listeners.clear("main");
  EXPECT_FALSE(listeners.deliver_again("main", "update").has_value());
  listeners.add("main", "update");
  EXPECT_TRUE(whole(to(listeners.deliver("update", second), "main")));
  // A payload that is no object has no copy to change.
  const Delivery number = to(listeners.deliver("update", Json(5)), "main");
  EXPECT_EQ(number.payload, "5");
  EXPECT_EQ(number.sequence, 0u);
  EXPECT_FALSE(listeners.deliver_again("nobody", "update").has_value());
}

// A producer that says what it changed is trusted for it: nothing it kept is compared or copied,
// a page holding its update before gets the change, and one holding another source's payload (a
// second file run, a plain emission in between) gets the stream's whole payload.
TEST(EventListeners, AStreamsChangeAppliesToItsOwnUpdateBeforeAndReachesOtherPagesWhole) {
  EventListeners listeners;
  listeners.add("main", "file");
  // Kept text is given in UTF-8 bytes here, while the delivery reports it in the page's units.
  const auto update = [](std::size_t kept_bytes, std::string rest, std::size_t kept_items,
                         std::vector<std::string> items) {
    PayloadChange change;
    change.text("text", kept_bytes, std::move(rest)).value("isDone", false).list("segments", kept_items, std::move(items));
    return change;
  };
  const Delivery first = only(listeners.deliver_change(7, "file", update(0, "héllo", 0, {R"({"t":1})", R"({"t":2})"})));
  EXPECT_EQ(first.payload, R"({"text":"héllo","isDone":false,"segments":[{"t":1},{"t":2}]})");
  EXPECT_EQ(first.kept, "");

  // The 6 bytes of "héllo" become 5 units for the page. Keeping one item drops {"t":2} and puts
  // {"t":3} in its place.
  const Delivery second = only(listeners.deliver_change(7, "file", update(6, " 😀 you", 1, {R"({"t":3})"})));
  EXPECT_EQ(second.payload, R"({"text":" 😀 you","isDone":false,"segments":[{"t":3}]})");
  EXPECT_EQ(second.kept, R"({"text":5,"segments":1})");
  EXPECT_EQ(second.base, first.sequence);

  // Another run's update in between: each stream then reaches the page whole.
  const Delivery other = only(listeners.deliver_change(8, "file", update(0, "other", 0, {})));
  EXPECT_EQ(other.kept, "");
  // Stream 7 builds on its own last text, "héllo 😀 you", which is 15 bytes (6 + 1 + 4 + 4),
  // although the page now holds stream 8's payload. The page could not apply the change, so it
  // gets the assembled whole.
  const Delivery third = only(listeners.deliver_change(7, "file", update(15, "!", 2, {})));
  EXPECT_EQ(third.payload, R"({"text":"héllo 😀 you!","isDone":false,"segments":[{"t":1},{"t":3}]})");
  EXPECT_EQ(third.kept, "");
  const std::optional<Delivery> again = listeners.deliver_again("main", "file");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->payload, third.payload);

  // The page's last payload came from stream 7, so ending that stream leaves nothing to repeat.
  // Stream 8 is untouched and can still build on the 5 bytes of "other".
  listeners.end_stream(7, "file");
  EXPECT_FALSE(listeners.deliver_again("main", "file").has_value());
  EXPECT_EQ(only(listeners.deliver_change(8, "file", update(5, "s", 0, {}))).kept, "");
}

// Each letter becomes a pair of both cases, whichever case was given, and digits stay bare. A glob
// character is put in brackets so that it matches only itself.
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
  // With or without a leading slash, the name ends up behind exactly one.
  EXPECT_EQ(page_address("index.html"), "corvel://localhost/index.html");
  EXPECT_EQ(page_address("/dictation.html"), "corvel://localhost/dictation.html");
}

}  // namespace
}  // namespace corvel::shell
