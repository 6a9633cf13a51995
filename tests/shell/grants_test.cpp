/*
 * Checks the decision whether a window may carry out a framework operation, and the exact message
 * when it may not. Each row passes a window label, whether the page is the application's own, and
 * an operation name to authorize_operation together with one shared, constant grant table. Further
 * tests cover an empty table and the test for framework names.
 */
#include "shell/grants.h"

#include <gtest/gtest.h>

namespace corvel::shell {
namespace {

// Only the last entry differs between the two windows: start-dragging is granted to the overlay
// alone, so the same operation passes there and is refused for main.
const std::vector<Grant> kGrants{
    {"core:default", {"main", "dictation-overlay"}},
    {"core:window:create", {"main", "dictation-overlay"}},
    {"dialog:open", {"main", "dictation-overlay"}},
    {"dialog:message", {"main", "dictation-overlay"}},
    {"core:window:start-dragging", {"dictation-overlay"}},
};

struct Case {
  const char* window;
  bool own_page;
  const char* operation;
  const char* error;  // empty: allowed
};

TEST(Grants, OperationIsCarriedOutOnlyForAGrantedWindowOnAnOwnPage) {
  // Rows that fail change one thing from a row that could pass: the window, the page or the
  // operation. "Main" shows that labels are case-sensitive, and the trailing space in
  // "plugin:event|listen " makes the name an unknown command instead of a refused one.
  const Case cases[] = {
      {"main", true, "plugin:event|listen", ""},
      {"dictation-overlay", true, "plugin:event|unlisten", ""},
      {"dictation-overlay", true, "plugin:dialog|open", ""},
      {"main", true, "plugin:window|create", ""},
      {"dictation-overlay", true, "plugin:window|start_dragging", ""},
      {"main", true, "plugin:window|start_dragging",
       "plugin:window|start_dragging not allowed on window 'main': no grant of core:window:start-dragging"},
      {"acknowledgements", true, "plugin:event|listen",
       "plugin:event|listen not allowed on window 'acknowledgements': no grant of core:default"},
      {"main", false, "plugin:event|listen",
       "plugin:event|listen not allowed on window 'main': not an application page"},
      {"main", true, "plugin:window|hide",
       "plugin:window|hide not allowed on window 'main': no grant of core:window:hide"},
      {"Main", true, "plugin:dialog|message",
       "plugin:dialog|message not allowed on window 'Main': no grant of dialog:message"},
      {"main", true, "plugin:fs|write_file", "Command plugin:fs|write_file not found"},
      {"main", true, "plugin:event|listen ", "Command plugin:event|listen  not found"},
  };
  for (const Case& c : cases) {
    const Result<void> decision = authorize_operation(kGrants, c.window, c.own_page, c.operation);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(decision.ok()) << c.window << " " << c.operation << ": " << decision.error();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which only a failed
      // decision has.
      ASSERT_FALSE(decision.ok()) << c.window << " " << c.operation;
      EXPECT_EQ(decision.error(), c.error);
    }
  }
}

TEST(Grants, NoGrantsAllowNothing) {
  // The window, page and operation are those of the first allowed row above, so the empty list
  // alone causes the refusal.
  EXPECT_FALSE(authorize_operation({}, "main", true, "plugin:event|listen").ok());
}

TEST(Grants, FrameworkNamesAreThoseOfThePluginNamespace) {
  EXPECT_TRUE(is_framework_name("plugin:dialog|open"));
  EXPECT_TRUE(is_framework_name("plugin:anything"));
  EXPECT_FALSE(is_framework_name("start_streaming"));
  // The prefix has to stand at the very start; finding it later in the name is not enough.
  EXPECT_FALSE(is_framework_name("xplugin:dialog|open"));
}

}  // namespace
}  // namespace corvel::shell
