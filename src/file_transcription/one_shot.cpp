/*
 * Transcribes a file in a single request and returns the result as JSON, with no windows and no
 * updates on the way. transcribe_file() needs the transcription to succeed, while alignment and
 * speaker labels are extras whose failure leaves null in their fields. align_audio() only times a
 * given text and relies on a server that is already running.
 */
#include "file_transcription/one_shot.h"

#include <fmt/format.h>

#include "models/model_folders.h"
#include "service/service_manager.h"
#include "streaming/streaming_events.h"
#include "support/log.h"

namespace corvel::file_transcription {

Result<Json> transcribe_file(const JobContext& context, const std::string& file_path,
                             const TranscriptionOptions& options) {
  if (!options.model_id) return fail("No model specified");
  // Always through the start, which keeps a server of this model and replaces any other (a
  // chat-only one, or one of another model that would transcribe the file with the wrong model).
  if (auto started = context.start_service(*options.model_id, options.language); !started) {
    return std::move(started).take_error();
  }
  service::TranscribeOptions request;
  // With a language model downloaded the language stays unset, for this request and for the
  // alignment below, which reuses the field; the start above still received the chosen one.
  if (!models::find_downloaded_llm(context.model_cache_dir)) request.language = options.language;
  auto reply = context.service.transcribe(file_path, request);
  if (!reply) return std::move(reply).take_error();

  std::optional<std::vector<TranscriptionSegment>> segments;
  if (options.enable_aligner && models::get_aligner_model_path(context.model_cache_dir)) {
    auto aligned = context.service.align(file_path, reply->text, request.language);
    if (aligned) {
      // Created before the loop, so an alignment that succeeds with no segments gives an empty
      // array, not null.
      segments.emplace();
      for (const auto& segment : aligned->segments) {
        auto converted = streaming::to_transcription_segment(segment);
        // Speakers are to come only from label_speakers() below, so without diarization the field
        // stays empty.
        converted.speaker.reset();
        segments->push_back(std::move(converted));
      }
    } else {
      log::warn(log::target::kLib,
                "Alignment failed: {}, returning transcription without timestamps",
                aligned.error());
    }
  }
  std::optional<std::uint32_t> speakers;
  if (options.enable_diarization) {
    // Runs on the chosen file itself. Without aligned segments there is nothing to label, but the
    // number of speakers is still found.
    speakers =
        label_speakers(context.speaker_models_dir, file_path, segments ? &*segments : nullptr);
  }
  Json json = Json::object();
  json["text"] = reply->text;
  if (segments) {
    json["segments"] = Json::array();
    for (const auto& segment : *segments) json["segments"].push_back(to_json(segment));
  } else {
    json["segments"] = nullptr;
  }
  if (speakers) {
    json["speakers"] = Json::array();
    // Names count from zero: 2 speakers give "Speaker 0" and "Speaker 1". A count of 0 gives an
    // empty array, which differs from the null of no result.
    for (std::uint32_t i = 0; i < *speakers; ++i) {
      json["speakers"].push_back(fmt::format("Speaker {}", i));
    }
  } else {
    json["speakers"] = nullptr;
  }
  return json;
}

Result<Json> align_audio(service::ServiceManager& service, const std::string& file_path,
                         const std::string& text, const std::optional<std::string>& language) {
  const auto status = service.get_status();
  // Both are required, as a server can be running without its model loaded; this function does not
  // start one itself.
  if (!(status.is_running && status.model_loaded)) {
    return fail("Service not running. Please transcribe a file first to start the service.");
  }
  auto aligned = service.align(file_path, text, language);
  if (!aligned) return std::move(aligned).take_error();
  return service::to_json(*aligned);
}

}  // namespace corvel::file_transcription
