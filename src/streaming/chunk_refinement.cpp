#include "streaming/chunk_refinement.h"

#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <cmath>

#include "models/model_folders.h"
#include "runtime/task.h"
#include "service/llm_output.h"
#include "service/service_manager.h"
#include "streaming/streaming_events.h"
#include "support/log.h"
#include "support/utf8.h"

namespace corvel::streaming {

namespace {

constexpr const char* kLogTarget = "corvel_voice_lib::streaming";
constexpr std::size_t kContextCharacters = 200;
constexpr std::size_t kQuotedCharacters = 30;

UChar32 first_code_point(std::string_view text) {
  UChar32 c = U_SENTINEL;
  int32_t at = 0;
  U8_NEXT(text.data(), at, static_cast<int32_t>(text.size()), c);
  return c;
}

UChar32 last_code_point(std::string_view text) {
  UChar32 c = U_SENTINEL;
  auto at = static_cast<int32_t>(text.size());
  U8_PREV(text.data(), 0, at, c);
  return c;
}

// Characters of scripts (and their punctuation) that are written without blanks between words.
bool written_without_blanks(UChar32 c) {
  if (c < 0) return false;
  if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF)) return true;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  return U_SUCCESS(status) &&
         (script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA);
}

bool is_blank(UChar32 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string context_tail(std::string_view context) {
  const std::size_t length = utf8::length(context);
  if (length <= kContextCharacters) return std::string(context);
  const std::size_t skipped = utf8::prefix(context, length - kContextCharacters).size();
  return std::string(context.substr(skipped));
}

void append_piece(RefineInputs& in, const std::string& piece) {
  in.session.with([&](StreamingSession& s) {
    s.refined_text = join_refined(s.refined_text, piece);
    s.refined_until = in.chunk_end;
  });
}

bool hesitations_off(const RefineInputs& in) {
  return !in.remove_hesitations || !in.remove_hesitations->get();
}

}  // namespace

std::vector<service::AlignmentSegment> segments_to_refine(
    const std::vector<service::AlignmentSegment>& segments, double refined_until,
    double chunk_end) {
  std::vector<service::AlignmentSegment> taken;
  for (const auto& segment : segments) {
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
  std::string joined(refined);
  if (!refined.empty() && !piece.empty()) {
    const UChar32 before = last_code_point(refined);
    const UChar32 after = first_code_point(piece);
    const bool glued = is_blank(before) || is_blank(after) || written_without_blanks(before) ||
                       written_without_blanks(after);
    if (!glued) joined += ' ';
  }
  joined += piece;
  return joined;
}

void refine_chunk(RefineInputs in) {
  const std::string target = joined_text(in.segments);
  if (utf8::trim(target).empty()) return;
  service::ProcessRequest request;
  request.text = refinement_request_text(in.context, target);
  request.mode = "refine";
  request.language = in.language;
  if (!hesitations_off(in)) request.directive = kHesitationDirective;
  const auto answer = in.service->process_streaming(request, [](const service::SummarizeEvent&) {});
  if (!answer || utf8::trim(*answer).empty()) {
    log::warn(kLogTarget, "[chunk_refine] Failed, using raw text for chunk up to {:.1f}s", in.chunk_end);
    append_piece(in, target);
    return;
  }
  const std::string cleaned = service::clean_llm_output(*answer);
  if (utf8::trim(cleaned).empty()) {
    append_piece(in, target);
    return;
  }
  log::info(kLogTarget, "[chunk_refine] Refined up to {:.1f}s: '{}' → '{}'", in.chunk_end,
            utf8::prefix(target, kQuotedCharacters), utf8::prefix(cleaned, kQuotedCharacters));
  append_piece(in, cleaned);
}

void start_chunk_refinement(SessionRef& session,
                            const std::shared_ptr<service::ServiceManager>& service,
                            const SessionResources& resources, double chunk_end) {
  if (!models::find_downloaded_llm(resources.model_cache_dir)) return;
  session.with([&](StreamingSession& s) {
    if (s.refine_task.valid() && !s.refine_task.is_finished()) {
      log::debug(kLogTarget,
                 "[chunk_refine] Prior refine still running, skipping refine for chunk up to {:.1f}s",
                 chunk_end);
      return;
    }
    auto segments = segments_to_refine(s.segments, s.refined_until, chunk_end);
    if (segments.empty()) return;
    RefineInputs inputs{session,     service, std::move(segments), s.refined_text,
                        s.config.language, resources.remove_hesitations, chunk_end};
    s.refine_task = runtime::spawn(
        "chunk-refine", [inputs = std::move(inputs)](std::stop_token) mutable {
          refine_chunk(std::move(inputs));
        });
  });
}

}  // namespace corvel::streaming
