// The pure rules of a session: device identifiers, the silent-device rule, the remote window, the
// merge of windows, the refinement's selection and request, the tail's window, the stop reply.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "streaming/chunk_refinement.h"
#include "streaming/level_rules.h"
#include "streaming/recording_tail.h"
#include "streaming/reference_merge.h"
#include "streaming/remote_loop.h"
#include "streaming/speaker_labels.h"
#include "streaming/stop_result.h"
#include "streaming/streaming_events.h"
#include "streaming/text_joins.h"

namespace corvel::streaming {
namespace {

using namespace std::chrono_literals;
using service::AlignmentSegment;

// The last two fields stay unset, so the cases below differ in text and times alone.
AlignmentSegment segment(std::string text, double start, double end) {
  return {std::move(text), start, end, std::nullopt, std::nullopt};
}

// Enclosing pairs of quotes come off first, however many, and only then the blanks: "\" abc \""
// becomes " abc " and then "abc". The test for an empty text or a default word comes last, so "
// default " and a quoted default both end as no device. A lone quote has no partner and stays as
// it is.
TEST(DeviceIdentifier, QuotesComeOffBeforeBlanksAndDefaultWordsMeanTheDefault) {
  const struct {
    std::optional<std::string> given;
    std::optional<std::string> used;
  } cases[] = {
      {std::nullopt, std::nullopt},      {"\"abc\"", "abc"},         {"", std::nullopt},
      {"   ", std::nullopt},             {" default ", std::nullopt}, {"null", std::nullopt},
      {"\" abc \"", "abc"},              {"\"\"\"abc\"\"\"", "abc"},  {"\"", "\""},
      {"\"default\"", std::nullopt},     {"alsa_input.usb", "alsa_input.usb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_device_id(c.given), c.used) << c.given.value_or("<none>");
  }
}

// Three rules in order of strength. A warning already given makes the verdict Sounding whatever
// else holds, so a device is not announced twice. After that the recorder's own flag means Silent
// at once, even at 0.5 s of a 3 s limit or after a peak of 0.5. Without the flag, the time must
// reach the limit, and the limit itself counts: 2.9 s is too early, 3.0 s is enough.
TEST(SilentDevice, WhenTheMicrophoneCountsAsSilent) {
  const struct {
    const char* name;
    // Number of readings, highest level so far, and whether a warning went out. Zero readings at
    // the limit give NoReadings, a verdict of its own. With readings, the peak decides: 0.0009 is
    // silent, while a single 0.001 keeps the device Sounding even after 30 s.
    LevelWatch watch;
    bool recorder_flag;
    std::chrono::duration<float> elapsed;
    SilenceVerdict verdict;
  } cases[] = {
      {"no reading before the limit", {0, 0.0f, false}, false, 2.9s, SilenceVerdict::Sounding},
      {"no reading at the limit", {0, 0.0f, false}, false, 3.0s, SilenceVerdict::NoReadings},
      {"quiet readings at the limit", {40, 0.0009f, false}, false, 3.0s, SilenceVerdict::Silent},
      {"a peak of 0.001 once", {40, 0.001f, false}, false, 30.0s, SilenceVerdict::Sounding},
      {"recorder flag before the limit", {5, 0.0f, false}, true, 0.5s, SilenceVerdict::Silent},
      {"recorder flag after sound", {40, 0.5f, false}, true, 10.0s, SilenceVerdict::Silent},
      {"warned already", {0, 0.0f, true}, true, 10.0s, SilenceVerdict::Sounding},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_silence(c.watch, c.recorder_flag, c.elapsed, 3s), c.verdict) << c.name;
  }
}

// No selection means the default device is in use, so that one is left out of the search. Among
// the others, the first microphone in list order wins, then the first device that records what a
// sink plays. With mic_a, output and mic_b listed, the offer is mic_b although output stands
// before it.
TEST(SilentDevice, TheAlternativeIsAnotherDeviceThatCanHaveSoundAMicrophoneFirst) {
  using Device = recorder::AudioInputDevice;
  // The third value marks the default device, which is how a case without a selection knows that
  // mic_a is in use.
  const Device mic_a{"mic_a", "Mic A", true};
  const Device mic_b{"mic_b", "Mic B", false};
  // The fourth value marks a source that records what a sink plays, and the fifth one that can
  // only be silent. The fifth rules a device out altogether, whereas the fourth just moves it
  // behind the microphones.
  const Device output{"remapped", "Remapped Output", false, true, false};
  const Device idle_output{"idle", "Idle Output", false, true, true};
  const Device null_source{"null", "Null Source", false, false, true};
  const struct {
    const char* name;
    std::vector<Device> devices;
    std::optional<std::string> selected;
    std::optional<std::string> offered;
  } cases[] = {
      {"the default in use: another", {mic_a, mic_b}, std::nullopt, "mic_b"},
      {"a selected one in use: another", {mic_a, mic_b}, "mic_a", "mic_b"},
      {"the default when another is in use", {mic_a, mic_b}, "mic_b", "mic_a"},
      {"a device no longer listed: the first", {mic_a, mic_b}, "gone", "mic_a"},
      {"only the one in use", {mic_a}, std::nullopt, std::nullopt},
      {"only the one selected", {mic_a}, "mic_a", std::nullopt},
      {"none listed", {}, std::nullopt, std::nullopt},
      {"a microphone before what a sink plays", {mic_a, output, mic_b}, std::nullopt, "mic_b"},
      {"what a sink plays when nothing else", {mic_a, output}, std::nullopt, "remapped"},
      {"never one that can only be silent", {mic_a, idle_output, null_source}, std::nullopt, std::nullopt},
      {"past the silent ones", {idle_output, mic_a, null_source, output}, "mic_a", "remapped"},
  };
  for (const auto& c : cases) {
    // A selected device that is no longer listed excludes nothing, so "gone" gets the first
    // microphone, even though that is the default.
    const auto offered = alternative_device(c.devices, c.selected);
    EXPECT_EQ(offered ? std::optional<std::string>(offered->id) : std::nullopt, c.offered) << c.name;
  }
}

// A window ends at most 10 s past the transcribed position and, after the first one, starts 2 s
// before it, so that neighbouring windows overlap. At position 10 with 26 s recorded it runs from
// 8 to 20. The final pass lifts the 10 s limit, or the rest of a long recording would be lost:
// from 20 with 45 s recorded it runs from 18 to 45.
TEST(RemoteWindow, SlidesByTenSecondsOnceTheRecordingPassesItsLimit) {
  const struct {
    float transcribed, duration;
    bool is_final;
    float start, end, next;
  } cases[] = {
      {0.0f, 3.4f, false, 0.0f, 3.4f, 0.0f},     // first window grows
      {0.0f, 12.1f, false, 0.0f, 10.0f, 10.0f},  // first window full: position moves
      {10.0f, 15.1f, false, 8.0f, 15.1f, 10.0f},
      {0.0f, 23.0f, false, 0.0f, 10.0f, 10.0f},  // late server: catches up 10 s per pass
      {10.0f, 26.0f, false, 8.0f, 20.0f, 20.0f},
      {20.0f, 29.0f, false, 18.0f, 29.0f, 20.0f},
      {20.0f, 45.0f, true, 18.0f, 45.0f, 45.0f},  // the final pass takes everything
      {0.05f, 5.0f, false, 0.0f, 5.0f, 0.05f},    // below 0.1 counts as the first window
  };
  for (const auto& c : cases) {
    const RemoteWindow window = remote_window(c.transcribed, c.duration, c.is_final);
    EXPECT_FLOAT_EQ(window.start, c.start) << c.transcribed << " " << c.duration;
    EXPECT_FLOAT_EQ(window.end, c.end) << c.transcribed << " " << c.duration;
    // The position moves to the window's end when the window is full or final. Until then it
    // stays, and the next pass transcribes the same stretch again with more audio: at 10 with 15.1
    // s recorded it remains 10.
    EXPECT_FLOAT_EQ(next_remote_position(c.transcribed, c.duration, window, c.is_final), c.next)
        << c.transcribed << " " << c.duration;
  }
}

// The cutoff of 8 applies to the existing segments alone: "a" ends at 5 and stays, "b" ends at 9
// and gives way to the new window. Both added segments are taken whatever their times, and the
// result is ordered by start, which puts "c" (5) before "d" (9). A NaN end compares false with the
// cutoff, so that segment drops out.
TEST(MergeAlignedSegments, KeepsWhatEndsBeforeTheCutoffAndSortsStably) {
  const std::vector<AlignmentSegment> existing = {segment("a", 0, 5), segment("b", 6, 9),
                                                  segment("nan", 1, std::nan(""))};
  const std::vector<AlignmentSegment> added = {segment("d", 9, 11), segment("c", 5, 8)};
  const auto merged = merge_aligned_segments(existing, added, 8.0);
  std::vector<std::string> texts;
  for (const auto& s : merged) texts.push_back(s.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "c", "d"}));

  // An end equal to the cutoff is still kept, here 3 and 3. Both segments start at 2, so a stable
  // sort has to leave the existing one first.
  const auto tie = merge_aligned_segments({segment("kept", 2, 3)}, {segment("new", 2, 4)}, 3.0);
  EXPECT_EQ(tie[0].text, "kept");
  EXPECT_EQ(tie[1].text, "new");
}

// A segment is taken when its end lies after refined_until and not after chunk_end. Being open
// below and closed above, successive ranges neither repeat nor skip a segment: 0 to 4 takes "ab",
// then 4 to 8 takes "cd". The NaN end fails both comparisons and is not refined.
TEST(ChunkRefinement, TakesTheSegmentsAfterTheRefinedPartUpToTheChunkEnd) {
  const std::vector<AlignmentSegment> session = {segment("a", 0, 2), segment("b", 2, 4),
                                                 segment("c", 4, 6), segment("d", 6, 8),
                                                 segment("nan", 3, std::nan(""))};
  const struct {
    double refined_until, chunk_end;
    std::string taken;
  } cases[] = {
      {0.0, 4.0, "ab"},  // first refinement
      {4.0, 8.0, "cd"},  // chunks gathered while the previous one ran
      {4.0, 6.0, "c"},   // an end equal to the chunk end is taken
      {2.0, 2.0, ""},    // an end equal to refined_until is not
      {8.0, 8.0, ""},
  };
  for (const auto& c : cases) {
    std::string taken;
    for (const auto& s : segments_to_refine(session, c.refined_until, c.chunk_end)) taken += s.text;
    EXPECT_EQ(taken, c.taken) << c.refined_until << "-" << c.chunk_end;
  }
}

TEST(ChunkRefinement, RequestCarriesOnlyTheLast200CharactersOfContext) {
  // Without context the text goes out bare, with no tags around it.
  EXPECT_EQ(refinement_request_text("", "hello there"), "hello there");
  std::string context;
  for (int i = 0; i < 50; ++i) context += "ab";
  for (int i = 0; i < 150; ++i) context += "字";  // 250 characters, the last 200 kept
  // The context is 100 one-byte letters and 150 characters of three bytes each. Keeping the last
  // 200 characters drops 50 letters, which is also 50 bytes. A limit counted in bytes would keep
  // far less and cut through a character, since 200 is not a multiple of three.
  const std::string expected_context = context.substr(50);
  EXPECT_EQ(refinement_request_text(context, "x"),
            "[context_before]" + expected_context + "[/context_before]\n[target]x[/target]");
}

// A blank goes in when neither side has one at the seam and both sides belong to scripts written
// with blanks. Korean is one of these, so its sentences are parted, while Chinese and Japanese are
// not. One such side is enough to leave the blank out, as in "Version 2中文".
TEST(ChunkRefinement, PiecesOfTextWithBlanksAreJoinedWithABlank) {
  const struct {
    const char* refined;
    const char* piece;
    const char* joined;
  } cases[] = {
      {"", "First.", "First."},
      {"First sentence.", "Second one.", "First sentence. Second one."},
      {"ends with blank ", "next", "ends with blank next"},
      {"今天天氣很好。", "我們出去吧。", "今天天氣很好。我們出去吧。"},
      {"會議開始", "了", "會議開始了"},
      {"日本語です", "カタカナ", "日本語ですカタカナ"},
      {"Version 2", "中文", "Version 2中文"},
      {"안녕하세요.", "반갑습니다.", "안녕하세요. 반갑습니다."},
  };
  for (const auto& c : cases) EXPECT_EQ(join_refined(c.refined, c.piece), c.joined);
}

// The blank is put in front of the chunk's first segment, changing it in place, because the text
// before it has already been stored. Nothing is added at the start of a session or where either
// side already brings a blank.
TEST(ChunkSeams, ANewChunkStartsWithABlankOnlyAfterAWord) {
  const struct {
    const char* before;
    const char* first_segment;
    const char* separated;
  } cases[] = {
      {"", "Phrase 1.", "Phrase 1."},
      {"Phrase 1.", "Phrase 2.", " Phrase 2."},
      {"Phrase 1. ", "Phrase 2.", "Phrase 2."},
      {"Phrase 1.", " Phrase 2.", " Phrase 2."},
      {"今天天氣很好。", "我們出去吧。", "我們出去吧。"},
      {"Version 2", "中文", "中文"},
  };
  for (const auto& c : cases) {
    std::vector<service::AlignmentSegment> chunk(1);
    chunk[0].text = c.first_segment;
    separate_chunk(c.before, chunk);
    EXPECT_EQ(chunk[0].text, c.separated) << c.before << " | " << c.first_segment;
  }
  // A chunk without segments has no first one to change and must come through untouched.
  std::vector<service::AlignmentSegment> empty;
  separate_chunk("Phrase 1.", empty);
  EXPECT_TRUE(empty.empty());
}

// The live view shows the message as it comes; the seconds are the total lost so far.
TEST(AudioLost, TheNoticeSaysWhichRecordingLostHowMuch) {
  // The total is rounded to one decimal in the message only. 4.0 is exact as a float, so the whole
  // object can be compared; 0.16 is not, so that case looks at the message, where it reads 0.2.
  // The channel "system" is worded as "system sound" there.
  EXPECT_EQ(to_json(RecordingAudioLost{"microphone", 4.0f}),
            (Json{{"channel", "microphone"},
                  {"seconds", 4.0},
                  {"message",
                   "Audio was lost: the disk fell behind and 4.0 s of the microphone recording are silence in the file"}}));
  EXPECT_EQ(to_json(RecordingAudioLost{"system", 0.16f})["message"],
            "Audio was lost: the disk fell behind and 0.2 s of the system sound recording are silence in the file");
}

// Scripts written without blanks between words meet without one, at a window's and a chunk's
// seam alike; beside a script written with blanks they still take none.
TEST(TextSeams, ThaiLaoKhmerAndMyanmarAreJoinedAsWritten) {
  const struct {
    const char* before;
    const char* after;
    const char* joined;
  } cases[] = {
      {"ผมชอบกิน", "ข้าวผัดมาก", "ผมชอบกินข้าวผัดมาก"},
      {"ไปไหนมาฯ", "สวัสดี", "ไปไหนมาฯสวัสดี"},  // Thai abbreviation mark at the seam
      {"ຂ້ອຍມັກ", "ກິນເຂົ້າ", "ຂ້ອຍມັກກິນເຂົ້າ"},
      {"ខ្ញុំចូលចិត្ត", "ញ៉ាំបាយ", "ខ្ញុំចូលចិត្តញ៉ាំបាយ"},
      {"ខ្ញុំទៅផ្សារ។", "គាត់នៅផ្ទះ", "ខ្ញុំទៅផ្សារ។គាត់នៅផ្ទះ"},  // Khmer full stop
      {"ကျွန်တော်", "ထမင်းစားတယ်", "ကျွန်တော်ထမင်းစားတယ်"},
      {"သွားမယ်။", "နောက်မှတွေ့မယ်", "သွားမယ်။နောက်မှတွေ့မယ်"},  // Myanmar section mark
      {"Version 2", "ภาษาไทย", "Version 2ภาษาไทย"},
      {"ภาษาไทย", "OK", "ภาษาไทยOK"},
      {"Hello", "world", "Hello world"},
  };
  // Three functions join text at different places, and they must agree, or the same speech would
  // read differently in the live, refined and final text.
  for (const auto& c : cases) {
    EXPECT_EQ(join_with_blank_if_needed(c.before, c.after), c.joined) << c.before << " | " << c.after;
    EXPECT_EQ(join_refined(c.before, c.after), c.joined) << c.before << " | " << c.after;
    std::vector<service::AlignmentSegment> chunk(1);
    chunk[0].text = c.after;
    separate_chunk(c.before, chunk);
    // separate_chunk leaves any blank inside the segment, so plain concatenation has to give the
    // joined text.
    EXPECT_EQ(c.before + chunk[0].text, c.joined) << c.before << " | " << c.after;
  }
}

// The tail begins 2 s before the given time and is held at 0 for anything shorter, so 0.4 gives 0
// and not -1.6. The speaker becomes part of the key, which keeps the two channels of one record
// apart.
TEST(RecordingTail, KeyAndWindow) {
  EXPECT_FLOAT_EQ(tail_start(58.5f), 56.5f);
  EXPECT_FLOAT_EQ(tail_start(0.4f), 0.0f);
  TailRequest request;
  request.record_id = "r1";
  EXPECT_EQ(tail_key(request), "r1");
  request.speaker = "remote";
  EXPECT_EQ(tail_key(request), "r1:remote");
}

// Spans are pairs of first and last segment index, both included. A mark counts even with a blank
// behind it (" there. ") or as a segment of its own ("。", which closes 2 to 3). The last segment
// ends a sentence without any mark, so " and" is not lost.
TEST(SpeakerLabels, SentencesEndAtTheirMarksAndAtTheLastSegment) {
  const std::vector<AlignmentSegment> segments = {
      segment(" Hello", 0, 1), segment(" there. ", 1, 2), segment(" 好", 2, 3),
      segment("。", 3, 4),     segment(" Why?", 4, 5),    segment(" and", 5, 6)};
  using Span = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(sentence_spans(segments), (std::vector<Span>{{0, 1}, {2, 3}, {4, 4}, {5, 5}}));
  // Here the pair is a range of samples whose end is excluded: 32000 samples cover 10 to 12 s, so
  // 10 to 11 s is 0 to 16000. Times outside the window are clamped to it, as 9 to 13 s shows.
  EXPECT_EQ(sample_range(10.0, 11.0, 10.0, 12.0, 32000), (Span{0, 16000}));
  EXPECT_EQ(sample_range(9.0, 13.0, 10.0, 12.0, 32000), (Span{0, 32000}));
}

// The text is compared as a whole, so key names, their order and the nulls are all fixed for
// whoever reads the reply. An empty segment list and an unset path become null, but an empty
// remote text stays "". The segment's 0.9 does not appear in the reply. The durations are exact in
// binary and print without stray digits.
TEST(StopStreamingReply, EmptySegmentListsAreNullAndPathsText) {
  StopRecordingResult result;
  result.text = "hi";
  result.audio_path = "/tmp/corvel-voice/recording_1.wav";
  result.duration = 2.75f;
  result.transcribed_duration = 2.5f;
  result.remote_segments = {{"x", 1, 2, 0.9f, "remote"}};
  EXPECT_EQ(dump_json(stop_streaming_json(result)),
            R"({"text":"hi","segments":null,"audioPath":"/tmp/corvel-voice/recording_1.wav","duration":2.75,)"
            R"("transcribedDuration":2.5,"remoteText":"","remoteSegments":[{"start":1.0,"end":2.0,)"
            R"("text":"x","speaker":"remote"}],"remoteAudioPath":null,"remoteTranscribedDuration":0.0})");
}

// The reply has an error when the text is empty and a failure was recorded, and both are needed.
// That lets the page tell a failed transcription from a recording in which nobody spoke.
TEST(StopStreamingReply, AnEmptyTextSaysWhenAFailureLeftItEmpty) {
  struct Case {
    const char* name;
    std::string text;
    std::string failure;
    Json error;  // the reply's "error", null when it has none
  };
  const std::vector<Case> cases = {
      {"transcription failed, nothing came", "", "HTTP 501 Not Implemented", "HTTP 501 Not Implemented"},
      {"nobody spoke", "", "", nullptr},
      {"a failure, but text came", "Hello.", "HTTP 501 Not Implemented", nullptr},
  };
  for (const auto& c : cases) {
    StopRecordingResult result;
    result.text = c.text;
    result.transcription_error = c.failure;
    const Json reply = stop_streaming_json(result);
    // The reply is const, and indexing a const Json with a missing key is not allowed, hence the
    // question first.
    EXPECT_EQ(reply.contains("error") ? reply["error"] : Json(nullptr), c.error) << c.name;
  }
}

}  // namespace
}  // namespace corvel::streaming
