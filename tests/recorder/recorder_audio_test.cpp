/*
 * Records from the virtual devices of a private PulseAudio server, then reads the WAV file back
 * and checks its header, length, pitch and content against what was played. The usual path is
 * start_recording, a wait for the first buffer, play, a wait for half a second more audio, then
 * stop. Those waits go through AudioClock, which empties the recording's level channel and so
 * counts produced audio, not wall time. The first wait has to come before play, or the start of
 * the sound can be lost while the monitor is still starting. Every test skips when PULSE_SERVER is
 * unset.
 */
#include "recorder/recorder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "recorder/log_capture.h"
#include "recorder/pulse_server.h"
#include "recorder/signal_analysis.h"
#include "recorder/wav_file.h"
#include "support/temp_folder.h"

namespace corvel::recorder {
namespace {

using namespace std::chrono_literals;
using test::TempFolder;
using namespace testing;

// Follows a recording through its level readings: the seconds of audio it has produced.
class AudioClock {
 public:
  // Keeps a reference to the recording's channel, so the clock must not be used once the recording
  // has been stopped or destroyed.
  explicit AudioClock(LevelChannel& levels) : levels_(levels) {}

  // Waits for the first delivered buffer: a null sink's monitor starts late.
  void wait_for_first_buffer() { ASSERT_TRUE(wait_until([this] { return update(); })) << "no audio arrived"; }
  // Waits until `seconds` more audio than now has been produced.
  void wait_for_more(double seconds) {
    // Empties the backlog first, so that the target counts from the newest reading. Were now_
    // still 1.0 with readings up to 3.0 queued, a wait for 0.5 would be met by audio that is
    // already old.
    update();
    const double until = now_ + seconds;
    ASSERT_TRUE(wait_until([this, until] { return update() && now_ >= until; })) << "audio stopped at " << now_;
  }

 private:
  // Pops until the channel is empty and keeps the last reading's time. It never blocks; wait_until
  // does the waiting by calling it again.
  bool update() {
    bool any = false;
    while (auto level = levels_.try_pop()) {
      now_ = level->time;
      any = true;
    }
    // True once a reading has ever arrived, not just in this call: wait_for_more may poll between
    // two buffers and must still compare now_ with its target. The `any` part covers a first
    // reading whose time is 0.
    return any || now_ > 0;
  }
  LevelChannel& levels_;
  double now_ = 0.0;
};

// Checks the header against the bytes really on disk, as read_wav takes the samples from the
// file's length and not from data_size. For 16,000 samples: data_size 32,000, riff_size 32,036
// (the 44-byte header less its first 8 bytes) and file_size 32,044. An empty recording passes too,
// with 0, 36 and 44.
void expect_finished_header(const WavFile& wav) {
  EXPECT_EQ(wav.riff, "RIFF");
  EXPECT_EQ(wav.sample_rate, 16000u);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.bits, 16);
  EXPECT_EQ(wav.data_size, wav.samples.size() * 2);
  EXPECT_EQ(wav.riff_size, wav.data_size + 36);
  EXPECT_EQ(wav.file_size, 44u + wav.data_size);
}

TEST(Recorder, RecordsSpeechFromTheVirtualMicrophone) {
  SKIP_WITHOUT_PULSE();
  TempFolder folder;
  VirtualDevices devices;
  const auto microphone = devices.add_microphone("Speech Microphone");
  const auto speech = speak("The quick brown fox jumps over the lazy dog.", folder.path());
  // The reference goes through sox, not the recorder, so the comparison does not rest on the
  // conversion being tested.
  const auto reference = pcm16k_of(speech, folder.path());
  const auto path = folder.path() / "recording.wav";

  auto recording = start_recording(path, 16000, microphone.source);
  ASSERT_TRUE(recording.ok()) << recording.error();
  AudioClock clock(recording->level_rx());
  clock.wait_for_first_buffer();
  play(speech, microphone.sink);
  // play returns when the sound has been played, but its end may still be on the way through the
  // monitor and the recorder. Half a second more of produced audio puts the whole speech on disk
  // before the file is read.
  clock.wait_for_more(0.5);

  // While it records, the speech is already on disk and the header's sizes are at most one
  // second behind it.
  const WavFile growing = read_wav(path);
  EXPECT_TRUE(header_follows_the_audio(growing))
      << growing.riff_size << " " << growing.data_size << " of " << growing.file_size;
  const auto growing_speech = loud_span(growing.samples);
  ASSERT_TRUE(growing_speech.has_value());
  EXPECT_NEAR(growing_speech->length(), loud_span(reference)->length(), 800);

  // stop is called on an rvalue and uses the recording up, so the level channel and the clock are
  // left alone from here on.
  auto seconds = std::move(*recording).stop();
  ASSERT_TRUE(seconds.ok()) << seconds.error();
  const WavFile wav = read_wav(path);
  expect_finished_header(wav);
  EXPECT_FLOAT_EQ(*seconds, static_cast<float>(wav.samples.size()) / 16000.0f);
  const auto recorded_speech = loud_span(wav.samples);
  ASSERT_TRUE(recorded_speech.has_value());
  // Within 50 ms of the speech played.
  EXPECT_NEAR(recorded_speech->length(), loud_span(reference)->length(), 800);
  // Length alone would accept any noise that lasts as long. The correlation is normalised, so a
  // change of volume does not matter, and it tries shifts of 400 samples (25 ms) around the
  // aligned starts and ends.
  EXPECT_GT(best_correlation(wav.samples, reference), 0.9);
}

TEST(Recorder, FloatStereoAt48kHzBecomesSixteenKilohertzMono) {
  SKIP_WITHOUT_PULSE();
  TempFolder folder;
  VirtualDevices devices;
  const auto microphone = devices.add_microphone("Float Microphone", "format=float32le rate=48000 channels=2");
  const auto tone = folder.path() / "tone.wav";
  run("sox", {"-n", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", tone.string(), "synth", "1",
              "sine", "440", "vol", "0.5"});
  const auto path = folder.path() / "tone-recording.wav";

  auto recording = start_recording(path, 16000, microphone.source);
  ASSERT_TRUE(recording.ok()) << recording.error();
  // The device is recorded in its own format; the conversion is ours.
  std::vector<RecordStream> streams;
  // The listing is assigned inside the condition, so the checks below look at the very listing
  // that ended the wait.
  ASSERT_TRUE(wait_until([&] { return !(streams = own_record_streams()).empty(); }));
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].source, microphone.source);
  EXPECT_EQ(streams[0].sample_spec, "float32le 2ch 48000Hz");
  AudioClock clock(recording->level_rx());
  clock.wait_for_first_buffer();
  play(tone, microphone.sink);
  clock.wait_for_more(0.5);
  ASSERT_TRUE(std::move(*recording).stop().ok());

  const WavFile wav = read_wav(path);
  expect_finished_header(wav);
  const auto sounding = loud_span(wav.samples);
  ASSERT_TRUE(sounding.has_value());
  // One second of tone: 16,000 samples, within 20 ms; still 440 Hz and half of full scale.
  EXPECT_NEAR(sounding->length(), 16000, 320);
  // One second of 440 Hz changes sign about 880 times; half of that over the span's length gives
  // the pitch. Samples taken at 48 kHz but labelled 16 kHz would last three times as long and
  // measure near 147 Hz.
  EXPECT_NEAR(frequency(wav.samples, *sounding, 16000), 440.0, 4.0);
  // Both channels carry the same tone, so averaging them keeps the peak near 16,384, while adding
  // them would double it. The allowance is about 983 either way.
  const auto peak = *std::max_element(wav.samples.begin() + sounding->first, wav.samples.begin() + sounding->last);
  EXPECT_NEAR(peak, 0.5 * 32767, 0.03 * 32767);
}

TEST(Recorder, SilentSourceRaisesTheSilenceFlagOnce) {
  SKIP_WITHOUT_PULSE();
  // Made before the recording starts, so that a warning logged early is counted as well.
  LogCapture log;
  TempFolder folder;
  const auto path = folder.path() / "silence.wav";

  auto recording = start_recording(path, 16000, std::string(kSilentSource));
  ASSERT_TRUE(recording.ok()) << recording.error();
  EXPECT_EQ(own_record_streams().at(0).sample_spec, "float32le 2ch 48000Hz");
  AudioClock clock(recording->level_rx());
  clock.wait_for_first_buffer();
  ASSERT_TRUE(wait_until([&] { return recording->silence_warned(); }));
  // Another silent stretch as long as the one that raised the flag: still one warning.
  clock.wait_for_more(2.5);
  EXPECT_TRUE(recording->silence_warned());
  auto seconds = std::move(*recording).stop();
  ASSERT_TRUE(seconds.ok()) << seconds.error();

  // The flag stays set, so it cannot show a repeated warning; the number of log lines can.
  EXPECT_EQ(log.lines_containing("SILENT_AUDIO").size(), 1u);
  const WavFile wav = read_wav(path);
  expect_finished_header(wav);
  EXPECT_FLOAT_EQ(*seconds, static_cast<float>(wav.samples.size()) / 16000.0f);
  // Two seconds is a lower bound that the 2.5 s wait above already guarantees.
  EXPECT_GE(wav.samples.size(), 16000u * 2);
  // Exactly zero, with no tolerance: converting silence from float stereo to 16-bit mono must add
  // no offset and no dither.
  EXPECT_TRUE(std::all_of(wav.samples.begin(), wav.samples.end(), [](std::int16_t x) { return x == 0; }));
}

TEST(Recorder, DeviceRemovedWhileRecordingLeavesAValidFileAndAnError) {
  SKIP_WITHOUT_PULSE();
  LogCapture log;
  TempFolder folder;
  VirtualDevices devices;
  const auto microphone = devices.add_microphone("Unplugged Microphone");
  const auto path = folder.path() / "unplugged.wav";

  auto recording = start_recording(path, 16000, microphone.source);
  ASSERT_TRUE(recording.ok()) << recording.error();
  AudioClock clock(recording->level_rx());
  clock.wait_for_first_buffer();
  // Unloads the remapped source while it is being recorded. The null sink behind it is a module of
  // its own and is left to the destructor of `devices`.
  devices.unload(microphone.source_module);
  // The server reports the loss asynchronously. Stopping before the error is logged would test an
  // ordinary stop instead.
  ASSERT_TRUE(wait_until([&] { return !log.lines_containing("[recorder] Stream error: ").empty(); }));

  // A lost device is no failure of stop: what was recorded up to then is finished and its length
  // returned.
  auto seconds = std::move(*recording).stop();
  ASSERT_TRUE(seconds.ok()) << seconds.error();
  const auto errors = log.lines_containing("[recorder] Stream error: ");
  // Counted again after stop, which must not report the same loss a second time.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("[corvel_voice_lib::recorder][ERROR] [recorder] Stream error: Entity killed"),
            std::string::npos)
      << errors[0];
  const WavFile wav = read_wav(path);
  expect_finished_header(wav);
  EXPECT_GT(wav.samples.size(), 0u);
  EXPECT_FLOAT_EQ(*seconds, static_cast<float>(wav.samples.size()) / 16000.0f);
}

TEST(Recorder, DeviceIdChoosesTheFirstDeviceWithThatIdOrElseThatName) {
  SKIP_WITHOUT_PULSE();
  TempFolder folder;
  VirtualDevices devices;
  // Serves both as the description of the first device and as the source name of the last, which
  // sets an id and a name against each other.
  const std::string later_id = unique_name("later");
  // In the server's order: a device named like a later device's id, two with one name, the later.
  const auto named_like_id = devices.add_microphone(later_id);
  const auto first_twin = devices.add_microphone("Twin Microphone");
  const auto second_twin = devices.add_microphone("Twin Microphone");
  const auto later = devices.add_microphone("Later Microphone", "", later_id);

  struct Case {
    const char* name;
    std::optional<std::string> device_id;
    std::string expected_source;  // empty: the start fails
    std::string expected_error;
  };
  // The expected rule is one pass in the server's order, where the first device whose id or name
  // equals the request wins. For later_id, the first device matches by name before the last is
  // reached by id; a search through all ids and then all names would pick the last one instead.
  const Case cases[] = {
      {"by id", first_twin.source, first_twin.source, ""},
      {"by id, though an earlier device has the same name", second_twin.source, second_twin.source, ""},
      {"by name: the first of two", std::string("Twin Microphone"), first_twin.source, ""},
      {"an earlier device's name beats a later device's id", later_id, named_like_id.source, ""},
      {"by name", std::string("Later Microphone"), later.source, ""},
      {"no device id: the default input", std::nullopt, kMicrophone, ""},
      {"unknown", std::string("No Such Microphone"), "", "Audio input device not found: No Such Microphone"},
      {"the pages' placeholder id is no device", std::string("default"), "", "Audio input device not found: default"},
      {"ids are matched exactly", std::string("twin microphone"), "", "Audio input device not found: twin microphone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recording = start_recording(folder.path() / "choice.wav", 16000, c.device_id);
    if (c.expected_source.empty()) {
      ASSERT_FALSE(recording.ok());
      // The whole text is compared, including the requested id, so a change of wording in the
      // recorder has to be made here too.
      EXPECT_EQ(recording.error(), c.expected_error);
      continue;
    }
    ASSERT_TRUE(recording.ok()) << recording.error();
    std::vector<RecordStream> streams;
    // The server may still list the stream of the case before for a moment.
    ASSERT_TRUE(wait_until([&] { return (streams = own_record_streams()).size() == 1; }));
    EXPECT_EQ(streams[0].source, c.expected_source);
    // Stopped before the next case, which waits until this process has exactly one stream.
    ASSERT_TRUE(std::move(*recording).stop().ok());
  }
}

// Many USB microphones and audio interfaces deliver 24-bit samples. Whatever a source's format, the
// audio server hands us float at the source's own rate and channel count, and the tone arrives.
TEST(Recorder, EverySampleFormatRecordsAtTheSourcesOwnRateAndChannels) {
  SKIP_WITHOUT_PULSE();
  TempFolder folder;
  VirtualDevices devices;
  const auto tone = folder.path() / "tone.wav";
  run("sox", {"-n", "-r", "48000", "-c", "2", "-b", "16", tone.string(), "synth", "1", "sine", "440", "vol", "0.5"});
  struct Case {
    std::string format;
    int rate;
    int channels;
  };
  // The rates cover whole and fractional steps down to 16 kHz: 96,000 is 6 to 1, 48,000 is 3 to 1
  // and 32,000 is 2 to 1, while 44,100 and 22,050 do not divide evenly.
  for (const Case& source : {Case{"s24le", 48000, 2}, Case{"s24-32le", 96000, 2}, Case{"s24le", 44100, 1},
                             Case{"u8", 22050, 1}, Case{"s16be", 48000, 2}, Case{"s32le", 32000, 1}}) {
    const std::string spec = fmt::format("{} {}ch {}Hz", source.format, source.channels, source.rate);
    SCOPED_TRACE(spec);
    // The default source name is evaluated at each call, so the sources differ although they share
    // a description. They stay loaded until the test ends, and recording by source name keeps them
    // apart.
    const auto microphone = devices.add_microphone(
        "Odd Microphone", fmt::format("format={} rate={} channels={}", source.format, source.rate, source.channels));
    // Format and rate together make the name unique: s24le occurs twice, at 48,000 and at 44,100.
    const auto path = folder.path() / (source.format + std::to_string(source.rate) + ".wav");
    auto recording = start_recording(path, 16000, microphone.source);
    ASSERT_TRUE(recording.ok()) << recording.error();
    std::vector<RecordStream> streams;
    ASSERT_TRUE(wait_until([&] { return !(streams = own_record_streams()).empty(); }));
    ASSERT_EQ(streams.size(), 1u);
    // Channels and rate follow the source while the format is float32le throughout, so 8-bit and
    // big-endian sources need no decoder in the recorder.
    EXPECT_EQ(streams[0].sample_spec, fmt::format("float32le {}ch {}Hz", source.channels, source.rate));
    AudioClock clock(recording->level_rx());
    clock.wait_for_first_buffer();
    play(tone, microphone.sink);
    clock.wait_for_more(0.5);
    ASSERT_TRUE(std::move(*recording).stop().ok());

    const WavFile wav = read_wav(path);
    expect_finished_header(wav);
    const auto sounding = loud_span(wav.samples);
    ASSERT_TRUE(sounding.has_value()) << "no tone in the recording";
    // Measured after conversion, so one second is 16,000 samples whatever the source's rate; a
    // wrong ratio shows up here and in the pitch.
    EXPECT_NEAR(sounding->length(), 16000, 320);
    EXPECT_NEAR(frequency(wav.samples, *sounding, 16000), 440.0, 4.0);
  }
}

TEST(Recorder, StoppedAtOnceOrDroppedTheFileIsComplete) {
  SKIP_WITHOUT_PULSE();
  TempFolder folder;
  {
    auto recording = start_recording(folder.path() / "at-once.wav", 16000, std::nullopt);
    ASSERT_TRUE(recording.ok()) << recording.error();
    auto seconds = std::move(*recording).stop();
    ASSERT_TRUE(seconds.ok()) << seconds.error();
    // Stopping right away may leave no audio at all, so there is an upper bound but no lower one.
    EXPECT_LT(*seconds, 0.5f);
    const WavFile wav = read_wav(folder.path() / "at-once.wav");
    expect_finished_header(wav);
    EXPECT_FLOAT_EQ(*seconds, static_cast<float>(wav.samples.size()) / 16000.0f);
  }
  {
    auto recording = start_recording(folder.path() / "dropped.wav", 16000, std::nullopt);
    ASSERT_TRUE(recording.ok()) << recording.error();
    // The clock is a temporary that holds just a reference. The recording itself is dropped at the
    // closing brace, without a stop.
    AudioClock(recording->level_rx()).wait_for_first_buffer();
  }
  // Dropping must also end the stream on the server, not merely finish the file.
  EXPECT_TRUE(wait_until([] { return own_record_streams().empty(); }));
  const WavFile dropped = read_wav(folder.path() / "dropped.wav");
  expect_finished_header(dropped);
  EXPECT_GT(dropped.samples.size(), 0u);
}

}  // namespace
}  // namespace corvel::recorder
