// The fixed port range, with ports held by "other programs" (sockets of the test).
#include "service/port_choice.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "runtime/unique_fd.h"
#include "service/service_manager.h"
#include "shell/headless_shell.h"
#include "standin.h"

namespace corvel::service {
namespace {

// A held descriptor keeps its port taken until the vector is destroyed at the end of the test.
TEST(FindAvailablePort, SkipsPortsThatOthersHold) {
  // The probe is a temporary that ends with the condition, so port 8445 is free again when the
  // search reaches it.
  if (!test::occupy(8445).valid()) GTEST_SKIP() << "port 8445 is held by a program of this machine";
  std::vector<runtime::UniqueFd> held;
  // If another program already has 8443 or 8444, the port is still taken and the expected result
  // stays 8445.
  held.push_back(test::occupy(8443));
  held.push_back(test::occupy(8444));
  EXPECT_EQ(find_available_port("127.0.0.1").value(), 8445);
}

TEST(FindAvailablePort, AFullRangeFailsAndNoServerIsSpawned) {
  std::vector<runtime::UniqueFd> held;
  // Both ends belong to the range, so 8443 to 8463 makes 21 ports.
  for (std::uint16_t port = kFirstPort; port <= kLastPort; ++port) held.push_back(test::occupy(port));
  EXPECT_EQ(find_available_port("127.0.0.1").error(), "No available port found in range 8443-8463");

  test::TempFolder folder;
  shell::HeadlessShell shell;
  ServiceManager manager(folder.path() / "pid", test::fast_timing());
  EXPECT_EQ(manager.start(shell, test::standin_config()).error(),
            "No available port found in range 8443-8463");
  // The start's one word to the pages, with the cause as its detail.
  const auto events = shell.events();
  // Stops here on any other count, since the lines below read the first element.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, kLoadingEvent);
  EXPECT_EQ(events[0].payload["errorCode"], "E001");
  EXPECT_EQ(events[0].payload["message"],
            "Failed to start service: No available port found in range 8443-8463");
  EXPECT_EQ(events[0].payload["detail"], "No available port found in range 8443-8463");
  // The PID file names a running server, so a start that finds no port must not leave one behind.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "pid" / "mlx-audio.pid"));
}

}  // namespace
}  // namespace corvel::service
