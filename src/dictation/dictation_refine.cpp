/*
 * Chooses the text a finished dictation ends with by having a local language model refine only
 * what is not refined yet. refine_text_if_available() checks that a model can answer, selects the
 * remaining segments with tail_segments(), and hands their joined text to refine_tail(). That
 * builds the request, waits in ask_model() and cleans the answer. A failure at any of these steps
 * falls back to text already at hand: the transcript, the earlier refined text or the raw tail.
 * Nothing is kept between calls, though a pooled task may outlive the call that began it.
 */
#include "dictation/dictation_refine.h"

#include "dictation/dictation_events.h"
#include "models/model_folders.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "service/llm_output.h"
#include "service/service_manager.h"
#include "shell/app_handle.h"
#include "streaming/chunk_refinement.h"
#include "streaming/text_joins.h"
#include "support/log.h"
#include "support/utf8.h"

namespace corvel::dictation {

namespace {

constexpr std::size_t kPreviewCharacters = 30;

// Text of nothing but whitespace counts as empty, so a model answer of blank lines is treated as
// no answer.
bool blank(const std::string& text) { return utf8::trim(text).empty(); }

std::string preview(const std::string& text) {
  return std::string(utf8::prefix(text, kPreviewCharacters));
}

// The model's final text, or none when the request failed or did not answer within the limit.
// The request runs on a task of its own, so a late answer only ends that task.
std::optional<std::string> ask_model(const RefineContext& context, service::ProcessRequest request) {
  auto [sender, receiver] = runtime::OneShot<Result<std::string>>::channel();
  // The task owns its request and a share of the service, and refers to nothing in this frame,
  // because the wait below may give up and return while the request still runs. Holding the sender
  // by shared_ptr keeps the closure copyable.
  runtime::spawn_pooled(
      "dictation_refine",
      [service = context.service, request = std::move(request),
       sender = std::make_shared<runtime::OneShot<Result<std::string>>::Sender>(std::move(sender))] {
        // Progress events are ignored; only the final result is passed on.
        sender->send(service->process_streaming(request, [](const service::SummarizeEvent&) {}));
      });
  auto answer = receiver.receive_for(context.limit);
  if (!answer) {
    log::warn(log::target::kLib, "[refine] No answer within {}s", context.limit.count() / 1000.0);
    return std::nullopt;
  }
  // There are two layers: the outer optional was empty on a timeout, while the inner Result holds
  // the error of a request that did answer.
  if (!*answer || blank(**answer)) return std::nullopt;
  return std::move(**answer);
}

std::string refine_tail(const RefineContext& context, const RefineRequest& request,
                        const std::string& tail) {
  service::ProcessRequest process;
  // The refined text goes along as context only. What this function returns replaces the tail
  // alone, and the caller does the joining.
  process.text = streaming::refinement_request_text(request.refined_text, tail);
  process.mode = "refine";
  process.language = request.language;
  if (request.remove_hesitations) process.directive = streaming::kHesitationDirective;
  const auto answer = ask_model(context, std::move(process));
  if (!answer) {
    log::warn(log::target::kLib, "[refine] Tail refine failed, using raw");
    return tail;
  }
  std::string cleaned = service::clean_llm_output(*answer);
  // Checked a second time because the cleanup can remove everything from an answer that was not
  // blank before.
  if (blank(cleaned)) {
    log::warn(log::target::kLib, "[refine] Tail returned empty after cleanup, using raw");
    return tail;
  }
  log::info(log::target::kLib, "[refine] Tail refined: '{}' → '{}'", preview(tail),
            preview(cleaned));
  return cleaned;
}

}  // namespace

std::vector<service::AlignmentSegment> tail_segments(
    const std::vector<service::AlignmentSegment>& segments, double refined_until) {
  if (refined_until <= 0) return segments;
  std::vector<service::AlignmentSegment> tail;
  for (const auto& segment : segments) {
    // Strictly later: with refined_until 5.0 and segments ending at 3.0, 5.0 and 7.5, only the
    // last is kept. A segment that begins before 5.0 and ends at 6.0 is kept whole.
    if (segment.end_time > refined_until) tail.push_back(segment);
  }
  return tail;
}

std::string refine_text_if_available(const RefineContext& context, const RefineRequest& request) {
  const std::string& transcript = request.transcript;
  if (blank(transcript)) return transcript;
  // From here to the service check, each early return gives the whole transcript, without the
  // parts refined during recording.
  if (!models::find_downloaded_llm(context.model_cache_dir)) return transcript;
  const auto status = context.service->get_status();
  // A running service whose model is not loaded is skipped too; no load is requested here, so the
  // user does not wait for one.
  if (!status.is_running || !status.model_loaded) {
    log::info(log::target::kLib, "Service not ready, skipping refine");
    return transcript;
  }
  const auto selected = tail_segments(request.segments, request.refined_until);
  // With no segments and no refined text either, the code goes on: the tail below is then blank
  // and the transcript is returned.
  if (selected.empty() && !request.refined_text.empty()) {
    log::info(log::target::kLib, "[refine] All segments pre-refined during streaming ({} chars)",
              request.refined_text.size());
    return request.refined_text;
  }
  context.app.emit(kStatusEvent,
                   to_json(DictationStatusEvent{true, std::nullopt, std::string("Refining...")}));
  std::string tail;
  for (const auto& segment : selected) tail += segment.text;
  // The remaining segments may hold only whitespace. The model is not asked then, and the refined
  // text, if there is any, is already complete.
  if (blank(tail)) return request.refined_text.empty() ? transcript : request.refined_text;
  log::info(log::target::kLib,
            "[refine] Refining tail: {} chars (pre-refined: {} chars up to {:.1f}s)", tail.size(),
            request.refined_text.size(), request.refined_until);
  const std::string refined_tail = refine_tail(context, request, tail);
  const std::string final_text =
      streaming::join_with_blank_if_needed(request.refined_text, refined_tail);
  // The tail figure is a difference, so it includes a blank added by the join: 100 refined, one
  // blank and 20 of tail are logged as 21.
  log::info(log::target::kLib, "[refine] Done: {} → {} chars (pre-refined: {}, tail: {})",
            transcript.size(), final_text.size(), request.refined_text.size(),
            final_text.size() - request.refined_text.size());
  return blank(final_text) ? transcript : final_text;
}

}  // namespace corvel::dictation
