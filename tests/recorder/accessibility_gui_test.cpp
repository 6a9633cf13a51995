/*
 * Checks that the accessibility permission follows whether an X server answers on DISPLAY,
 * swapping that variable for each case and reading the result through both the single check and
 * the combined one.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "permissions/permissions.h"

namespace corvel::permissions {
namespace {

// Sets DISPLAY (none: unsets it) for the life of the object.
class Display {
 public:
  explicit Display(std::optional<std::string> value) {
    // Copied into a string, since a later setenv or unsetenv may invalidate the pointer getenv
    // returns.
    if (const char* saved = std::getenv("DISPLAY")) saved_ = saved;
    if (value) {
      ::setenv("DISPLAY", value->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  ~Display() {
    if (saved_) {
      ::setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

 private:
  // Empty when DISPLAY was unset at construction, so the destructor unsets it again instead of
  // leaving an empty value.
  std::optional<std::string> saved_;
};

TEST(Accessibility, TrustedWhereAnXServerWithXTestAndXInput2Answers) {
  const char* harness_display = std::getenv("DISPLAY");
  if (harness_display == nullptr) GTEST_SKIP() << "DISPLAY is unset: run the tests under tests/harness/start-services.sh";
  struct Case {
    const char* name;
    std::optional<std::string> display;
    bool trusted;
  };
  // The harness's name is copied here, before the first Display changes the variable that
  // harness_display points into.
  const Case cases[] = {
      {"the harness's X server", std::string(harness_display), true},
      {"no display: a Wayland-only session", std::nullopt, false},
      {"a display nobody serves", std::string(":97"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Display display(c.display);
    EXPECT_EQ(accessibility_trusted(), c.trusted);
    EXPECT_EQ(check_all_permissions().accessibility, c.trusted ? "granted" : "denied");
  }
}

}  // namespace
}  // namespace corvel::permissions
