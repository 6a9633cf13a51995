/*
 * Transcribes the end of a recording that the live passes did not reach and sends it to the app as
 * one event. The guarded entry lets one tail per key run at a time, then hands over to the inner
 * function, which cuts the audio, has it transcribed and aligned, converts the characters and
 * emits. A tail that is too short, cannot be cut or yields no text ends in the same event with
 * empty text and no segments, so the receiver still gets its answer.
 */
#include "streaming/recording_tail.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "models/model_folders.h"
#include "service/service_manager.h"
#include "shell/app_handle.h"
#include "streaming/loop_support.h"
#include "streaming/streaming_events.h"
#include "streaming/temp_recordings.h"
#include "streaming/wav_helpers.h"
#include "support/log.h"
#include "support/private_files.h"
#include "support/utf8.h"

namespace corvel::streaming {

namespace {

namespace fs = std::filesystem;

// Compared with the new audio alone, without the overlap.
constexpr float kMinTailSeconds = 1.0f;
constexpr float kOverlapSeconds = 2.0f;

Json segments_json(const std::vector<service::AlignmentSegment>& segments) {
  // Made an array explicitly, so that no segments are sent as [] and not as null.
  Json array = Json::array();
  for (const auto& segment : segments) array.push_back(to_json(to_transcription_segment(segment)));
  return array;
}

void emit_result(shell::AppHandle& app, const TailRequest& request, const std::string& text,
                 const std::vector<service::AlignmentSegment>& segments) {
  Json json = Json::object();
  json["recordId"] = request.record_id;
  json["tailText"] = text;
  json["tailSegments"] = segments_json(segments);
  // The text the request brought is passed back unchanged; the tail is not joined to it here.
  json["fullText"] = request.existing_text;
  json["status"] = "completed";
  json["speaker"] = request.speaker ? Json(*request.speaker) : Json(nullptr);
  app.emit(kTailCompleteEvent, json);
}

// The tail cut into our own temporary folder, from a recording the system wrote.
Result<fs::path> cut_tail(const support::HeldFolder& folder, const SessionResources& resources,
                          const TailRequest& request, float start) {
  // The requested path is resolved against these two folders, and an error ends the cut before any
  // audio is read.
  auto recording = resolve_file_inside(request.audio_path,
                                       {resources.temp_dir, resources.history_audio_dir});
  if (!recording) return std::move(recording).take_error();
  // Only the file name is taken over, so the tail of a recording in the history folder is still
  // written to the held folder.
  const fs::path tail = folder.reach(work_file(recording->filename(), "tail.wav").string());
  if (auto cut = extract_wav_segment(*recording, tail, start, std::nullopt); !cut) {
    // A cut that failed midway may have left a partial file.
    remove_work_file(tail);
    return std::move(cut).take_error();
  }
  return tail;
}

// The tail's text and segments; empty when nothing could be transcribed.
std::pair<std::string, std::vector<service::AlignmentSegment>> transcribe_tail(
    service::ServiceManager& service, const SessionResources& resources,
    const TailRequest& request, const fs::path& tail, float start) {
  service::TranscribeOptions options;
  // The language is passed on only when no downloaded model is found; the alignment below gets it
  // either way.
  if (!models::find_downloaded_llm(resources.model_cache_dir)) options.language = request.language;
  auto reply = service.transcribe(tail.string(), options);
  if (!reply) {
    log::warn(log::target::kLib, "[finalize_tail] Tail transcription failed: {}", reply.error());
    return {};
  }
  std::string text = utf8::trim(reply->text);
  if (text.empty()) {
    log::info(log::target::kLib, "[finalize_tail] Empty tail transcription");
    return {};
  }
  // Second zero of the tail file is `start` in the recording, so that is the offset. With `start`
  // at 56, a segment at 3.0 lands at 59.0; if alignment fails, one segment spans 56 to the total.
  auto segments = align_chunk(service, tail, text, request.language, start, request.total,
                              request.speaker, "[finalize_tail] Alignment failed: {}");
  return {std::move(text), std::move(segments)};
}

}  // namespace

std::string tail_key(const TailRequest& request) {
  // Two speakers of one record get different keys, so their tails can run side by side.
  return request.speaker ? request.record_id + ":" + *request.speaker : request.record_id;
}

// Steps back into audio already transcribed, but not before the beginning: 58 gives 56, 1.5 gives
// 0.
float tail_start(float transcribed) { return std::max(transcribed - kOverlapSeconds, 0.0f); }

Result<void> finalize_tail_guarded(shell::AppHandle& app, TailsInProgress& tails,
                                   service::ServiceManager& service,
                                   const SessionResources& resources, const TailRequest& request) {
  const std::string key = tail_key(request);
  // Test and insertion are one step under one lock; apart, two callers could both find the key
  // free. The lock ends with the condition and is not held during the transcription. A second
  // caller gets success but no event.
  if (!tails.lock()->insert(key).second) {
    log::warn(log::target::kLib, "[finalize_tail] Already processing tail for {}", key);
    return success();
  }
  // Released however the work ends, an exception included: a guard left behind would turn
  // every later tail of the channel away for the life of the process.
  struct Release {
    TailsInProgress& tails;
    // Refers to the local `key`, which is declared before the guard and therefore outlives it.
    const std::string& key;
    ~Release() { tails.lock()->erase(key); }
  } release{tails, key};
  finalize_recording_tail_inner(app, service, resources, request);
  return success();
}

void finalize_recording_tail_inner(shell::AppHandle& app, service::ServiceManager& service,
                                   const SessionResources& resources, const TailRequest& request) {
  // A recording of 65 seconds with 58 transcribed has 7 new ones, and 9 are cut. A negative
  // difference also counts as too short.
  const float tail_length = request.total - request.transcribed;
  if (tail_length < kMinTailSeconds) {
    log::info(log::target::kLib, "[finalize_tail] Tail too short ({:.1f}s), emitting empty",
              tail_length);
    return emit_result(app, request, "", {});
  }
  const float start = tail_start(request.transcribed);
  log::info(log::target::kLib,
            "[finalize_tail] Processing tail: {:.1f}s - {:.1f}s (with {:.1f}s overlap, {:.1f}s new "
            "audio) for record {}",
            start, request.total, kOverlapSeconds, tail_length, request.record_id);
  // Held until the tail is transcribed and gone: its path leads through the descriptor.
  auto folder = support::HeldFolder::open(resources.temp_dir);
  // A folder that cannot be opened takes the same error path as a failed cut.
  const auto tail = folder ? cut_tail(**folder, resources, request, start)
                           : Result<fs::path>(std::move(folder).take_error());
  if (!tail) {
    log::warn(log::target::kLib, "[finalize_tail] Failed to extract tail: {}", tail.error());
    return emit_result(app, request, "", {});
  }
  auto [text, segments] = transcribe_tail(service, resources, request, *tail, start);
  // Only now, since both the transcription and the alignment read the file; before the test for
  // empty text, so that way out leaves no file either.
  remove_work_file(*tail);
  if (text.empty()) return emit_result(app, request, "", {});
  convert_for_language(request.language, text, segments);
  log::info(log::target::kLib,
            "[finalize_tail] Done: {} char segments, tail_text={} chars for record {}",
            segments.size(), text.size(), request.record_id);
  emit_result(app, request, text, segments);
}

}  // namespace corvel::streaming
