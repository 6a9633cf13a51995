// The streamed file transcription against the stand-in server as a real child process: the
// stand-in really prepares the chosen file with ffmpeg, and scripted answers drive each window.
#include "file_transcription/file_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "file_transcription/job_fixture.h"
#include "support/another_user.h"

namespace corvel::file_transcription {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives whole transcription jobs and two of their helpers, may_delete_work_file and next_window.
// A job test writes its audio and any model files, hands start_server the answers for each route,
// runs transcribe_file_streaming, and then looks at the updates sent, the requests the server
// logged and the files left behind. The fixture owns the folders, the server and the list of
// started models, so a test that runs several jobs must reset them in between. Failures before the
// first window come back as the call's result; later ones arrive in the final update.
double loud(double) { return 8000.0; }

// One job from audio to updates. The audio is a generated tone, so the words come entirely from
// the scripted answers.
struct WindowCase {
  const char* name;
  double seconds;
  // Loudness at a given second, which lets a case fall silent partway through.
  std::function<double(double)> level;
  bool aligner;  // downloaded and enabled
  bool language_model;
  std::optional<std::string> language;
  // Answers by route, used in the order listed: the second entry of "/transcribe" belongs to the
  // second window that is sent.
  Json answers;
  // Every update in order, without filePath; the last one is the final update.
  std::vector<Json> updates;
  // Counted from the server's log. It can be lower than the number of windows, since a silent
  // window is not sent.
  std::size_t transcribe_calls;
  std::optional<std::string> error = std::nullopt;  // of the final update
};

// Pass nullptr as the segments for a job that produced none; that is not the same as an empty
// array.
Json update(const std::string& text, bool done, const Json& segments) {
  return Json{{"text", text}, {"isDone", done}, {"segments", segments}};
}

// The cases are traced by window. With aligned words the next window starts two seconds before the
// previous end, so 25 s of audio give [0, 10], [8, 20] and [18, 25]. Aligned times count from the
// start of their window: "second" at 1 to 2 in the window from 8 becomes 9 to 10. Without
// alignment the text is one segment over the whole window, and the next one starts where it ended.
std::vector<WindowCase> window_cases() {
  // A later word carries its blank in front, so that joining the segment texts gives the full
  // text.
  const Json hello_world = Json::array({segment(0, 1, "hello"), segment(1, 2.5, " world")});
  // The second window starts at 10 - 2 = 8, so "again", aligned at 0.5 to 1.5, lands at 8.5 to
  // 9.5.
  Json with_again = hello_world;
  with_again.push_back(segment(8.5, 9.5, "again"));
  // In the silent case the tone stops at 18 s, exactly where the third window begins, hence two
  // calls for three windows. A window that returns just whitespace leaves no segment and no
  // update, but the window after it still starts two seconds early, at 8. A failed window ends the
  // job: the text so far is kept and the error goes into the final update.
  return {
      {"TenPointThreeSecondsTakeTwoWindows", 10.3, loud, true, false, "english",
       {{"/transcribe", {transcription(" hello world "), transcription("again")}},
        {"/align", {alignment({{"hello", 0, 1}, {"world", 1, 2.5}}),
                    alignment({{"again", 0.5, 1.5}})}}},
       {update("hello world", false, hello_world), update("hello world again", false, with_again),
        update("hello world again", true, with_again)},
       2},
      {"ExactlyTenSecondsIsOneWindow", 10.0, loud, false, false, "english",
       {{"/transcribe", {transcription("one")}}},
       {update("one", false, Json::array({segment(0, 10, "one")})),
        update("one", true, Json::array({segment(0, 10, "one")}))},
       1},
      {"UnderHalfASecondHasNoWindow", 0.4, loud, true, false, "english", Json::object(),
       {update("", true, nullptr)}, 0},
      {"ASilentLastWindowEndsTheJob", 25.0, [](double t) { return t < 18 ? 8000.0 : 0.0; }, true,
       false, "english",
       {{"/transcribe", {transcription("first"), transcription("second")}},
        {"/align", {alignment({{"first", 0, 1}}), alignment({{"second", 1, 2}})}}},
       {update("first", false, Json::array({segment(0, 1, "first")})),
        update("first second", false,
               Json::array({segment(0, 1, "first"), segment(9, 10, "second")})),
        update("first second", true,
               Json::array({segment(0, 1, "first"), segment(9, 10, "second")}))},
       2},
      {"AWhitespaceWindowSendsNothing", 15.0, loud, false, false, "english",
       {{"/transcribe", {transcription("  \n "), transcription("word")}}},
       {update("word", false, Json::array({segment(8, 15, "word")})),
        update("word", true, Json::array({segment(8, 15, "word")}))},
       2},
      {"AFailedSecondWindowKeepsTheFirst", 25.0, loud, false, false, "english",
       {{"/transcribe", {transcription("first"), failure(500, "model crashed")}}},
       {update("first", false, Json::array({segment(0, 10, "first")})),
        update("first", true, Json::array({segment(0, 10, "first")}))},
       2, "Transcription failed (500 Internal Server Error): model crashed"},
      // Windows come trimmed: spaced words get a blank where two windows meet, Chinese does not.
      {"ChineseWindowsAreJoinedAsTheyAre", 15.0, loud, false, false, "auto",
       {{"/transcribe", {transcription("今天开会。"), transcription("明天见")}}},
       {update("今天开会。", false, Json::array({segment(0, 10, "今天开会。")})),
        update("今天开会。明天见", false,
               Json::array({segment(0, 10, "今天开会。"), segment(10, 15, "明天见")})),
        update("今天开会。明天见", true,
               Json::array({segment(0, 10, "今天开会。"), segment(10, 15, "明天见")}))},
       2},
      {"MixedWindowsGetABlankBetweenSpacedWords", 25.0, loud, false, false, "auto",
       {{"/transcribe", {transcription("会议 notes."), transcription("Good morning"),
                         transcription("大家好")}}},
       {update("会议 notes.", false, Json::array({segment(0, 10, "会议 notes.")})),
        update("会议 notes. Good morning", false,
               Json::array({segment(0, 10, "会议 notes."), segment(10, 20, "Good morning")})),
        update("会议 notes. Good morning大家好", false,
               Json::array({segment(0, 10, "会议 notes."), segment(10, 20, "Good morning"),
                            segment(20, 25, "大家好")})),
        update("会议 notes. Good morning大家好", true,
               Json::array({segment(0, 10, "会议 notes."), segment(10, 20, "Good morning"),
                            segment(20, 25, "大家好")}))},
       3},
      {"MinnanWithoutLanguageModelIsConverted", 5.0, loud, false, false, "minnan_traditional",
       {{"/transcribe", {transcription("简体中文")}}},
       {update("簡體中文", false, Json::array({segment(0, 5, "簡體中文")})),
        update("簡體中文", true, Json::array({segment(0, 5, "簡體中文")}))},
       1},
      {"ALanguageModelRefinesTheWindow", 5.0, loud, true, true, "auto",
       {{"/transcribe", {transcription("hola")}},
        {"/align", {alignment({{"hola", 0, 1}})}},
        {"/process", {refinement("<|im_start|>Hola.<|im_end|>")}}},
       {update("Hola.", false, Json::array({segment(0, 1, "Hola.")})),
        update("Hola.", true, Json::array({segment(0, 1, "Hola.")}))},
       1},
      // A window whose text could not be aligned is one segment over the whole window: the next
      // window starts at its end, so no word of it is lost to the overlap.
      {"UnalignedWindowsKeepEveryWord", 25.0, loud, false, false, "english",
       {{"/transcribe",
         {transcription("one two"), transcription("three four"), transcription("five")}}},
       {update("one two", false, Json::array({segment(0, 10, "one two")})),
        update("one two three four", false,
               Json::array({segment(0, 10, "one two"), segment(10, 20, "three four")})),
        update("one two three four five", false,
               Json::array({segment(0, 10, "one two"), segment(10, 20, "three four"),
                            segment(20, 25, "five")})),
        update("one two three four five", true,
               Json::array({segment(0, 10, "one two"), segment(10, 20, "three four"),
                            segment(20, 25, "five")}))},
       3},
      {"AFailedAlignmentStartsTheNextWindowAtItsEnd", 25.0, loud, true, false, "english",
       {{"/transcribe",
         {transcription("one two"), transcription("three"), transcription("five")}},
        {"/align", {failure(500, "aligner down"), alignment({{"three", 0, 1}}),
                    alignment({{"five", 1, 2}})}}},
       {update("one two", false, Json::array({segment(0, 10, "one two")})),
        update("one two three", false,
               Json::array({segment(0, 10, "one two"), segment(10, 11, "three")})),
        update("one two three five", false,
               Json::array({segment(0, 10, "one two"), segment(10, 11, "three"),
                            segment(19, 20, "five")})),
        update("one two three five", true,
               Json::array({segment(0, 10, "one two"), segment(10, 11, "three"),
                            segment(19, 20, "five")}))},
       3},
  };
}

void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

// JobFixture is already a test class, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second test base.
class WindowLoop : public JobFixture, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowLoop, SendsTheExpectedUpdates) {
  const WindowCase& c = GetParam();
  // The options passed below are the same for all cases apart from the language. What switches
  // alignment and refinement on or off is whether the models lie in the cache, so they are put
  // there before the job runs.
  if (c.aligner) download_aligner();
  if (c.language_model) download_language_model();
  const fs::path chosen = root_.path() / "talk.wav";
  test::write_tone_wav(chosen, c.seconds, c.level);
  start_server(c.answers);

  auto done = transcribe_file_streaming(context(), chosen.string(), options(true, c.language));
  // This holds for the case with a failed window too: once windows have begun, the call succeeds
  // and the failure travels in the final update.
  ASSERT_TRUE(done.ok()) << done.error();

  const auto sent = updates();
  // An ASSERT, because the loop indexes the expected updates with the same counter.
  ASSERT_EQ(sent.size(), c.updates.size()) << dump_json(Json(sent));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Json& want = c.updates[i];
    Json expected{{"text", want["text"]},
                  {"isDone", want["isDone"]},
                  {"filePath", chosen.string()},
                  {"segments", want["segments"]}};
    // Non-final updates carry neither a duration nor an error. As whole objects are compared,
    // either of them turning up early would fail the case.
    if (want["isDone"]) {
      // The final update tells the length of the audio the job worked through, and its failure.
      expected["duration"] = json_f32(static_cast<float>(c.seconds));
      if (c.error) expected["error"] = *c.error;
    }
    Json got = sent[i];
    // The waveform has a fixed number of points whatever the length, even for 0.4 s of audio
    // without a window. It is removed before the exact comparison.
    if (want["isDone"]) {
      EXPECT_EQ(got["waveform"].size(), 200u) << "update " << i;  // its points: the MP3 test
      got.erase("waveform");
    }
    EXPECT_EQ(got, expected) << "update " << i;
  }
  // The model is asked for once per job, not once per window.
  EXPECT_THAT(starts_, ElementsAre("qwen3-asr"));
  const auto transcribed = requests("/transcribe");
  EXPECT_EQ(transcribed.size(), c.transcribe_calls);
  // Windows are cut only into our own folder; they and the prepared WAV are gone, the chosen file
  // stays.
  for (const auto& request : transcribed) {
    // The path as the server received it. The file is gone by now, so its folder is what can still
    // be checked.
    const fs::path window = request["params"]["path"].get<std::string>();
    EXPECT_EQ(window.parent_path(), own_temp_dir());
  }
  EXPECT_TRUE(fs::is_empty(own_temp_dir()));
  EXPECT_TRUE(fs::is_empty(shared_temp_dir()));
  EXPECT_TRUE(fs::exists(chosen));
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowLoop, ::testing::ValuesIn(window_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class Job : public JobFixture {};

// The path does not exist either, so the error shows that the model is checked before the file is
// touched.
TEST_F(Job, WithoutAModelNothingStartsAndNothingIsSent) {
  auto options_without_model = options(true);
  options_without_model.model_id.reset();
  auto done = transcribe_file_streaming(context(), "/nowhere/talk.wav", options_without_model);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "No model specified");
  EXPECT_TRUE(updates().empty());
  EXPECT_TRUE(starts_.empty());
}

TEST_F(Job, AStoppedServerIsStartedForTheModelWithTheServerLanguage) {
  std::optional<std::string> asked_language;
  JobContext job = context();
  // Replaces the fixture's way of starting a server with one that records what was asked and then
  // refuses. Its message must reach the caller unchanged.
  job.start_service = [&](const std::string& model_id, const std::optional<std::string>& language) {
    starts_.push_back(model_id);
    asked_language = language;
    return Result<void>(fail("Model not downloaded: " + model_id));
  };
  auto done = transcribe_file_streaming(job, "/nowhere/talk.wav", options(true, "minnan_traditional"));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Model not downloaded: qwen3-asr");
  EXPECT_THAT(starts_, ElementsAre("qwen3-asr"));
  // The script variant is dropped for the server: "minnan_traditional" is asked for as "minnan".
  EXPECT_EQ(asked_language, "minnan");
  EXPECT_TRUE(updates().empty());
}

TEST_F(Job, AFailedPrepareFailsTheJobWithoutUpdates) {
  start_server(Json::object());
  auto done = transcribe_file_streaming(context(), (root_.path() / "missing.mp3").string(),
                                        options(true));
  ASSERT_FALSE(done.ok());
  EXPECT_THAT(done.error(), ::testing::StartsWith("Prepare failed (404 Not Found): "));
  EXPECT_TRUE(updates().empty());
}

// Without a language model, a chosen language goes to "/transcribe" under its English name. With
// one it is left out there, and the language goes along with the refinement request instead. The
// aligner gets a name in all four cases, with "English" standing in for "auto".
TEST_F(Job, TheServerLanguageFollowsTheLanguageModel) {
  struct Case {
    bool language_model;
    std::string language;
    Json transcribe_language;  // null: not sent
    std::string align_language;
  };
  for (const Case& c : {Case{false, "english", "English", "English"},
                        Case{false, "auto", nullptr, "English"},
                        Case{true, "french", nullptr, "French"},
                        Case{true, "minnan_traditional", nullptr, "Minnan"}}) {
    SCOPED_TRACE(c.language + (c.language_model ? " with language model" : ""));
    // Models from the round before would still count as downloaded, and its log entries would
    // upset the counts of one request below.
    fs::remove_all(cache_dir());
    fs::remove(request_log());
    if (c.language_model) download_language_model();
    download_aligner();
    const fs::path chosen = root_.path() / "talk.wav";
    test::write_tone_wav(chosen, 3.0, loud);
    start_server({{"/transcribe", {transcription("words")}},
                  {"/align", {alignment({{"words", 0, 1}})}},
                  {"/process", {refinement("Words.")}}});
    ASSERT_TRUE(transcribe_file_streaming(context(), chosen.string(), options(true, c.language)).ok());
    const auto transcribed = requests("/transcribe");
    ASSERT_EQ(transcribed.size(), 1u);
    const Json& params = transcribed[0]["params"];
    // An absent key and a null in the table are made equal here; null in the table means that
    // nothing may be sent.
    EXPECT_EQ(params.contains("language") ? params["language"] : Json(nullptr),
              c.transcribe_language);
    const auto aligned = requests("/align");
    ASSERT_EQ(aligned.size(), 1u);
    EXPECT_EQ(aligned[0]["params"]["language"], c.align_language);
    // The aligner gets the transcript as it was heard, not the refined "Words.", because its times
    // belong to the spoken words.
    EXPECT_EQ(aligned[0]["body"], "words");
    const auto refined = requests("/process");
    ASSERT_EQ(refined.size(), c.language_model ? 1u : 0u);
    if (c.language_model) {
      // Parsed before comparing, so the order of the keys in the body does not matter. The
      // language is the id from the options here, not the English name.
      EXPECT_EQ(nlohmann::json::parse(refined[0]["body"].get<std::string>()),
                (nlohmann::json{{"text", "words"}, {"mode", "refine"}, {"language", c.language}}));
    }
    (void)service_->stop();
    // The next round starts a server with its own answers, so this one has to be gone first.
    service_.reset();
  }
}

// The scripted answer names the user's own file as the prepared WAV. Cleaning up after the job
// would delete it if the path were taken at its word.
TEST_F(Job, TheChosenFileSurvivesAPrepareThatNamesIt) {
  const fs::path chosen = root_.path() / "talk.wav";
  test::write_tone_wav(chosen, 5.0, loud);
  const auto before = fs::file_size(chosen);
  // 80,000 samples are 5 s at 16 kHz, in line with the file written above.
  start_server({{"/prepare", {answer(Json{{"wav_path", chosen.string()}, {"duration", 5.0},
                                           {"sample_count", 80000}})}},
                {"/transcribe", {transcription("kept")}}});
  ASSERT_TRUE(transcribe_file_streaming(context(), chosen.string(), options(false)).ok());
  ASSERT_TRUE(fs::exists(chosen));
  // Existing is not enough: the same size shows that it was not cut down or written over either.
  EXPECT_EQ(fs::file_size(chosen), before);
  // The window was cut into our own folder, not beside the user's file, and removed.
  EXPECT_FALSE(fs::exists(root_.path() / "talk.segment.wav"));
  const auto transcribed = requests("/transcribe");
  ASSERT_EQ(transcribed.size(), 1u);
  const fs::path window = transcribed[0]["params"]["path"].get<std::string>();
  EXPECT_EQ(window.parent_path(), own_temp_dir());
  EXPECT_FALSE(fs::exists(window));
  EXPECT_EQ(updates().back()["text"], "kept");
}

struct DeleteCase {
  const char* name;
  std::string prepared;  // relative to the test folder
  std::string chosen;
  bool deletable;
};

void PrintTo(const DeleteCase& c, std::ostream* out) { *out << c.name; }

class WorkFileDeletion : public ::testing::TestWithParam<DeleteCase> {};

// Deleting needs both conditions: the path, once resolved, lies inside a work folder, and it is
// not the chosen file.
TEST_P(WorkFileDeletion, OnlyOurOwnWorkFilesMayGo) {
  test::TempFolder root;
  root.write("work/prepared.wav", "x");
  root.write("music/talk.wav", "x");
  // The link lies inside the work folder, so a check of the folder by name alone would let it go.
  fs::create_symlink(root.path() / "music" / "talk.wav", root.path() / "work" / "link.wav");
  const auto& c = GetParam();
  EXPECT_EQ(may_delete_work_file(root.path() / c.prepared, root.path() / c.chosen,
                                 {root.path() / "work"}),
            c.deletable);
}

// In DotsLeadingOut the chosen file is a different one, so the refusal can come just from the
// folder check: the path begins with "work/" but ends up in "music". The work folder itself is
// refused because something strictly inside it is required.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkFileDeletion,
    ::testing::Values(DeleteCase{"AWorkFile", "work/prepared.wav", "music/talk.wav", true},
                      DeleteCase{"TheChosenFile", "music/talk.wav", "music/talk.wav", false},
                      DeleteCase{"ALinkToTheChosenFile", "work/link.wav", "music/talk.wav", false},
                      DeleteCase{"OutsideTheWorkFolder", "music/other.wav", "music/talk.wav", false},
                      DeleteCase{"DotsLeadingOut", "work/../music/talk.wav", "music/x.wav", false},
                      DeleteCase{"TheWorkFolderItself", "work", "music/talk.wav", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct GeometryCase {
  const char* name;
  float previous_end;
  float duration;
  // True when the previous window's text is one segment over the whole window; stepping back would
  // then repeat words that are already kept.
  bool previous_unaligned;
  // Lets a window run past its usual end when the rest would be too short for a window of its own.
  bool take_short_tail;
  // Empty when no window is left.
  std::optional<std::pair<float, float>> window;
};

void PrintTo(const GeometryCase& c, std::ostream* out) { *out << c.name; }

class WindowGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(WindowGeometry, NextWindow) {
  const auto& c = GetParam();
  auto window = next_window(c.previous_end, c.duration, c.previous_unaligned, c.take_short_tail);
  // Both must agree on whether there is a window before either is read.
  ASSERT_EQ(window.has_value(), c.window.has_value());
  if (window) {
    EXPECT_FLOAT_EQ(window->start, c.window->first);
    EXPECT_FLOAT_EQ(window->end, c.window->second);
  }
}

// A window ends 10 s after the previous end, or at the end of the audio. It starts 2 s before the
// previous end unless it is the first or follows an unaligned one: from 20 that gives 18 to 30.
// Under half a second there is no window. At 10 of 10.3 s an aligned job still gets 8 to 10.3,
// while after an unaligned window the 0.3 s left are too short. Taking the short tail turns 0 to
// 10 into 0 to 10.3.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowGeometry,
    ::testing::Values(
        GeometryCase{"FirstOfTenPointThree", 0, 10.3f, false, false, std::pair{0.0f, 10.0f}},
        GeometryCase{"SecondOfTenPointThree", 10, 10.3f, false, false, std::pair{8.0f, 10.3f}},
        GeometryCase{"LaterWindowsAreTwelveSeconds", 20, 60, false, false, std::pair{18.0f, 30.0f}},
        GeometryCase{"AfterAnUnalignedWindow", 10, 60, true, false, std::pair{10.0f, 20.0f}},
        GeometryCase{"ShortTailJoinsWithoutAligner", 0, 10.3f, false, true, std::pair{0.0f, 10.3f}},
        GeometryCase{"UnderHalfASecond", 0, 0.4f, false, false, std::nullopt},
        GeometryCase{"UnalignedTailUnderHalfASecond", 10, 10.3f, true, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Job, AnMp3IsDiarizedThroughItsPreparedWav) {
  install_speaker_models();
  const fs::path wav = root_.path() / "dialogue.wav";
  const auto lines = test::write_dialogue(root_.path() / "parts", wav);
  const fs::path mp3 = root_.path() / "dialogue.mp3";
  ASSERT_TRUE(test::run_quietly("ffmpeg", {"-y", "-i", wav.string(), "-codec:a", "libmp3lame",
                                           mp3.string()}));
  start_server({{"/transcribe", {transcription("a"), transcription("b"), transcription("c"),
                                 transcription("d")}}});
  ASSERT_TRUE(transcribe_file_streaming(context(), mp3.string(), options(false, "english", true))
                  .ok());
  const Json final_update = updates().back();
  EXPECT_TRUE(final_update["isDone"]);
  const Json& segments = final_update["segments"];
  ASSERT_EQ(segments.size(), 4u) << dump_json(segments);
  // Windows [0, 10], [10, 20], [20, 30], [30, end] follow the four lines of the dialogue.
  ASSERT_TRUE(segments[0]["speaker"].is_string()) << dump_json(segments);
  // The labels themselves are free. What counts is that two voices alternate: lines one and three
  // share a speaker, and so do two and four.
  EXPECT_NE(segments[0]["speaker"], segments[1]["speaker"]);
  EXPECT_EQ(segments[0]["speaker"], segments[2]["speaker"]);
  EXPECT_EQ(segments[1]["speaker"], segments[3]["speaker"]);
  // Only the final update carries speakers.
  EXPECT_TRUE(updates()[0]["segments"][0]["speaker"].is_null());
  // And the waveform, of the prepared audio: the history cannot read an MP3. The dialogue's
  // pauses between its lines are quieter than its loudest point.
  const Json& waveform = final_update["waveform"];
  ASSERT_EQ(waveform.size(), 200u) << dump_json(waveform);
  const auto [quietest, loudest] = std::minmax_element(waveform.begin(), waveform.end());
  // The points are relative to the loudest one, which is therefore exactly 1.
  EXPECT_EQ(*loudest, 1.0);
  EXPECT_LT(*quietest, 0.2) << dump_json(waveform);
  // The prepared WAV is removed once the diarization is done.
  EXPECT_TRUE(fs::is_empty(shared_temp_dir()));
  EXPECT_TRUE(fs::exists(mp3));
}

// A chosen file the diarizer could read itself (at its own rate, in its own channels) is still
// diarized through the 16 kHz mono WAV the server prepared. Here the two differ on purpose: the
// chosen file is silent, the prepared WAV holds the dialogue.
TEST_F(Job, ThePreparedWavIsWhatIsDiarized) {
  install_speaker_models();
  const fs::path prepared = shared_temp_dir() / "mlx-audio-prepared-dialogue.wav";
  test::write_dialogue(root_.path() / "parts", prepared);
  // A 44-byte header, then 32,000 bytes a second of 16 kHz mono 16-bit audio.
  const double seconds = static_cast<double>(fs::file_size(prepared) - 44) / 32000;
  const fs::path chosen = root_.path() / "talk.wav";
  // As long as the dialogue but silent: diarizing this file would give no speakers to tell apart.
  test::write_tone_wav(chosen, seconds, [](double) { return 0.0; });
  // Two bytes make one sample, so the sample count is the data size halved.
  start_server({{"/prepare", {answer(Json{{"wav_path", prepared.string()}, {"duration", seconds},
                                           {"sample_count", (fs::file_size(prepared) - 44) / 2}})}},
                {"/transcribe", {transcription("a"), transcription("b"), transcription("c"),
                                 transcription("d")}}});
  ASSERT_TRUE(
      transcribe_file_streaming(context(), chosen.string(), options(false, "english", true)).ok());
  const Json segments = updates().back()["segments"];
  ASSERT_EQ(segments.size(), 4u) << dump_json(segments);
  ASSERT_TRUE(segments[0]["speaker"].is_string()) << dump_json(segments);
  EXPECT_NE(segments[0]["speaker"], segments[1]["speaker"]);
  EXPECT_FALSE(fs::exists(prepared));
}

// After the windows began, a failure still ends in one final update, which says what failed.
TEST_F(Job, AnUnreadablePreparedWavEndsTheJobWithItsError) {
  // Placed in the shared temporary folder, where the server's prepared files normally appear.
  const fs::path prepared = shared_temp_dir() / "mlx-audio-prepared-broken.wav";
  std::ofstream(prepared) << "RIFF but nothing a WAV holds";
  const fs::path chosen = root_.path() / "talk.wav";
  test::write_tone_wav(chosen, 3.0, loud);
  start_server({{"/prepare", {answer(Json{{"wav_path", prepared.string()}, {"duration", 3.0},
                                           {"sample_count", 48000}})}}});
  // The preparation itself was answered as a success, so the job is already past the point where a
  // failure would be the call's result.
  ASSERT_TRUE(transcribe_file_streaming(context(), chosen.string(), options(false)).ok());
  ASSERT_EQ(updates().size(), 1u);
  const Json final_update = updates().back();
  EXPECT_TRUE(final_update["isDone"]);
  EXPECT_EQ(final_update["text"], "");
  // With a default, a missing error becomes an empty string and fails the match instead of
  // throwing.
  EXPECT_THAT(final_update.value("error", ""),
              ::testing::StartsWith("Failed to read the prepared audio: "));
  EXPECT_TRUE(final_update["waveform"].is_null());
  EXPECT_TRUE(requests("/transcribe").empty());
}

// Before the windows begin a failure is the command's own: no update, and the prepared WAV goes.
TEST_F(Job, AWindowFileThatCannotBeMadeFailsTheCommand) {
  // The job's own folder is replaced by a link to another one. The window file must not be created
  // through the link.
  fs::remove(own_temp_dir());
  fs::create_directories(root_.path() / "elsewhere");
  fs::create_directory_symlink(root_.path() / "elsewhere", own_temp_dir());
  const fs::path chosen = root_.path() / "talk.wav";
  test::write_tone_wav(chosen, 3.0, loud);
  start_server(Json::object());
  auto done = transcribe_file_streaming(context(), chosen.string(), options(false));
  ASSERT_FALSE(done.ok());
  // The message names the folder that was refused, so the user can find it.
  EXPECT_THAT(done.error(), HasSubstr(own_temp_dir().string()));
  EXPECT_TRUE(updates().empty());
  EXPECT_TRUE(fs::is_empty(shared_temp_dir()));
  // Nothing was written to where the link points.
  EXPECT_TRUE(fs::is_empty(root_.path() / "elsewhere"));
}

// Another local user who creates the window file's old name beside the prepared WAV in the
// shared temporary folder first (writable by all, with a second link to keep it) gets nothing.
TEST_F(Job, AWindowFilePlantedByAnotherUserGetsNoAudio) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root; this runs as uid "
                                     << ::geteuid();
  // setpriv switches user and group and drops the supplementary groups, so no right of root's
  // groups is left to the script.
  const std::vector<std::string> as_nobody = {"--reuid=nobody", "--regid=nogroup",
                                              "--clear-groups", "--", "sh", "-c"};
  // Runs a shell script as that user and tells whether it succeeded. The arguments are copied for
  // each call, so that scripts do not pile up.
  auto nobody = [&](const std::string& script) {
    auto arguments = as_nobody;
    arguments.push_back(script);
    return test::run_quietly("setpriv", arguments);
  };
  // A trial run, so that a system without this user or without setpriv skips the test instead of
  // failing it.
  if (!nobody("true")) GTEST_SKIP() << "setpriv cannot switch to the user nobody here";
  // The other user has to pass through the test folder to reach the shared one, but may not list
  // it.
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_exec |
                                    fs::perms::others_exec);
  const fs::path prepared = shared_temp_dir() / "mlx-audio-prepared-talk.wav";
  const fs::path planted = shared_temp_dir() / "mlx-audio-prepared-talk.segment.wav";
  const fs::path kept = shared_temp_dir() / "kept-by-nobody.wav";
  // With the umask at 0 the file is writable by all. The second link keeps its content within
  // reach even if the first name is removed or replaced.
  ASSERT_TRUE(nobody("umask 0; : > '" + planted.string() + "' && ln '" + planted.string() +
                     "' '" + kept.string() + "'"));
  const fs::path chosen = root_.path() / "talk.wav";
  test::write_tone_wav(chosen, 5.0, loud);
  // The prepared WAV is made by hand here, because its name must be known before the job runs for
  // the other file to be put beside it.
  fs::copy_file(chosen, prepared);
  start_server({{"/prepare", {answer(Json{{"wav_path", prepared.string()}, {"duration", 5.0},
                                           {"sample_count", 80000}})}},
                {"/transcribe", {transcription("private words")}}});
  ASSERT_TRUE(transcribe_file_streaming(context(), chosen.string(), options(false)).ok());
  EXPECT_EQ(updates().back()["text"], "private words");
  // The planted name must not disturb the job either: it ends normally, with its text.
  EXPECT_FALSE(updates().back().contains("error"));
  // The planted file is still nobody's to read, and empty.
  EXPECT_TRUE(nobody("test -r '" + kept.string() + "' && test ! -s '" + kept.string() + "'"));
  // The window lay in our own folder, where nobody cannot look.
  const fs::path window = requests("/transcribe")[0]["params"]["path"].get<std::string>();
  EXPECT_EQ(window.parent_path(), own_temp_dir());
  EXPECT_FALSE(nobody("ls '" + own_temp_dir().string() + "'"));
}

// Another local user who may rename in the server's temporary folder takes the prepared file's
// name as soon as it appears and puts a file of theirs, open to all, in its place (with a second
// link to keep it): ffmpeg never writes into theirs. Two such folders: one open to all without
// the sticky bit, and a sticky one that user owns (an owner may rename anything in it).
struct HostileFolder {
  const char* name;
  fs::perms mode;
  // Whether the folder is handed over to the other user before the job starts.
  bool owned_by_them;
};

// GoogleTest prints a parameter through this operator, so failures show the folder's name.
std::ostream& operator<<(std::ostream& out, const HostileFolder& folder) { return out << folder.name; }

class PreparedFileTakenOver : public JobFixture, public ::testing::WithParamInterface<HostileFolder> {};

// The other user's script has to be watching before the job starts, and is joined after the job
// has ended. Then two things are checked: nothing was written into the file they put in place, and
// the file they moved away stays closed to them.
TEST_P(PreparedFileTakenOver, TheOtherUserGetsNothing) {
  if (const auto why = test::no_other_user()) GTEST_SKIP() << *why;
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(shared_temp_dir(), GetParam().mode);
  if (GetParam().owned_by_them) {
    ASSERT_EQ(::chown(shared_temp_dir().c_str(), 65534, 65534), 0);
  }
  const fs::path chosen = root_.path() / "talk.wav";
  test::write_tone_wav(chosen, 30.0, loud);
  // In a thread of its own, since the script keeps running while the job does.
  auto attacker = std::async(std::launch::async, [&] {
    // The script creates "ready", then looks for a prepared file for up to 60 s. The first one it
    // sees is renamed to "taken", an empty file open to all gets its name, and "kept" is linked to
    // that. It exits with 0 just when all of these steps worked.
    return test::as_another_user(
        ": > ready; end=$(($(date +%s) + 60)); while [ \"$(date +%s)\" -lt $end ]; do "
        "for f in mlx-audio-prepared-*.wav; do if [ -e \"$f\" ]; then "
        "mv \"$f\" taken && (umask 0; : > \"$f\") && ln \"$f\" kept && exit 0; fi; done; done; exit 1",
        shared_temp_dir().string());
  });
  // Waits up to 3000 * 10 ms = 30 s. Without it the job could be over before the script has begun
  // to look.
  for (int i = 0; i < 3000 && !fs::exists(shared_temp_dir() / "ready"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(shared_temp_dir() / "ready"));
  // If the job gets as far as transcribing, the late answer holds it open for another second,
  // which leaves the script time to find the file. How the job ends does not matter here, so its
  // result is dropped.
  start_server({{"/transcribe", {Json{{"status", 500}, {"body", "busy"}, {"delay_ms", 1000}}}}});
  (void)transcribe_file_streaming(context(), chosen.string(), options(false));
  // Asserted first: if the swap never took place, the two checks below would prove nothing.
  ASSERT_EQ(attacker.get().status, 0) << "the prepared file never showed";
  EXPECT_EQ(test::as_another_user("wc -c < kept", shared_temp_dir().string()).output, "0\n");
  // Renaming a file gives no right to read it, so the converted audio stays private under its new
  // name.
  EXPECT_NE(test::as_another_user("cat taken", shared_temp_dir().string()).status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, PreparedFileTakenOver,
    ::testing::Values(HostileFolder{"OpenToAllWithoutStickyBit", fs::perms::all, false},
                      HostileFolder{"StickyAndTheirs", fs::perms::all | fs::perms::sticky_bit, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A WAV whose header claims 1 Hz would convert to 400,000 s of audio (12.8 GB): refused once the
// audio passes what its 800,044 bytes of plain samples can hold, and what was written is gone.
TEST_F(Job, AWavWhoseHeaderLiesAboutItsRateIsRefusedAndLeavesNothing) {
  // 800,000 bytes of two-byte samples are 400,000 samples, which at 1 Hz last 400,000 s.
  const fs::path chosen = root_.path() / "one-hertz.wav";
  test::write_wav_bytes(chosen, 1, 1, 1, 16, std::string(800'000, '\x10'));
  ASSERT_EQ(fs::file_size(chosen), 800'044u);
  start_server(Json::object());
  const auto done = transcribe_file_streaming(context(), chosen.string(), options(false));
  ASSERT_FALSE(done.ok());
  // The limit depends on the file's size and coding, not on its header: 200 s for 800,044 bytes is
  // about 4,000 bytes for each second of audio.
  EXPECT_EQ(done.error(), "Prepare failed (422 Unprocessable Content): Refusing " + chosen.string() +
                              ": it converts to more than 200 s of audio, more than 800044 bytes of "
                              "pcm_s16le can hold");
  EXPECT_TRUE(fs::is_empty(shared_temp_dir()));
  EXPECT_TRUE(updates().empty());
}

// 50 s of IMA ADPCM (about 200 kB) whose header claims 1 Hz: ffmpeg makes 400,000 s of it.
fs::path write_one_hertz_adpcm(const fs::path& folder) {
  const fs::path honest = folder / "honest.wav";
  const fs::path lying = folder / "one-hertz-adpcm.wav";
  // The bit-exact and no-metadata options keep extra chunks out of the header, so that the fields
  // lie at the offsets used below. EXPECT is used because an ASSERT cannot stand in a function
  // that returns a value.
  EXPECT_TRUE(test::run_quietly("ffmpeg", {"-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=50",
                                           "-ac", "1", "-c:a", "adpcm_ima_wav", "-bitexact", "-map_metadata", "-1",
                                           honest.string()}));
  std::ifstream in(honest, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The offsets below count on the fmt chunk coming first. If it did not, they would overwrite
  // something else.
  EXPECT_EQ(bytes.substr(12, 4), "fmt ");
  for (const int field : {24, 28}) bytes.replace(field, 4, std::string("\x01\0\0\0", 4));  // rate, byte rate
  // The temporary stream is closed at the end of this statement, so the file is complete when its
  // path is returned.
  std::ofstream(lying, std::ios::binary) << bytes;
  return lying;
}

// Refused once the audio passes what ADPCM, at its most frugal, can hold in the file's bytes.
TEST_F(Job, AnAdpcmWavWhoseHeaderLiesAboutItsRateIsRefusedWithinWhatItsCodingCanHold) {
  const fs::path chosen = write_one_hertz_adpcm(root_.path());
  const auto size = fs::file_size(chosen);
  start_server(Json::object());
  const auto done = transcribe_file_streaming(context(), chosen.string(), options(false));
  ASSERT_FALSE(done.ok());
  // The limit here is one second for each 1,000 bytes, rounded down: a file of 203,500 bytes would
  // be refused past 203 s.
  EXPECT_EQ(done.error(), "Prepare failed (422 Unprocessable Content): Refusing " + chosen.string() +
                              ": it converts to more than " + std::to_string(size / 1000) +
                              " s of audio, more than " + std::to_string(size) + " bytes of adpcm_ima_wav can hold");
  EXPECT_TRUE(fs::is_empty(shared_temp_dir()));
  EXPECT_TRUE(updates().empty());
}

// The same file, with a temporary folder in memory of 4 MiB: what its coding can hold does not
// fit, so nothing is converted at all. The stand-in runs in a mount namespace of its own, where
// that folder is mounted over TMPDIR.
TEST_F(Job, AFileThatMayConvertToMoreThanTheTemporaryFolderHoldsIsRefusedBeforeConverting) {
  // A trial run: making a mount namespace needs rights that a container often lacks.
  if (!test::run_quietly("unshare", {"-m", "--propagation", "private", "true"})) {
    GTEST_SKIP() << "no mount namespace here";
  }
  const fs::path chosen = write_one_hertz_adpcm(root_.path());
  const fs::path wrapper = root_.path() / "mlx-audio-in-small-tmp";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                            "exec unshare -m --propagation private sh -c "
                            "'mount -t tmpfs -o size=4m small-tmp \"$TMPDIR\" && exec \"$0\" \"$@\"' "
                         << test::kStandinPath << " \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  // The script, the service and its configuration are set up by hand here, because the server has
  // to be started through the wrapper.
  script_.write(Json{{"answers", Json::object()}, {"request_log", request_log().string()}});
  service_ = std::make_unique<service::ServiceManager>(root_.path() / "pid", job_timing());
  auto config = test::standin_config();
  config.mlx_audio_path = wrapper.string();
  auto started = service_->start(shell_, config);
  ASSERT_TRUE(started.ok()) << started.error();

  const auto done = transcribe_file_streaming(context(), chosen.string(), options(false));
  ASSERT_FALSE(done.ok());
  // The most the file may convert to: a 44-byte header plus 32,000 bytes for each possible second,
  // with one second added for the rounding. About 200 kB allow some 201 s, or 6.4 MB, which is
  // more than 4 MiB.
  const std::string most = std::to_string(44 + (fs::file_size(chosen) / 1000 + 1) * 32000);
  // The text is checked from both ends because the number of free bytes in the middle is not
  // fixed.
  EXPECT_TRUE(done.error().starts_with("Prepare failed (507 Insufficient Storage): Refusing " + chosen.string() +
                                       ": it may convert to " + most + " bytes (")) << done.error();
  EXPECT_TRUE(done.error().ends_with(" bytes free in " + shared_temp_dir().string())) << done.error();
  EXPECT_TRUE(updates().empty());
}

// Speakers are an extra: when they cannot be found, the job still delivers its text and segments.
TEST_F(Job, AFailedDiarizationLeavesTheSegmentsWithoutSpeakers) {
  const fs::path chosen = root_.path() / "talk.wav";
  test::write_tone_wav(chosen, 4.0, loud);
  start_server({{"/transcribe", {transcription("alone")}}});
  // No speaker models are downloaded.
  ASSERT_TRUE(transcribe_file_streaming(context(), chosen.string(), options(false, "english", true))
                  .ok());
  Json final_update = updates().back();
  final_update.erase("waveform");
  // Compared whole, so an error key would fail the test: the failed diarization is not reported in
  // the final update.
  EXPECT_EQ(final_update, (Json{{"text", "alone"}, {"isDone", true},
                                {"filePath", chosen.string()},
                                {"segments", Json::array({segment(0, 4, "alone")})},
                                {"duration", 4.0}}));
}

}  // namespace
}  // namespace corvel::file_transcription
