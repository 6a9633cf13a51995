/*
 * Runs the device change listener against a real PulseAudio server and checks which changes it
 * announces. Each test changes devices through VirtualDevices or pactl, while AnnouncedChanges
 * stores a device list for each announcement. Waits return the position of the matching
 * announcement, so comparing positions shows whether an unexpected one came in between. A change
 * that should stay unannounced is therefore followed by one that is announced. The last tests
 * cover the event and log line of the application's own listener, and the error when no server
 * answers.
 */
#include "recorder/device_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "recorder/input_devices.h"
#include "recorder/log_capture.h"
#include "recorder/pulse_server.h"
#include "shell/headless_shell.h"

namespace corvel::recorder {
namespace {

using namespace testing;
using Devices = std::vector<AudioInputDevice>;

bool has(const Devices& devices, const std::string& id) {
  return std::any_of(devices.begin(), devices.end(), [&](const AudioInputDevice& d) { return d.id == id; });
}

// Both conditions must hold for the same device, not for two different ones in the list.
bool is_default(const Devices& devices, const std::string& id) {
  return std::any_of(devices.begin(), devices.end(),
                     [&](const AudioInputDevice& d) { return d.id == id && d.is_default; });
}

// A listener that notes, at each change it announces, the devices listed right then. The server
// reports changes in order, so once the note of a change made last is in, every change made
// before it has been announced, or never will be.
class AnnouncedChanges {
 public:
  // The devices are listed before the lock is taken, so a test thread reading the notes is not
  // held up by the server's reply.
  AnnouncedChanges() {
    auto started = DeviceChangeListener::start([this] {
      Devices devices = list_input_devices();
      std::lock_guard<std::mutex> guard(mutex_);
      notes_.push_back(std::move(devices));
    });
    EXPECT_TRUE(started.ok()) << started.error();
    // After a failed start listener_ stays null and no notes arrive, so later waits time out and
    // return 0.
    if (started.ok()) listener_ = std::move(*started);
  }

  // Waits for an announcement after the first `after` whose devices satisfy `condition`, and
  // returns how many there have been up to it; 0 when none comes.
  std::size_t wait_for(std::size_t after, const std::function<bool(const Devices&)>& condition) {
    std::size_t found = 0;
    wait_until([&] {
      std::lock_guard<std::mutex> guard(mutex_);
      // The result is a position counted from 1, which can be passed back as `after`. With after =
      // 1 and a match at index 1 it returns 2, and the next wait starts at index 2.
      for (std::size_t i = after; i < notes_.size(); ++i) {
        if (condition(notes_[i])) {
          found = i + 1;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<Devices> notes_;  // guarded by mutex_
  // Declared last so that it is destroyed first, while the mutex and the notes its callback uses
  // still exist.
  std::unique_ptr<DeviceChangeListener> listener_;
};

// A source that hears the harness's speakers.
std::uint32_t add_source(VirtualDevices& devices, const std::string& name) {
  // The returned module index is what a test needs to unload the source early; otherwise the
  // destructor of `devices` removes it.
  return devices.load("module-remap-source", {"source_name=" + name, std::string("master=") + kSpeakers + ".monitor"});
}

TEST(DeviceChangeListener, AddingAndRemovingASourceIsAnnounced) {
  SKIP_WITHOUT_PULSE();
  VirtualDevices devices;
  // Declared after `devices`, so the listener goes before the test's modules are unloaded.
  AnnouncedChanges changes;
  const std::string name = unique_name("plugged");

  const std::uint32_t module = add_source(devices, name);
  const std::size_t added = changes.wait_for(0, [&](const Devices& d) { return has(d, name); });
  EXPECT_EQ(added, 1u);
  devices.unload(module);
  // Exactly one more than `added`: the removal must be the very next announcement, with none
  // repeated for the addition.
  EXPECT_EQ(changes.wait_for(added, [&](const Devices& d) { return !has(d, name); }), added + 1);
}

TEST(DeviceChangeListener, VolumeMuteAndOutputChangesAreNotAnnounced) {
  SKIP_WITHOUT_PULSE();
  VirtualDevices devices;
  AnnouncedChanges changes;
  const std::string name = unique_name("steady");
  add_source(devices, name);
  const std::size_t added = changes.wait_for(0, [&](const Devices& d) { return has(d, name); });
  ASSERT_GT(added, 0u);

  run("pactl", {"set-source-volume", name, "40%"});
  run("pactl", {"set-source-mute", name, "1"});
  // The default output moves away and back, so the change is real and the harness's speakers are
  // the default again afterwards.
  run("pactl", {"set-default-sink", "corvel_quiet"});
  run("pactl", {"set-default-sink", kSpeakers});
  const std::string marker = unique_name("marker");
  add_source(devices, marker);
  // Had a volume, mute or output change been announced, the marker would come at added + 2 or
  // later.
  EXPECT_EQ(changes.wait_for(added, [&](const Devices& d) { return has(d, marker); }), added + 1);
}

TEST(DeviceChangeListener, ANewDefaultSourceIsAnnouncedOnce) {
  SKIP_WITHOUT_PULSE();
  VirtualDevices devices;
  AnnouncedChanges changes;
  const std::string name = unique_name("preferred");
  add_source(devices, name);
  const std::size_t added = changes.wait_for(0, [&](const Devices& d) { return has(d, name); });
  ASSERT_GT(added, 0u);

  run("pactl", {"set-default-source", name});
  const std::size_t chosen = changes.wait_for(added, [&](const Devices& d) { return is_default(d, name); });
  // Choosing the same source again changes nothing. If it were announced, the return to the
  // microphone would land at chosen + 2 instead of chosen + 1.
  run("pactl", {"set-default-source", name});
  run("pactl", {"set-default-source", kMicrophone});
  const std::size_t restored = changes.wait_for(chosen, [&](const Devices& d) { return is_default(d, kMicrophone); });
  EXPECT_EQ(chosen, added + 1);
  EXPECT_EQ(restored, chosen + 1);
}

TEST(DeviceChangeListener, TheApplicationsListenerEmitsAudioDevicesChanged) {
  SKIP_WITHOUT_PULSE();
  LogCapture log;
  VirtualDevices devices;
  // The listener stays for the life of the process, so the shell it emits through does too.
  static auto* app = new shell::HeadlessShell();
  ASSERT_TRUE(start_device_change_listener(*app).ok());
  // The shell is static and may hold events from an earlier run of this test in the same process.
  app->clear_records();

  add_source(devices, unique_name("announced"));
  const auto event = app->wait_for_event("audio-devices-changed", std::chrono::seconds(20));
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(event->payload.is_null());
  // The log line and the event are not assumed to come in a fixed order, so the line is waited for
  // as well.
  ASSERT_TRUE(wait_until([&] { return !log.lines_containing("Audio input device change detected").empty(); }));
  EXPECT_TRUE(log.lines_containing("Audio input device change detected")[0].ends_with(
      "[corvel_voice_lib][INFO] Audio input device change detected"));
}

TEST(DeviceChangeListener, WithoutAServerTheStartFails) {
  ServerAddress nowhere(kNoServer);
  auto started = DeviceChangeListener::start([] {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "pa_context_subscribe failed: Connection refused");
  // A local shell is enough here: the start fails, so no listener remains to use it.
  shell::HeadlessShell app;
  auto application = start_device_change_listener(app);
  ASSERT_FALSE(application.ok());
  EXPECT_EQ(application.error(), started.error());
}

}  // namespace
}  // namespace corvel::recorder
