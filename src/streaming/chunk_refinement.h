#pragma once
// Chunk refinement: each newly transcribed stretch of a microphone session is corrected by the
// local language model in the background, one request at a time, and appended to the session's
// refined text. The local loop starts it and never waits for it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/guarded.h"
#include "service/protocol_records.h"
#include "streaming/streaming_config.h"
#include "streaming/streaming_session.h"

namespace corvel::service {
class ServiceManager;
}

namespace corvel::streaming {

inline constexpr const char* kHesitationDirective =
    "Also remove single-syllable hesitation sounds (嗯, 啊, 呃, 哦, um, uh) that carry no meaning. "
    "Do NOT remove verbal habits or discourse markers like 然後, 就是, 那個, like, you know — those "
    "are intentional speech.";

// The segments a refinement takes: those ending after `refined_until` and at or before
// `chunk_end`, in order (a segment without a defined end is not taken).
std::vector<service::AlignmentSegment> segments_to_refine(
    const std::vector<service::AlignmentSegment>& segments, double refined_until,
    double chunk_end);

// The target alone for the first refinement; otherwise the last 200 characters of `context`
// and the target inside their markers.
std::string refinement_request_text(std::string_view context, std::string_view target);

// `refined` followed by `piece`, with a blank between them unless either side already has one
// or the join is between characters of scripts written without blanks (text_joins.h).
std::string join_refined(std::string_view refined, std::string_view piece);

struct RefineInputs {
  SessionRef session;
  std::shared_ptr<service::ServiceManager> service;
  std::vector<service::AlignmentSegment> segments;
  std::string context;   // the session's refined text when the refinement started
  std::string language;  // the session's language key, unchanged
  std::shared_ptr<runtime::Guarded<bool>> remove_hesitations;
  double chunk_end = 0;
};

// The body of the refinement task: one request, then the answer (or the raw text) appended.
void refine_chunk(RefineInputs inputs);

// The local loop's start of a refinement after it stored a chunk ending at `chunk_end`: only
// with a downloaded language model and no refinement still running, and only when segments are
// waiting. The task's handle goes into the session's refine_task.
void start_chunk_refinement(SessionRef& session,
                            const std::shared_ptr<service::ServiceManager>& service,
                            const SessionResources& resources, double chunk_end);

}  // namespace corvel::streaming
