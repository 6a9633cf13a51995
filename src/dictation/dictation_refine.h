#pragma once
// The text a finished dictation pastes: the part of the transcript the real-time session has
// not refined yet goes to the local language model with the end of the refined text as context,
// and the answer is joined to the refined text. Never fails: whenever refinement is not
// possible or takes too long, unrefined text comes back.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "service/protocol_records.h"

namespace corvel::service {
class ServiceManager;
}
namespace corvel::shell {
class AppHandle;
}

namespace corvel::dictation {

struct RefineRequest {
  std::string transcript;
  std::vector<service::AlignmentSegment> segments;  // text and end_time are read
  std::string language;                             // language key, sent unchanged
  std::string refined_text;                         // refined during the recording
  double refined_until = 0;                         // seconds the refined text reaches
  bool remove_hesitations = false;
};

struct RefineContext {
  shell::AppHandle& app;
  std::shared_ptr<service::ServiceManager> service;
  std::filesystem::path model_cache_dir;  // is a language model downloaded?
  // The user waits for the answer between the end of the recording and the countdown; after
  // this long the raw tail is used and a late answer is dropped.
  std::chrono::milliseconds limit{30000};
};

// Segments whose end lies after `refined_until`; all of them when it is 0 or less.
std::vector<service::AlignmentSegment> tail_segments(
    const std::vector<service::AlignmentSegment>& segments, double refined_until);

std::string refine_text_if_available(const RefineContext& context, const RefineRequest& request);

}  // namespace corvel::dictation
