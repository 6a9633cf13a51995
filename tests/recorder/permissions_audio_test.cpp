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
  const Json status = to_json(check_all_permissions());
  EXPECT_TRUE(status.value("accessibility", Json()).is_string()) << status;
  EXPECT_TRUE(status.contains("accessibilityReason")) << status;
  EXPECT_EQ(status.value("microphone", ""), "granted") << status;

  ServerAddress nowhere(kNoServer);
  EXPECT_EQ(check_microphone(), "denied");
  EXPECT_FALSE(screen_recording_allowed());
  EXPECT_EQ(check_all_permissions().microphone, "denied");
}

}  // namespace
}  // namespace corvel::permissions
