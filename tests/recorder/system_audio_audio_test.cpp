/*
 * Captures what the default sink plays, through its monitor, and checks the resulting WAV file,
 * the ways a capture can end and the errors of a failed start. The main test waits for a first
 * level reading, plays speech, waits for half a second more audio, then stops twice and drops the
 * capture. The failure tests point libpulse at another address with ServerAddress, so they work
 * without the harness's server; SilentServer gives them one that accepts and stays mute.
 */
#include "screen_capture/system_audio_capture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "recorder/pulse_server.h"
#include "recorder/signal_analysis.h"
#include "recorder/wav_file.h"
#include "support/temp_folder.h"

namespace corvel::screen_capture {
namespace {

using test::TempFolder;
using namespace recorder::testing;

// The seconds of audio produced, as the latest level reading says.
double drain_time(recorder::LevelChannel& levels, double now) {
  while (auto level = levels.try_pop()) now = level->time;
  // Gives back the caller's own value when the channel was empty, so polling between two buffers
  // does not set the time back to 0.
  return now;
}

TEST(SystemAudioCapture, RecordsWhatIsPlayedToTheDefaultSink) {
  SKIP_WITHOUT_PULSE();
  TempFolder folder;
  const auto speech = speak("Good morning, everyone. Can you hear me?", folder.path());
  const auto reference = pcm16k_of(speech, folder.path());
  const auto path = folder.path() / "remote.wav";

  auto capture = start_system_audio_capture(path);
  ASSERT_TRUE(capture.ok()) << capture.error();
  std::vector<RecordStream> streams;
  ASSERT_TRUE(wait_until([&] { return !(streams = own_record_streams()).empty(); }));
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].source, std::string(kSpeakers) + ".monitor");
  // Unlike the microphone recorder, which takes the source's own format, this capture has the
  // server deliver 16 kHz mono, so rate and channels are converted before the samples arrive.
  EXPECT_EQ(streams[0].sample_spec, "float32le 1ch 16000Hz");

  double now = 0.0;
  // The reading itself is thrown away; it just shows that the stream runs before the speech
  // starts.
  ASSERT_TRUE(wait_until([&] { return (*capture)->level_rx().try_pop().has_value(); })) << "no audio arrived";
  play(speech, kSpeakers);
  now = drain_time((*capture)->level_rx(), now);
  const double until = now + 0.5;
  ASSERT_TRUE(wait_until([&] { return (now = drain_time((*capture)->level_rx(), now)) >= until; }));

  const WavFile growing = read_wav(path);
  EXPECT_TRUE(header_follows_the_audio(growing))
      << growing.riff_size << " " << growing.data_size << " of " << growing.file_size;

  (*capture)->stop_internal();
  // Keeps the file byte for byte, so that the second stop and the drop can be shown to change
  // nothing, header included.
  const auto finished = read_bytes(path);
  const WavFile wav = read_wav(path);
  EXPECT_EQ(wav.sample_rate, 16000u);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.data_size, wav.samples.size() * 2);
  EXPECT_EQ(wav.riff_size, wav.data_size + 36);
  // The count the capture reports must agree with the file's real length.
  EXPECT_EQ((*capture)->samples_in_stopped_file(), wav.samples.size());
  const auto recorded_speech = loud_span(wav.samples);
  ASSERT_TRUE(recorded_speech.has_value());
  // A sink's monitor loses up to about one fragment (64 ms) where a playback starts: the server
  // rewinds the sink to start it, and what the monitor had already sent stays sent.
  EXPECT_NEAR(recorded_speech->length(), loud_span(reference)->length(), 1600);
  EXPECT_GT(best_correlation(wav.samples, reference), 0.9);

  // A second stop, and the drop after it, leave the finished file as it is.
  (*capture)->stop_internal();
  capture->reset();
  EXPECT_EQ(read_bytes(path), finished);
  EXPECT_TRUE(wait_until([] { return own_record_streams().empty(); }));
}

TEST(SystemAudioCapture, DroppedRunningCaptureFinishesItsFile) {
  SKIP_WITHOUT_PULSE();
  TempFolder folder;
  const auto path = folder.path() / "dropped.wav";
  {
    auto capture = start_system_audio_capture(path);
    ASSERT_TRUE(capture.ok()) << capture.error();
    ASSERT_TRUE(wait_until([&] { return (*capture)->level_rx().try_pop().has_value(); }));
  }
  // Read straight after the block with no wait, so the destructor has to finish the file before it
  // returns.
  const WavFile wav = read_wav(path);
  EXPECT_GT(wav.samples.size(), 0u);
  EXPECT_EQ(wav.data_size, wav.samples.size() * 2);
  EXPECT_EQ(wav.riff_size, wav.data_size + 36);
}

// A socket where connections are taken in but never answered: a server that hangs.
class SilentServer {
 public:
  // Listens but never calls accept. The kernel completes connections into the backlog by itself,
  // so the client connects and then waits for a reply, which leads to the timeout and not to a
  // refusal.
  explicit SilentServer(const std::filesystem::path& socket_path) : socket_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Writes at most the size of sun_path, terminator included, so the socket path must be short
    // enough to fit.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(socket_, 8), 0);
    address_ = "unix:" + socket_path.string();
  }
  ~SilentServer() { ::close(socket_); }
  const char* address() const { return address_.c_str(); }

 private:
  int socket_;
  std::string address_;
};

TEST(SystemAudioCapture, AServerThatDoesNotAnswerInTimeEndsTheStart) {
  TempFolder folder;
  SilentServer hanging(folder.path() / "native");
  ServerAddress address(hanging.address());
  // Shortens the wait for an answer to 300 ms so that the test ends quickly.
  auto capture = start_system_audio_capture(folder.path() / "never.wav", {.answer = std::chrono::milliseconds(300)});
  ASSERT_FALSE(capture.ok());
  EXPECT_EQ(capture.error(), "Timeout waiting for the audio server");
  // The file may be created only after the server has answered; a failed start leaves nothing
  // behind.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "never.wav"));
}

TEST(SystemAudioCapture, StartFailuresSayWhatFailed) {
  TempFolder folder;
  {
    // Scoped, so that the harness's address is in force again for the second half.
    ServerAddress nowhere(kNoServer);
    auto capture = start_system_audio_capture(folder.path() / "never.wav");
    ASSERT_FALSE(capture.ok());
    EXPECT_EQ(capture.error(), "Audio server error: Connection refused");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "never.wav"));
  }
  if (std::getenv("PULSE_SERVER") == nullptr) return;  // the rest needs the server
  // The server answers here and the missing parent folder makes the start fail.
  auto capture = start_system_audio_capture(folder.path() / "no such folder" / "remote.wav");
  ASSERT_FALSE(capture.ok());
  EXPECT_EQ(capture.error(), "Failed to create WAV: No such file or directory");
  // The failed start must not leave its stream recording on the server.
  EXPECT_TRUE(wait_until([] { return own_record_streams().empty(); }));
}

}  // namespace
}  // namespace corvel::screen_capture
