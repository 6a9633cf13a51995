#pragma once
// The private PulseAudio server the test harness starts (tests/harness/services.d/pulseaudio.sh),
// driven the way a user's desktop would: modules loaded and unloaded with pactl, sound played
// with paplay, speech made with espeak-ng.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Skips the test when the harness's server is not running.
#define SKIP_WITHOUT_PULSE()                                                                      \
  if (std::getenv("PULSE_SERVER") == nullptr)                                                     \
  GTEST_SKIP() << "PULSE_SERVER is unset: run the tests under tests/harness/start-services.sh, " \
                  "which starts the private audio server"

namespace corvel::recorder::testing {

// The harness's devices.
inline constexpr const char* kSpeakers = "corvel_speakers";  // default sink
inline constexpr const char* kMicrophone = "corvel_mic";      // default source, hears kSpeakers
inline constexpr const char* kSilentSource = "corvel_silence";  // float32le 2ch 48000 Hz, silent

// Points libpulse at `address` for the life of the object (e.g. a socket where no server runs).
class ServerAddress {
 public:
  explicit ServerAddress(const char* address);
  ~ServerAddress();
  ServerAddress(const ServerAddress&) = delete;
  ServerAddress& operator=(const ServerAddress&) = delete;

 private:
  std::optional<std::string> saved_;
};
inline constexpr const char* kNoServer = "unix:/nonexistent/corvel-test/native";

// Runs `program` to its end and returns its standard output; a failure fails the test.
std::string run(const std::string& program, const std::vector<std::string>& arguments);

// Polls `condition` until it holds; false after `limit`, which only bounds a broken test.
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20));

// A name no other test process uses.
std::string unique_name(std::string_view what);

// Devices one test adds; unloaded, last first, when it ends.
class VirtualDevices {
 public:
  struct Microphone {
    std::string sink;    // play here...
    std::string source;  // ...and this source hears it
    std::uint32_t source_module = 0;
  };

  VirtualDevices() = default;
  VirtualDevices(const VirtualDevices&) = delete;
  VirtualDevices& operator=(const VirtualDevices&) = delete;
  ~VirtualDevices();

  // A null sink and a source named `source`, remapped from the sink's monitor, both in the sample
  // format of `format` ("format=float32le rate=48000 channels=2"; empty: the server's default),
  // the source described as `description`.
  Microphone add_microphone(const std::string& description, const std::string& format = "",
                            const std::string& source = unique_name("mic"));
  std::uint32_t load(const std::string& module, const std::vector<std::string>& arguments);
  void unload(std::uint32_t module);

 private:
  std::vector<std::uint32_t> modules_;
};

// A stream recording from the server, as pactl lists it.
struct RecordStream {
  std::string source;       // the source's name
  std::string sample_spec;  // e.g. "float32le 2ch 48000Hz"
  std::string application;  // application.name
};
// The record streams of this process.
std::vector<RecordStream> own_record_streams();

// Plays a sound file to `sink` and returns once it has been played.
void play(const std::filesystem::path& file, const std::string& sink);

// Speech by espeak-ng, as a WAV file in `folder`.
std::filesystem::path speak(const std::string& text, const std::filesystem::path& folder);

// A sound file's samples as 16 kHz mono 16-bit, converted by sox.
std::vector<std::int16_t> pcm16k_of(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace corvel::recorder::testing
