/*
 * Paces the transcription passes and turns raw server replies into clean, timed text. The waits
 * poll: they read the session and the server's status anew each round, sleep briefly, and watch a
 * deadline fixed on entry as well as the stop token. A pass starts when wait_for_tick returns
 * Pass; its text then goes through the repetition filter, the alignment and the character
 * conversion. The session is read through `with`, whose result is empty once the recording is
 * gone, so each reader chooses what that means.
 */
#include "streaming/loop_support.h"

#include <algorithm>
#include <system_error>

#include "chinese/chinese.h"
#include "runtime/timer.h"
#include "service/service_manager.h"
#include "streaming/text_filters.h"
#include "support/log.h"
#include "support/utf8.h"

namespace corvel::streaming {

namespace {

constexpr std::size_t kRepeatPatternLength = 4;
constexpr std::size_t kRepeatCount = 8;
constexpr float kWordRepeatThreshold = 0.3f;
constexpr std::size_t kQuotedCharacters = 60;
// A notification wait cannot see the stop token, so it is taken in slices of this length.
constexpr std::chrono::milliseconds kWaitSlice{100};

// A session that is gone counts as not recording, which ends the wait at start.
bool recording(LoopContext& loop) {
  return loop.session.with([](StreamingSession& s) { return s.is_recording; }).value_or(false);
}

// The server cannot come for this recording any more: its start failed, or the recording is gone.
bool service_given_up(LoopContext& loop) {
  // The default is true here, so a vanished session ends the waits instead of holding them until
  // the deadline.
  return loop.session.with([](StreamingSession& s) { return !s.service_failure.empty(); })
      .value_or(true);
}

// True when woken before `limit`; false after it or when asked to stop.
bool wait_for_wake(runtime::Notify& wake, std::chrono::milliseconds limit, std::stop_token stop) {
  // Fixed once, so the slices add up to the limit: 250 ms is waited as 100, 100 and 50.
  const auto deadline = runtime::Clock::now() + limit;
  while (!stop.stop_requested()) {
    // The cast cuts off fractions, so less than one millisecond left counts as time over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - runtime::Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    if (wake.wait_for(std::min(left, kWaitSlice))) return true;
  }
  return false;
}

}  // namespace

// The line is kept as a bare pointer, so its text must outlive this object; a string literal does.
DoneOnExit::~DoneOnExit() {
  done_->notify_one();
  log::info(log::target::kStreaming, "{}", line_);
}

bool service_ready(service::ServiceManager& service) {
  const auto status = service.get_status();
  return status.is_running && status.model_loaded;
}

void wait_for_service_at_start(LoopContext& loop, const ServiceWaitLines& lines,
                               std::stop_token stop) {
  // Readiness is tested before the deadline, so a server that comes up during the last sleep still
  // counts. Nothing is returned: a caller that needs to know the outcome has to ask service_ready
  // again.
  const auto deadline = runtime::Clock::now() + loop.timing.service_ready_limit;
  while (true) {
    if (service_ready(*loop.service)) {
      log::info(log::target::kStreaming, "{}", lines.ready);
      return;
    }
    if (!recording(loop) || service_given_up(loop)) {
      log::info(log::target::kStreaming, "{}", lines.stopped);
      return;
    }
    if (runtime::Clock::now() >= deadline) {
      log::warn(log::target::kStreaming, "{}", lines.timed_out);
      return;
    }
    if (!runtime::sleep_for(stop, loop.timing.service_poll)) return;
  }
}

void wait_for_service_quietly(LoopContext& loop, std::stop_token stop) {
  const auto deadline = runtime::Clock::now() + loop.timing.service_ready_limit;
  // Whether the recording still runs is not asked here: in the final pass it has already stopped,
  // and that test would end the wait at once.
  while (!service_ready(*loop.service) && runtime::Clock::now() < deadline &&
         !service_given_up(loop)) {
    if (!runtime::sleep_for(stop, loop.timing.service_poll)) return;
  }
}

Tick wait_for_tick(LoopContext& loop, std::optional<float> StreamingSession::*final_length,
                   const char* woken_line, std::stop_token stop) {
  struct State {
    bool recording;
    bool stopped_with_length;
    float interval_secs;
  };
  // Copies what is needed out of the session, so the long wait below runs outside the callback.
  const auto state = loop.session.with([&](StreamingSession& s) {
    return State{s.is_recording, (s.*final_length).has_value(), s.config.interval_secs};
  });
  if (!state || stop.stop_requested()) return Tick::End;
  if (!state->recording) return state->stopped_with_length ? Tick::Pass : Tick::End;
  // A negative interval becomes zero; 1.5 seconds become 1500 ms.
  const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<float>(std::max(state->interval_secs, 0.0f)));
  if (wait_for_wake(*loop.signals.wake, interval, stop))
    log::info(log::target::kStreaming, "{}", woken_line);
  // The wait gives false both for a passed interval and for a stop request, so the token is asked
  // again. A wake and a passed interval both lead to a pass.
  return stop.stop_requested() ? Tick::End : Tick::Pass;
}

std::string filter_repetitions(std::string text, const FilterLines& lines) {
  // Tested first because a hit discards the whole text; the word test below only shortens it. The
  // format line here gets one argument, the one below two.
  if (detect_text_repetition(text, kRepeatPatternLength, kRepeatCount)) {
    log::warn(log::target::kStreaming, fmt::runtime(lines.hallucination),
              utf8::prefix(text, kQuotedCharacters));
    return {};
  }
  if (detect_word_repetition(text, kWordRepeatThreshold)) {
    std::string cleaned = cleanup_word_repetition(text);
    log::warn(log::target::kStreaming, fmt::runtime(lines.word_repeat),
              utf8::prefix(text, kQuotedCharacters), utf8::prefix(cleaned, kQuotedCharacters));
    return cleaned;
  }
  return text;
}

std::vector<service::AlignmentSegment> align_chunk(service::ServiceManager& service,
                                                   const std::filesystem::path& chunk,
                                                   const std::string& text,
                                                   const std::optional<std::string>& language,
                                                   double offset, double fallback_end,
                                                   const std::optional<std::string>& speaker,
                                                   const char* failure_line) {
  auto aligned = service.align(chunk.string(), text, language);
  if (!aligned) {
    log::warn(log::target::kStreaming, fmt::runtime(failure_line), aligned.error());
    // Both times are already on the recording's timeline, so `offset` is not added to
    // `fallback_end`: 30 and 42 give one segment from 30 to 42.
    return {service::AlignmentSegment{text, offset, fallback_end, std::nullopt, speaker}};
  }
  std::vector<service::AlignmentSegment> segments = std::move(aligned->segments);
  redistribute_text_to_segments(text, segments);
  for (auto& segment : segments) {
    // The aligner counts from the start of the chunk. With an offset of 30, a segment from 1.5 to
    // 3.0 becomes 31.5 to 33.0.
    segment.start_time += offset;
    segment.end_time += offset;
    segment.speaker = speaker;
  }
  return segments;
}

void convert_for_language(std::string_view language, std::string& text,
                          std::vector<service::AlignmentSegment>& segments) {
  if (!chinese::needs_traditional_conversion(language)) return;
  // Text and segments are converted together, else the transcript and its timed parts would show
  // different characters.
  text = chinese::to_traditional(text);
  convert_segments_for_language(language, segments);
}

void convert_segments_for_language(std::string_view language,
                                   std::vector<service::AlignmentSegment>& segments) {
  if (!chinese::needs_traditional_conversion(language)) return;
  for (auto& segment : segments) segment.text = chinese::to_traditional(segment.text);
}

std::filesystem::path work_file(const std::filesystem::path& recording,
                                std::string_view extension) {
  std::filesystem::path path = recording;
  // Only the last extension goes, and the dot is added if missing: "a.wav" with "tail.wav" gives
  // "a.tail.wav".
  path.replace_extension(std::string(extension));
  return path;
}

void remove_work_file(const std::filesystem::path& path) {
  // With an error code the call does not throw on a file system error; other failures than a
  // missing file are dropped too.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace corvel::streaming
