/*
 * Goes over the segments of one finished window and replaces their texts in place, from front to
 * back. With a language model each segment becomes one request carrying its neighbours' texts, and
 * the call waits for that reply before the next segment starts. A failed or empty reply falls back
 * to the raw text. Conversion to Traditional characters comes last on each of these paths, so the
 * flag holds whether or not refinement worked.
 */
#include "file_transcription/window_refinement.h"

#include <fmt/format.h>

#include <algorithm>

#include "chinese/chinese.h"
#include "service/llm_output.h"
#include "service/service_manager.h"
#include "support/log.h"
#include "support/utf8.h"

namespace corvel::file_transcription {

namespace {

constexpr double kEdgeSlack = 0.1;

std::string neighbour(std::string_view text) {
  return std::string(utf8::prefix(text, kNeighbourContextChars));
}

// Both ends must lie inside the widened window. For a window from 10 to 20, a segment from 9.95 to
// 12 is taken, while one from 19 to 20.5 is left alone.
bool in_window(const service::AlignmentSegment& segment, float start, float end) {
  return segment.start_time >= static_cast<double>(start) - kEdgeSlack &&
         segment.end_time <= static_cast<double>(end) + kEdgeSlack;
}

std::string refined_or_raw(const service::AlignmentSegment& segment, std::size_t index,
                           const std::vector<service::AlignmentSegment>& segments,
                           const WindowFlags& flags, const std::string& language,
                           service::ServiceManager& service) {
  // Because the loop runs forward and writes in place, a previous segment of the same window is
  // already refined here, while the next one still has its raw text. The views point into
  // `segments`, which must not change until the directive is built.
  std::optional<std::string_view> previous;
  std::optional<std::string_view> next;
  if (index > 0) previous = segments[index - 1].text;
  if (index + 1 < segments.size()) next = segments[index + 1].text;
  const auto request = refinement_request(segment.text, language, context_directive(previous, next));
  std::optional<std::string> kept_full_text;
  // The final event's full text is kept aside, as the call may succeed with an empty reply; it is
  // used only then.
  auto reply = service.process_streaming(request, [&](const service::SummarizeEvent& event) {
    if (event.done && event.full_text) kept_full_text = *event.full_text;
  });
  std::string raw = segment.text;
  if (!reply) {
    log::warn(log::target::kLib, "[file_transcribe] Segment {} refine failed: {}", index,
              reply.error());
    return flags.needs_traditional ? chinese::to_traditional(raw) : raw;
  }
  std::string result = reply->empty() ? kept_full_text.value_or("") : *reply;
  // Stripping comes before the empty check, so an answer made up only of model tokens also falls
  // back to the raw text.
  result = service::strip_llm_tokens(result);
  if (result.empty()) {
    // An empty answer is no refinement: the transcript keeps what was said.
    log::warn(log::target::kLib, "[file_transcribe] Segment {} refine failed: {}", index,
              "empty refinement");
    return flags.needs_traditional ? chinese::to_traditional(raw) : raw;
  }
  if (flags.needs_traditional) result = chinese::to_traditional(result);
  log::info(log::target::kLib, "[file_transcribe] Segment {} refined: '{}'", index,
            utf8::prefix(result, 50));
  return result;
}

}  // namespace

// A neighbour that exists but has an empty text still counts as present and is quoted as empty.
std::optional<std::string> context_directive(const std::optional<std::string_view>& previous,
                                             const std::optional<std::string_view>& next) {
  if (previous && next) {
    return fmt::format("Context — previous: 「{}」 next: 「{}」", neighbour(*previous),
                       neighbour(*next));
  }
  if (previous) return fmt::format("Context — previous: 「{}」", neighbour(*previous));
  if (next) return fmt::format("Context — next: 「{}」", neighbour(*next));
  return std::nullopt;
}

service::ProcessRequest refinement_request(const std::string& text, const std::string& language,
                                           std::optional<std::string> directive) {
  service::ProcessRequest request;
  request.text = text;
  request.mode = "refine";
  request.language = language;
  request.directive = std::move(directive);
  return request;
}

std::size_t post_process_window(std::vector<service::AlignmentSegment>& segments,
                                float window_start, float window_end, const WindowFlags& flags,
                                const std::string& language, service::ServiceManager& service) {
  // Sorted by start: the segments before the window are passed over in one search.
  const double from = static_cast<double>(window_start) - kEdgeSlack;
  // The binary search needs the segments sorted by start. With a window starting at 10, those that
  // start before about 9.9 are skipped, even if they reach into the window.
  const auto first = std::partition_point(segments.begin(), segments.end(),
                                          [from](const auto& s) { return s.start_time < from; });
  const auto passed_over = static_cast<std::size_t>(first - segments.begin());
  for (std::size_t i = passed_over; i < segments.size(); ++i) {
    auto& segment = segments[i];
    // Passes on to the next segment instead of stopping, since a later segment may still end
    // inside the window. Blank texts are not worth a request.
    if (!in_window(segment, window_start, window_end) || utf8::trim(segment.text).empty()) continue;
    if (!flags.has_language_model) {
      if (flags.needs_traditional) segment.text = chinese::to_traditional(segment.text);
      continue;
    }
    // The text is assigned only after the call returns, so the request and the fallback both see
    // the raw words.
    segment.text = refined_or_raw(segment, i, segments, flags, language, service);
  }
  return passed_over;
}

}  // namespace corvel::file_transcription
