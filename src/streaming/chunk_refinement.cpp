/*
 * Picks the segments that are not refined yet, has the language model correct their joined text in
 * a spawned task and appends the answer to the session's refined text. The start copies what the
 * task needs into RefineInputs, and the task returns to the session only to append. refined_until
 * says how far this has come and moves together with the text.
 */
#include "streaming/chunk_refinement.h"

#include <cmath>

#include "models/model_folders.h"
#include "runtime/task.h"
#include "service/llm_output.h"
#include "service/service_manager.h"
#include "streaming/streaming_events.h"
#include "streaming/text_joins.h"
#include "support/log.h"
#include "support/utf8.h"

namespace corvel::streaming {

namespace {

constexpr std::size_t kContextCharacters = 200;
constexpr std::size_t kQuotedCharacters = 30;

std::string context_tail(std::string_view context) {
  const std::size_t length = utf8::length(context);
  if (length <= kContextCharacters) return std::string(context);
  // The cut is counted in characters but made in bytes: with 250 characters, the byte size of the
  // first 50 is where the tail starts, so no multi-byte character is split.
  const std::size_t skipped = utf8::prefix(context, length - kContextCharacters).size();
  return std::string(context.substr(skipped));
}

// Text and mark change in one call, so the next start never takes segments whose text is already
// appended.
void append_piece(RefineInputs& in, const std::string& piece) {
  in.session.with([&](StreamingSession& s) {
    s.refined_text = join_refined(s.refined_text, piece);
    s.refined_until = in.chunk_end;
  });
}

// A missing setting counts as off.
bool hesitations_off(const RefineInputs& in) {
  return !in.remove_hesitations || !in.remove_hesitations->get();
}

}  // namespace

std::vector<service::AlignmentSegment> segments_to_refine(
    const std::vector<service::AlignmentSegment>& segments, double refined_until,
    double chunk_end) {
  std::vector<service::AlignmentSegment> taken;
  for (const auto& segment : segments) {
    // With refined_until 10 and chunk_end 20, a segment ending at 10 is left out and one ending at
    // 20 is taken.
    if (segment.end_time > refined_until && segment.end_time <= chunk_end) taken.push_back(segment);
  }
  return taken;
}

std::string refinement_request_text(std::string_view context, std::string_view target) {
  if (context.empty()) return std::string(target);
  return fmt::format("[context_before]{}[/context_before]\n[target]{}[/target]",
                     context_tail(context), target);
}

std::string join_refined(std::string_view refined, std::string_view piece) {
  return join_with_blank_if_needed(refined, piece);
}

void refine_chunk(RefineInputs in) {
  const std::string target = joined_text(in.segments);
  // refined_until stays, so these segments are offered again with the next chunk.
  if (utf8::trim(target).empty()) return;
  service::ProcessRequest request;
  request.text = refinement_request_text(in.context, target);
  request.mode = "refine";
  request.language = in.language;
  if (!hesitations_off(in)) request.directive = kHesitationDirective;
  const auto answer = in.service->process_streaming(request, [](const service::SummarizeEvent&) {});
  // A failed or blank answer is not retried: the raw text takes its place and the mark moves on,
  // so the refined text has no gap.
  if (!answer || utf8::trim(*answer).empty()) {
    log::warn(log::target::kStreaming,
              "[chunk_refine] Failed, using raw text for chunk up to {:.1f}s", in.chunk_end);
    append_piece(in, target);
    return;
  }
  const std::string cleaned = service::clean_llm_output(*answer);
  if (utf8::trim(cleaned).empty()) {
    append_piece(in, target);
    return;
  }
  log::info(log::target::kStreaming, "[chunk_refine] Refined up to {:.1f}s: '{}' → '{}'",
            in.chunk_end, utf8::prefix(target, kQuotedCharacters),
            utf8::prefix(cleaned, kQuotedCharacters));
  append_piece(in, cleaned);
}

void start_chunk_refinement(SessionRef& session,
                            const std::shared_ptr<service::ServiceManager>& service,
                            const SessionResources& resources, double chunk_end) {
  if (!models::find_downloaded_llm(resources.model_cache_dir)) return;
  session.with([&](StreamingSession& s) {
    // Skipping loses nothing: refined_until has not moved, so a later start also takes this
    // chunk's segments.
    if (s.refine_task.valid() && !s.refine_task.is_finished()) {
      log::debug(
          log::target::kStreaming,
          "[chunk_refine] Prior refine still running, skipping refine for chunk up to {:.1f}s",
          chunk_end);
      return;
    }
    auto segments = segments_to_refine(s.segments, s.refined_until, chunk_end);
    if (segments.empty()) return;
    RefineInputs inputs{session,     service, std::move(segments), s.refined_text,
                        s.config.language, resources.remove_hesitations, chunk_end};
    // The check for a running task and the storing of the new handle happen in the same session
    // call.
    s.refine_task = runtime::spawn(
        "chunk-refine", [inputs = std::move(inputs)](std::stop_token) mutable {
          refine_chunk(std::move(inputs));
        });
  });
}

}  // namespace corvel::streaming
