// The permission flags that the main window polls: the microphone answer
// never waits for the audio library, and it follows a device that appears.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/audio_input.hpp"
#include "platform/permissions.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_mic.hpp"

using namespace std::chrono_literals;

TEST(PermissionsProbe, TheFlagsDoNotWaitForTheAudioLibraryAndFollowANewDevice) {
  testsupport::TempDir dir;
  testsupport::apply_no_sound_server(dir / "no-sound");
  // Without a device each probe restarts the audio library, which takes a
  // third of a second or more; the flags must answer meanwhile.
  EXPECT_FALSE(platform::microphone_granted());
  std::atomic<bool> probe_done{false};
  std::thread slow_probe([&] {
    (void)platform::microphone_granted();
    probe_done = true;
  });
  std::this_thread::sleep_for(30ms);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(platform::permission_flags() & platform::kMicrophone, 0u);
  const bool answered_first = !probe_done.load();
  slow_probe.join();
  EXPECT_TRUE(answered_first) << "the flags waited for the audio library";

  // A sound server that starts later is seen within a few polls.
  testsupport::VirtualMic mic;
  ASSERT_TRUE(mic.ok()) << mic.error();
  mic.apply_to_this_process();
  EXPECT_TRUE(testsupport::eventually(
      [] { return (platform::permission_flags() & platform::kMicrophone) != 0; }, 15s, 200ms));
}
