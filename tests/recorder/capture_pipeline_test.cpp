#include "recorder/capture_pipeline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <limits>
#include <vector>

#include "recorder/log_capture.h"
#include "recorder/wav_file.h"
#include "support/temp_folder.h"

namespace corvel::recorder {
namespace {

using testing::LogCapture;
using testing::read_wav;
using testing::WavFile;

// A pipeline writing to a WAV file of its own, fed by the test as the audio thread would.
class Pipeline {
 public:
  explicit Pipeline(NativeFormat native, bool detect_silence = false, bool log_first_buffers = false,
                    std::function<void()> before_drain = {})
      : state_(std::make_shared<CaptureState>()),
        spool_(std::make_shared<CaptureSpool>(WavWriter::create(folder_.path() / "out.wav", 16000).value(), 16000,
                                              "test", std::move(before_drain))),
        pipeline_({native, 16000, detect_silence, log_first_buffers}, state_, spool_) {}

  template <class T>
  void feed(const std::vector<T>& samples) {
    pipeline_.process(samples.data(), samples.size() * sizeof(T));
  }
  CaptureState& state() { return *state_; }
  CaptureSpool& spool() { return *spool_; }
  WavFile finish() {
    EXPECT_TRUE(spool_->finish().ok());
    return read_wav(folder_.path() / "out.wav");
  }

 private:
  test::TempFolder folder_;
  std::shared_ptr<CaptureState> state_;
  std::shared_ptr<CaptureSpool> spool_;
  CapturePipeline pipeline_;
};

template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(T));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

struct ConversionCase {
  const char* name;
  NativeFormat native;
  std::vector<std::uint8_t> input;
  std::vector<std::int16_t> expected;
};

TEST(CapturePipeline, NativeBuffersBecomeSixteenKilohertzMonoPcm) {
  const ConversionCase cases[] = {
      // x * 32767 truncated toward zero.
      {"mono", {1, 16000}, bytes_of<float>({0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}), {0, 16383, -32767, 32766}},
      // Channels averaged; values past full scale clamped.
      {"stereo", {2, 16000}, bytes_of<float>({0.5f, -0.5f, 1.0f, 0.5f, 2.0f, 2.0f, -3.0f, -3.0f}),
       {0, 24575, 32767, -32768}},
      // The trailing half frame is dropped.
      {"stereo, half a frame", {2, 16000}, bytes_of<float>({0.25f, 0.75f, 0.5f}), {16383}},
      // A trailing partial sample too.
      {"mono, a sample and a half", {1, 16000}, std::vector<std::uint8_t>(6, 0), {0}},
      // A NaN sample (a broken driver) is written as silence, never cast as it is.
      {"NaN", {1, 16000},
       bytes_of<float>({std::numeric_limits<float>::quiet_NaN(), 0.5f}), {0, 16383}},
      // Within 0.1 % of the target rate: copied, not resampled.
      {"16010 Hz", {1, 16010}, bytes_of<float>({0.25f, 0.5f, 0.75f}), {8191, 16383, 24575}},
      // Two outputs per input, on the line from the previous input (0 at the start).
      {"8000 Hz", {1, 8000}, bytes_of<float>({1.0f, 0.0f}), {0, 16383, 32767, 16383}},
      // One output per three inputs: the first is 0, then the input just before every third.
      {"stereo 48000 Hz", {2, 48000},
       bytes_of<float>({0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, 0.4f, 0.4f, 0.5f, 0.5f, 0.6f, 0.6f, 0.7f, 0.7f}),
       {0, 9830, 19660}},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline pipeline(c.native);
    pipeline.feed(c.input);
    EXPECT_EQ(pipeline.finish().samples, c.expected);
    EXPECT_EQ(pipeline.state().samples_produced.load(), c.expected.size());
  }
}

TEST(CapturePipeline, ResamplingGivesTheSameSamplesWhateverTheBufferSizes) {
  std::vector<float> ramp(4800 * 2);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i / 2) / 4800.0f;

  Pipeline whole({2, 48000});
  whole.feed(ramp);
  const auto expected = whole.finish().samples;
  ASSERT_EQ(expected.size(), 1600u);
  EXPECT_EQ(expected[0], 0);
  for (std::size_t i = 1; i < expected.size(); ++i) {
    ASSERT_EQ(expected[i], static_cast<std::int16_t>(static_cast<float>(3 * i - 1) / 4800.0f * 32767.0f)) << i;
  }

  Pipeline pieces({2, 48000});
  const std::size_t sizes[] = {1, 7, 100, 333, 1000, 2};
  std::size_t frame = 0;
  for (std::size_t n = 0; frame < 4800; ++n) {
    const std::size_t frames = std::min(sizes[n % std::size(sizes)], 4800 - frame);
    pieces.feed(std::vector<float>(ramp.begin() + 2 * frame, ramp.begin() + 2 * (frame + frames)));
    frame += frames;
  }
  EXPECT_EQ(pieces.finish().samples, expected);
}

TEST(CapturePipeline, OneLevelReadingPerBufferThatProducedSamples) {
  Pipeline pipeline({1, 48000});
  pipeline.feed(std::vector<float>{0.5f});               // one output: 0.0
  pipeline.feed(std::vector<float>{-0.5f, 0.5f});        // no output: no reading, no count
  pipeline.feed(std::vector<float>{});                   // empty
  pipeline.feed(std::vector<float>(6, -0.25f));          // two outputs: 0.5, -0.25
  const auto levels = pipeline.state().levels.drain();
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_FLOAT_EQ(levels[0].rms, 0.0f);
  EXPECT_FLOAT_EQ(levels[0].peak, 0.0f);
  EXPECT_FLOAT_EQ(levels[0].time, 0.0f);
  EXPECT_FLOAT_EQ(levels[1].rms, std::sqrt((0.25f + 0.0625f) / 2.0f));
  EXPECT_FLOAT_EQ(levels[1].peak, 0.5f);
  EXPECT_FLOAT_EQ(levels[1].time, 1.0f / 16000.0f);
  EXPECT_EQ(pipeline.finish().samples, (std::vector<std::int16_t>{0, 16383, -8191}));
}

TEST(CapturePipeline, UndrainedLevelsAreDroppedWhileEverySampleIsWritten) {
  Pipeline pipeline({1, 16000});
  for (int buffer = 0; buffer < 100; ++buffer) pipeline.feed(std::vector<float>(10, static_cast<float>(buffer) / 100.0f));
  const auto levels = pipeline.state().levels.drain();
  ASSERT_EQ(levels.size(), kLevelChannelCapacity);
  EXPECT_FLOAT_EQ(levels.back().time, 63 * 10 / 16000.0f);
  EXPECT_EQ(pipeline.finish().samples.size(), 1000u);
  EXPECT_EQ(pipeline.state().samples_produced.load(), 1000u);
}

TEST(CapturePipeline, BuffersAfterStoppingAreIgnored) {
  Pipeline pipeline({1, 16000});
  pipeline.feed(std::vector<float>(10, 0.03f));
  pipeline.state().active.store(false);
  pipeline.feed(std::vector<float>(10, 0.03f));
  EXPECT_EQ(pipeline.finish().samples.size(), 10u);
  EXPECT_EQ(pipeline.state().levels.drain().size(), 1u);
}

// A disk that stalls: while held, the spool's thread waits at the start of its next drain.
class StalledDisk {
 public:
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++drains_;
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
      waiting_ = false;
    };
  }
  // Returns once the writer is held, so nothing more reaches the file.
  void stall() {
    std::unique_lock lock(mutex_);
    held_ = true;
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [this] { return waiting_; }));
  }
  void recover() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Recovers and returns once the writer has drained twice more: what the ring held is written
  // and the stall's end has been seen.
  void recover_and_catch_up() {
    std::unique_lock lock(mutex_);
    held_ = false;
    changed_.notify_all();
    const int target = drains_ + 2;
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return drains_ >= target; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool waiting_ = false;
  int drains_ = 0;
};

// A buffer of 64 ms whose every sample is `value` / 32768, written to the file as value - 1 (x 32767).
std::vector<float> buffer_of(int value) { return std::vector<float>(1024, static_cast<float>(value) / 32768.0f); }

// The file keeps the time of the audio as it came: a sample produced at second t lies at second t
// of the file, so the segments transcribed from it stand where they were spoken.
TEST(CapturePipeline, AudioThatADiskStallLeavesNoRoomForBecomesSilenceOfItsLengthAndIsLoggedOncePerStall) {
  const std::size_t ring = std::size_t{CaptureSpool::kStallSeconds} * 16000;
  StalledDisk disk;
  LogCapture log;
  Pipeline pipeline({1, 16000}, false, false, disk.hook());

  // A minute and four seconds while the disk stalls: the minute is kept, the rest lost.
  disk.stall();
  for (int buffer = 0; buffer < 1000; ++buffer) pipeline.feed(buffer_of(buffer + 1));
  EXPECT_EQ(pipeline.spool().samples_lost(), 1000 * 1024 - ring);
  EXPECT_TRUE(log.lines_containing("Audio lost").empty()) << "logged while the stall goes on";
  disk.recover_and_catch_up();
  const auto first = log.lines_containing("Audio lost");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].ends_with(
      "[test][WARN] Audio lost: the file fell behind and 4.00s (64000 samples) were written as silence"))
      << first[0];

  // A second stall, a little longer than the ring, still going when the recording stops.
  disk.stall();
  for (int buffer = 0; buffer < 940; ++buffer) pipeline.feed(buffer_of(5000 + buffer + 1));
  disk.recover();
  const WavFile wav = pipeline.finish();

  const auto lines = log.lines_containing("Audio lost");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with("Audio lost: the file fell behind and 0.16s (2560 samples) were written as silence"))
      << lines[1];
  EXPECT_EQ(pipeline.spool().samples_lost(), 64000u + 2560u);
  // As long as the audio that came, and says so; the level readings keep the same clock.
  const std::size_t produced = (1000u + 940u) * 1024u;
  ASSERT_EQ(wav.samples.size(), produced);
  EXPECT_EQ(pipeline.spool().samples_in_file(), produced);
  EXPECT_EQ(pipeline.state().samples_produced.load(), produced);
  // Every kept sample lies where it was produced (buffer b from sample 1024 b, written as its
  // value less one), every lost one is silence.
  std::size_t misplaced = 0;
  for (std::size_t at = 0; at < produced; ++at) {
    const std::size_t buffer = at / 1024;
    const bool kept = at < ring || (at >= 1000 * 1024 && at < 1000 * 1024 + ring);
    const int expected = !kept ? 0 : buffer < 1000 ? static_cast<int>(buffer) : 5000 + static_cast<int>(buffer - 1000);
    if (wav.samples[at] != expected && misplaced++ < 5) ADD_FAILURE() << "sample " << at << ": " << wav.samples[at];
  }
  EXPECT_EQ(misplaced, 0u);
}

// Audio keeps coming while the disk catches up after a stall, so gaps are placed while the
// spool drains: however the two threads meet, each kept sample lies where it was produced and
// each lost one is silence.
TEST(CapturePipeline, AudioThatComesWhileTheDiskCatchesUpKeepsItsPlace) {
  const std::size_t ring = std::size_t{CaptureSpool::kStallSeconds} * 16000;
  const auto value_of = [](std::size_t buffer) { return static_cast<int>(2 + buffer % 30000); };  // written less one
  StalledDisk disk;
  Pipeline pipeline({1, 16000}, false, false, disk.hook());
  disk.stall();
  const std::size_t buffers = ring / 1024 + 3000;
  std::size_t buffer = 0;
  for (; buffer < ring / 1024 + 20; ++buffer) pipeline.feed(buffer_of(value_of(buffer)));
  disk.recover();
  for (; buffer < buffers; ++buffer) pipeline.feed(buffer_of(value_of(buffer)));
  const WavFile wav = pipeline.finish();

  ASSERT_EQ(wav.samples.size(), buffers * 1024);
  std::size_t silent = 0;
  std::size_t misplaced = 0;
  for (std::size_t at = 0; at < wav.samples.size(); ++at) {
    if (wav.samples[at] == 0) {
      ++silent;
    } else if (wav.samples[at] != value_of(at / 1024) - 1 && misplaced++ < 5) {
      ADD_FAILURE() << "sample " << at << ": " << wav.samples[at];
    }
  }
  EXPECT_EQ(misplaced, 0u);
  EXPECT_EQ(silent, pipeline.spool().samples_lost());
  EXPECT_GE(silent, 20u * 1024u - 1024u);
}

struct SilenceCase {
  const char* name;
  std::vector<std::pair<int, float>> runs;  // (buffers, value of every sample)
  bool detect = true;
  bool warned_at_end;
  std::size_t warnings;
};

TEST(CapturePipeline, ThirtyTwoSilentBuffersInARowRaiseTheFlagOnce) {
  const SilenceCase cases[] = {
      {"31 silent", {{31, 0.0f}}, true, false, 0},
      {"31 silent, then sound", {{31, 0.0f}, {1, 0.5f}}, true, false, 0},
      {"32 silent", {{32, 0.0f}}, true, true, 1},
      {"40 silent", {{40, 0.0f}}, true, true, 1},
      {"32 silent, then sound", {{32, 0.0f}, {1, 0.5f}}, true, false, 1},
      {"silent stretch, sound, silent stretch", {{32, 0.0f}, {1, 0.5f}, {32, 0.0f}}, true, true, 2},
      {"30 silent, sound, 30 silent", {{30, 0.0f}, {1, 0.5f}, {30, 0.0f}}, true, false, 0},
      {"peak at the threshold is sound", {{40, CapturePipeline::kSilentPeak}}, true, false, 0},
      {"just under the threshold", {{40, 0.00009f}}, true, true, 1},
      {"no detection on this capture", {{40, 0.0f}}, false, false, 0},
  };
  for (const SilenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Pipeline pipeline({1, 16000}, c.detect);
    for (const auto& [buffers, value] : c.runs) {
      for (int i = 0; i < buffers; ++i) pipeline.feed(std::vector<float>(64, value));
    }
    EXPECT_EQ(pipeline.state().silence_warned.load(), c.warned_at_end);
    pipeline.finish();
    const auto warnings = log.lines_containing("SILENT_AUDIO");
    ASSERT_EQ(warnings.size(), c.warnings);
    for (const std::string& line : warnings) {
      EXPECT_TRUE(line.ends_with("[corvel_voice_lib::recorder][WARN] [recorder] SILENT_AUDIO: Microphone producing "
                                 "silence for ~2s. Check permission or device."))
          << line;
    }
  }
}

TEST(CapturePipeline, FirstFiveBuffersAreLogged) {
  LogCapture log;
  Pipeline pipeline({1, 16000}, false, /*log_first_buffers=*/true);
  for (int i = 0; i < 7; ++i) pipeline.feed(std::vector<float>{0.0f, -0.25f, 0.125f});
  pipeline.finish();
  std::vector<std::string> logged, expected;
  for (const std::string& line : log.lines_containing("callback#")) logged.push_back(line.substr(line.find("[recorder] ")));
  for (int i = 0; i < 5; ++i) expected.push_back(fmt::format("[recorder] callback#{}: 3 samples, peak=0.250000, nonzero=2/3", i));
  EXPECT_EQ(logged, expected);
}

}  // namespace
}  // namespace corvel::recorder
