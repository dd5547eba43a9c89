// The permission flags that the main window polls, against the real audio
// library: the first answer after start comes from a finished probe (a
// microphone that works is never reported missing before the probe knows),
// and the answer follows a device that appears. That later answers never
// wait for a running probe is shown with a check the test holds, in
// unit/microphone_probe_test.cpp.
//
// Each test runs in a process of its own (ctest), so each sees the start.
#include <gtest/gtest.h>

#include "platform/audio_input.hpp"
#include "platform/permissions.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_mic.hpp"

using namespace std::chrono_literals;

TEST(PermissionsProbe, TheFirstFlagsAfterStartSeeAMicrophoneThatWorks) {
  testsupport::VirtualMic mic;
  ASSERT_TRUE(mic.ok()) << mic.error();
  mic.apply_to_this_process();
  ASSERT_FALSE(platform::known_default_input()) << "something probed before the test";
  EXPECT_NE(platform::permission_flags() & platform::kMicrophone, 0u);
}

TEST(PermissionsProbe, WithoutADeviceTheFirstFlagsComeAfterTheProbeAndFollowANewDevice) {
  testsupport::TempDir dir;
  testsupport::apply_no_sound_server(dir / "no-sound");
  ASSERT_FALSE(platform::known_default_input()) << "something probed before the test";
  EXPECT_EQ(platform::permission_flags() & platform::kMicrophone, 0u);
  // "Missing" was the audio library's answer, not a guess made before it.
  EXPECT_EQ(platform::known_default_input(), std::optional<bool>(false));

  // A sound server that starts later is seen within a few polls.
  testsupport::VirtualMic mic;
  ASSERT_TRUE(mic.ok()) << mic.error();
  mic.apply_to_this_process();
  EXPECT_TRUE(testsupport::eventually(
      [] { return (platform::permission_flags() & platform::kMicrophone) != 0; }, 15s, 200ms));
}
