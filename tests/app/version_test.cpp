/*
 * Checks in two tables how a version text is split into 32-bit numbers and how two such lists are
 * ordered. The second test feeds the parser's output to the comparison, so a piece that the parser
 * drops also affects the ordering.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

namespace corvel::updater {
namespace {

using Parts = std::vector<std::uint32_t>;

TEST(VersionParts, KeepsOnlyPiecesThatReadAsUnsigned32BitNumbers) {
  struct Case {
    const char* text;
    Parts parts;
  };
  // A piece between dots that does not read whole is dropped, not turned into zero: "1.2.3-beta"
  // loses "3-beta" and gives {1, 2}. A leading plus is accepted, so "+4" gives 4, while 4294967296
  // is one above the 32-bit maximum and is dropped.
  for (const Case& c : std::vector<Case>{{"0.11.1", {0, 11, 1}},
                                         {"1.2.3-beta", {1, 2}},
                                         {"2..1", {2, 1}},
                                         {"V1.0", {0}},
                                         {"beta", {}},
                                         {"+4.-5.+.-", {4}},
                                         {"4294967295.4294967296", {4294967295u}},
                                         {"", {}}}) {
    EXPECT_EQ(version_parts(c.text), c.parts) << c.text;
  }
}

TEST(VersionParts, NewerOnlyWhenGreaterInLexicographicOrder) {
  struct Case {
    const char* offered;
    bool newer;
  };
  const Parts running = version_parts("0.11.1");
  for (const Case& c : std::vector<Case>{{"0.11.1", false},
                                         {"0.11.10", true},
                                         {"0.12", true},
                                         {"0.11", false},
                                         {"0.11.1.0", true},
                                         {"1.0.0-rc1", true},
                                         {"0.10.9", false},
                                         {"beta", false}}) {
    EXPECT_EQ(is_newer(version_parts(c.offered), running), c.newer) << c.offered;
  }
}

}  // namespace
}  // namespace corvel::updater
