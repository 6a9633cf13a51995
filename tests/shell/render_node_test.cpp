/*
 * Checks that a device folder counts as having a render node only when it holds an entry such as
 * renderD128 or renderD129, and that a folder that does not exist counts as having none.
 */
#include "shell/render_node.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace corvel::shell {
namespace {

TEST(RenderNode, OnlyARenderDeviceCounts) {
  struct Case {
    const char* what;
    std::vector<std::string> devices;
    bool expected;
  };
  const Case cases[] = {
      {"no devices", {}, false},
      {"a display controller alone", {"card0"}, false},
      {"a render node", {"card0", "renderD128"}, true},
      {"a second GPU's render node", {"card1", "renderD129"}, true},
  };
  for (const auto& c : cases) {
    test::TempFolder dri;
    // These are plain files, so the answer has to come from their names.
    for (const auto& device : c.devices) std::ofstream(dri.path() / device).put('\n');
    EXPECT_EQ(has_render_node(dri.path()), c.expected) << c.what;
  }
}

TEST(RenderNode, AMissingDeviceFolderMeansNone) {
  test::TempFolder root;
  EXPECT_FALSE(has_render_node(root.path() / "dri"));
}

}  // namespace
}  // namespace corvel::shell
