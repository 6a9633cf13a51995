/*
 * Checks that the microphone and system audio permissions are granted while the audio server
 * answers and denied once PULSE_SERVER leads nowhere.
 */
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
  // Only the type is checked, since this answer does not depend on the audio server.
  EXPECT_TRUE(status.value("accessibility", Json()).is_string()) << status;
  EXPECT_TRUE(status.contains("accessibilityReason")) << status;
  EXPECT_EQ(status.value("microphone", ""), "granted") << status;

  EXPECT_EQ(status.value("microphoneReason", Json()), nullptr) << status;

  // Replaces the address for the rest of the test, so the same process must notice that the server
  // is gone.
  ServerAddress nowhere(kNoServer);
  EXPECT_EQ(check_microphone(), "denied");
  EXPECT_FALSE(screen_recording_allowed());
  const PermissionStatus denied = check_all_permissions();
  EXPECT_EQ(denied.microphone, "denied");
  // "Denied" here is an audio server that does not answer: the pages say so in its words.
  EXPECT_EQ(denied.microphone_reason, "The audio server is not answering: Connection refused");
}

}  // namespace
}  // namespace corvel::permissions
