#include "permissions/permissions.h"

#include <gtest/gtest.h>

#include "recorder/pulse_server.h"

namespace corvel::permissions {
namespace {

using namespace recorder::testing;

TEST(Permissions, MicrophoneAndSystemAudioFollowTheAudioServer) {
  SKIP_WITHOUT_PULSE();
  EXPECT_EQ(check_microphone(), "granted");
  EXPECT_TRUE(screen_recording_allowed());
  const std::string status = dump_json(to_json(check_all_permissions()));
  EXPECT_TRUE(status.starts_with(R"({"accessibility":")")) << status;
  EXPECT_TRUE(status.ends_with(R"(","microphone":"granted"})")) << status;

  ServerAddress nowhere(kNoServer);
  EXPECT_EQ(check_microphone(), "denied");
  EXPECT_FALSE(screen_recording_allowed());
  EXPECT_EQ(check_all_permissions().microphone, "denied");
}

}  // namespace
}  // namespace corvel::permissions
