#include "streaming/live_updates.h"

#include <gtest/gtest.h>

#include <random>

#include "shell/headless_shell.h"
#include "streaming/loop_support.h"
#include "streaming/reference_merge.h"
#include "streaming/streaming_events.h"
#include "streaming/text_joins.h"
#include "streaming/transcript.h"

namespace corvel::streaming {
namespace {

service::AlignmentSegment word(double start, std::string text, std::optional<std::string> speaker = std::nullopt) {
  return {std::move(text), start, start + 0.4, 0.9f, std::move(speaker)};
}

// The payload as a pass makes it from the whole transcript: every segment joined, converted and
// listed again.
Json whole_update(const std::vector<service::AlignmentSegment>& segments, float duration,
                  const LiveUpdates::Options& options) {
  auto payloads = to_payloads(segments);
  bool any_speaker = false;
  for (auto& payload : payloads) {
    if (!payload.speaker) payload.speaker = options.unlabelled_speaker;
    any_speaker = any_speaker || payload.speaker.has_value();
  }
  const bool with_segments = !options.segments_only_with_speakers || any_speaker;
  return to_json(TranscriptionUpdate{joined_text(segments), false, duration,
                                     with_segments ? std::optional(payloads) : std::nullopt});
}

// Each pass is sent as what it changed, yet the page rebuilds what the whole transcript gives:
// chunks of single words appended, speakers that appear only after a while (the segments were
// null until then), meeting mode's unlabelled "local", texts that need a blank at the seam or
// none (Chinese), and passes whose text did not change and so were not sent.
TEST(LiveUpdates, TheLocalChannelsChangesRebuildTheWholeTranscript) {
  const struct {
    const char* name;
    LiveUpdates::Options options;
    const char* language;
  } cases[] = {
      {"plain, speakers later", {kTranscriptionUpdateEvent, std::nullopt, true}, "english"},
      {"meeting", {kTranscriptionUpdateEvent, "local", true}, "english"},
      {"traditional script", {kTranscriptionUpdateEvent, std::nullopt, true}, "traditional_chinese"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::HeadlessShell shell;
    LiveUpdates updates(shell, c.options);
    std::string text;
    std::vector<service::AlignmentSegment> segments;
    std::vector<service::AlignmentSegment> reference;
    double at = 0;
    for (int pass = 0; pass < 40; ++pass) {
      std::vector<service::AlignmentSegment> chunk;
      const int words = pass % 7 == 3 ? 0 : 1 + pass % 4;
      for (int i = 0; i < words; ++i, at += 0.5) {
        std::optional<std::string> speaker;
        if (pass > 20) speaker = "Speaker " + std::to_string(1 + pass % 2);
        std::string piece = pass % 5 == 4 ? "开会" : (i == 0 ? "word" : " word") + std::to_string(pass);
        chunk.push_back(word(at, std::move(piece), speaker));
      }
      // The reference: the chunk separated and converted, then the whole list as it stands.
      auto expected_chunk = chunk;
      separate_chunk(joined_text(reference), expected_chunk);
      convert_segments_for_language(c.language, expected_chunk);
      reference.insert(reference.end(), expected_chunk.begin(), expected_chunk.end());

      const bool changed = updates.append(text, segments, std::move(chunk), c.language);
      ASSERT_EQ(segments, reference);
      ASSERT_EQ(text, joined_text(reference));
      ASSERT_EQ(changed, words > 0);
      if (!changed) continue;
      const auto duration = static_cast<float>(at);
      updates.send(updates.update(text, segments, duration));
      const auto sent = shell.events(kTranscriptionUpdateEvent);
      ASSERT_FALSE(sent.empty());
      ASSERT_EQ(dump_json(sent.back().payload), dump_json(whole_update(reference, duration, c.options)))
          << "pass " << pass;
    }
  }
}

// The system audio's windows overlap by two seconds: a window replaces the segments that end
// after its start. Its changes still rebuild the whole channel.
TEST(LiveUpdates, TheSystemAudioWindowsChangesRebuildTheWholeChannel) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> offset(0.0, 12.0);
  std::uniform_int_distribution<int> count(0, 8);
  shell::HeadlessShell shell;
  const LiveUpdates::Options options{kRemoteTranscriptionUpdateEvent, std::nullopt, false};
  LiveUpdates updates(shell, options);
  std::string text;
  Transcript transcript;
  std::vector<service::AlignmentSegment> reference;
  for (int window = 0; window < 60; ++window) {
    const double start = window == 0 ? 0.0 : window * 10.0 - 2.0;
    std::vector<service::AlignmentSegment> added;
    for (int n = count(random); n > 0; --n) added.push_back(word(start + offset(random), "w" + std::to_string(window)));
    std::stable_sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.start_time < b.start_time; });
    auto expected = added;
    separate_chunk(joined_text(merge_aligned_segments(reference, {}, start)), expected);
    reference = merge_aligned_segments(reference, expected, start);

    updates.merge(text, transcript, std::move(added), start, "english");
    ASSERT_EQ(transcript.segments(), reference) << "window " << window;
    ASSERT_EQ(text, joined_text(reference));
    updates.send(updates.update(text, transcript.segments(), static_cast<float>(start)));
    const auto sent = shell.events(kRemoteTranscriptionUpdateEvent);
    ASSERT_EQ(dump_json(sent.back().payload),
              dump_json(whole_update(reference, static_cast<float>(start), options)))
        << "window " << window;
  }
}

}  // namespace
}  // namespace corvel::streaming
