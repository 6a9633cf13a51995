/*
 * Checks how the audio server's sources are turned into the list of input devices. The tests add
 * virtual sources to those of the harness, list the devices and look each one up by id. They cover
 * names, order, the default, the JSON form and the flags for sources fed by a sink. Without a
 * server the plain list is empty, while the list for the pages holds one placeholder row.
 */
#include "recorder/input_devices.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "recorder/pulse_server.h"

namespace corvel::recorder {
namespace {

using namespace testing;

// The pointer leads into `devices`, so it is valid only while that vector lives unchanged; null
// when the id is missing.
const AudioInputDevice* find(const std::vector<AudioInputDevice>& devices, const std::string& id) {
  auto found = std::find_if(devices.begin(), devices.end(), [&](const AudioInputDevice& d) { return d.id == id; });
  return found == devices.end() ? nullptr : &*found;
}

TEST(InputDevices, EverySourceButTheMonitorsWithItsDescriptionAndTheDefault) {
  SKIP_WITHOUT_PULSE();
  VirtualDevices devices;
  const auto added = devices.add_microphone("Casque de réunion – micro");

  const auto listed = get_audio_input_devices();
  struct Expected {
    std::string id;
    std::string name;
    bool is_default;
  };
  const Expected expected[] = {
      {kMicrophone, "Virtual Microphone", true},
      {kSilentSource, "Silent Source", false},
      {added.source, "Casque de réunion – micro", false},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    const AudioInputDevice* device = find(listed, e.id);
    // Stops the test here, as the next lines read through the pointer.
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->name, e.name);
    EXPECT_EQ(device->is_default, e.is_default);
  }
  // Exactly one default in the full list, which also covers devices the table above does not name.
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const AudioInputDevice& d) { return d.is_default; }), 1);
  EXPECT_TRUE(std::none_of(listed.begin(), listed.end(),
                           [](const AudioInputDevice& d) { return d.id.ends_with(".monitor"); }));
  // In the server's order: the harness's devices come before this test's.
  EXPECT_LT(find(listed, kSilentSource), find(listed, added.source));
  // The text is compared whole, so the order of the keys and the unescaped accents and dash are
  // part of what is checked.
  EXPECT_EQ(dump_json(to_json(*find(listed, added.source))),
            R"({"id":")" + added.source + R"(","name":"Casque de réunion – micro","isDefault":false})");
}

// Whether a device records what a sink plays, and whether it can only be silent, decide which
// one a silent microphone's notice offers instead.
TEST(InputDevices, ASourceFromASinkIsKnownSilentWhileNothingPlaysToThatSink) {
  SKIP_WITHOUT_PULSE();
  VirtualDevices devices;
  const auto added = devices.add_microphone("Meeting Output");
  const std::string null_source = unique_name("null");
  devices.load("module-null-source", {"source_name=" + null_source});
  const std::string sine = unique_name("sine");
  devices.load("module-sine-source", {"source_name=" + sine});
  // Lists the devices anew at each call, because the flags change with what is playing; a list
  // kept from the start would never show the loopback.
  const auto kind = [](const std::string& id) {
    const auto listed = list_input_devices();
    const AudioInputDevice* device = find(listed, id);
    EXPECT_NE(device, nullptr) << id;
    return device ? std::pair(device->carries_output, device->known_silent) : std::pair(false, false);
  };
  // The flags are independent: a null source is silent without coming from a sink, and a sine
  // source is neither. An unused sink's source has both.
  EXPECT_EQ(kind(kSilentSource), std::pair(true, true));
  EXPECT_EQ(kind(added.source), std::pair(true, true));
  EXPECT_EQ(kind(null_source), std::pair(false, true));
  EXPECT_EQ(kind(sine), std::pair(false, false));

  // Something plays to the added microphone's sink: it may have sound now.
  devices.load("module-loopback", {"source=" + sine, "sink=" + added.sink});
  // Polled, as the new stream may not show in the list as soon as the module is loaded.
  EXPECT_TRUE(wait_until([&] { return kind(added.source) == std::pair(true, false); }));
  // Sound playing to one sink must not clear the flag of a source fed by another.
  EXPECT_EQ(kind(kSilentSource), std::pair(true, true));
}

TEST(InputDevices, WithoutAReachableServerTheOnePlaceholderRow) {
  ServerAddress nowhere(kNoServer);
  EXPECT_TRUE(list_input_devices().empty());
  const auto rows = get_audio_input_devices();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(dump_json(to_json(rows[0])), R"({"id":"default","name":"Default Microphone","isDefault":true})");
}

}  // namespace
}  // namespace corvel::recorder
