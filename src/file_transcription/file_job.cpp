/*
 * Runs a file through the speech server window by window and broadcasts the growing transcript.
 * transcribe_file_streaming() starts the server, has a WAV prepared and claims a scratch file,
 * which run_windows() refills for each window that next_window() yields. Recognised text becomes
 * timed segments, which WindowedTranscript merges, refines and emits. Speaker labels and the
 * waveform are then read from the prepared WAV, so it is deleted only after both, and the final
 * update closes the job, carrying any error that stopped the loop.
 */
#include "file_transcription/file_job.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "chinese/chinese.h"
#include "diarization/offline_diarization.h"
#include "history/waveform.h"
#include "models/model_folders.h"
#include "models/model_info.h"
#include "service/service_manager.h"
#include "shell/app_handle.h"
#include "streaming/streaming_events.h"
#include "streaming/text_filters.h"
#include "streaming/wav_helpers.h"
#include "support/log.h"
#include "support/private_files.h"
#include "support/utf8.h"

namespace corvel::file_transcription {

namespace {

namespace fs = std::filesystem;

// The new audio a window adds. One that reaches back over the overlap is 12 s long: 2 s heard
// before and 10 s new.
constexpr float kWindowSeconds = 10.0f;
constexpr float kOverlapSeconds = 2.0f;
constexpr float kMinWindowSeconds = 0.5f;
constexpr float kFirstWindowLimit = 0.1f;

// Follows links and removes ".." for as much of the path as exists, so a path whose last part is
// missing still resolves; nullopt on a file system error.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

bool lies_inside(const fs::path& file, const fs::path& folder) {
  auto resolved_folder = resolved(folder);
  if (!resolved_folder || resolved_folder->empty()) return false;
  auto relative = file.lexically_relative(*resolved_folder);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// equivalent() compares the files themselves and so also recognises hard links, which have
// different paths. When it cannot confirm a match, for example because a file is missing, the
// resolved paths decide.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  auto ra = resolved(a);
  auto rb = resolved(b);
  return ra && rb && *ra == *rb;
}

// The error_code overload does not throw, and the result is ignored: a file that is already gone
// or cannot be removed must not fail the job.
void remove_quietly(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
}

// The job's window file: a new name in our private temporary folder, claimed with O_EXCL, so no
// one else can have made it first or read what is written to it.
Result<fs::path> claim_window_file(const fs::path& own_temp_dir) {
  if (auto folder = support::ensure_private_folder(own_temp_dir); !folder) {
    return std::move(folder).take_error();
  }
  // mkstemps() replaces the six X's in place, hence the mutable string, and must be told the
  // length of the suffix that follows them.
  std::string name = (own_temp_dir / "file-XXXXXX.segment.wav").string();
  const int descriptor = ::mkstemps(name.data(), static_cast<int>(std::strlen(".segment.wav")));
  if (descriptor < 0) {
    return fail(fmt::format("Failed to create a window file in {}: {}", own_temp_dir.string(),
                            std::strerror(errno)));
  }
  ::close(descriptor);
  // The empty file stays on disk after its descriptor is closed, which keeps the name taken; from
  // here on the caller has to remove it.
  return fs::path(name);
}

std::vector<TranscriptionSegment> as_transcription_segments(
    const std::vector<service::AlignmentSegment>& segments) {
  std::vector<TranscriptionSegment> out;
  out.reserve(segments.size());
  for (const auto& segment : segments) out.push_back(streaming::to_transcription_segment(segment));
  return out;
}

bool aligner_downloaded(const fs::path& cache_dir) {
  return models::get_model_path(cache_dir, models::get_aligner_model().id).has_value();
}

// The window's timed segments, and whether they are aligned.
std::pair<std::vector<service::AlignmentSegment>, bool> window_segments(
    service::ServiceManager& service, const fs::path& window_file, const std::string& text,
    const std::string& language_key, const Window& window, bool use_aligner) {
  // The fallback for each case without alignment: one segment with all the text, spanning the
  // window. Its times are already positions in the whole file, unlike those the aligner returns.
  const service::AlignmentSegment whole{text, window.start, window.end, std::nullopt,
                                        std::nullopt};
  if (!use_aligner) return {{whole}, false};
  auto aligned = service.align(window_file.string(), text, chinese::model_language(language_key));
  if (!aligned) {
    log::warn(log::target::kLib, "[file_transcribe] Alignment failed: {}", aligned.error());
    return {{whole}, false};
  }
  auto segments = std::move(aligned->segments);
  if (segments.empty()) return {{whole}, false};
  streaming::redistribute_text_to_segments(text, segments);
  for (auto& segment : segments) {
    // The aligner hears only the cut window, so its times count from the window's start: a segment
    // at 1.5 s in the window that begins at 8 s belongs at 9.5 s.
    segment.start_time += window.start;
    segment.end_time += window.start;
  }
  return {std::move(segments), true};
}

// Filled in through a reference while the loop runs, so the windows finished before a failure
// still reach the final update along with the error.
struct Gathered {
  WindowedTranscript transcript;
  int windows = 0;
  std::optional<std::string> error;  // what ended the loop early
};

// The window loop over the prepared WAV.
void run_windows(const JobContext& context, const TranscriptionOptions& options,
                 const fs::path& prepared, const fs::path& window_file, float duration,
                 const std::optional<std::string>& server_language, Gathered& gathered) {
  const std::string language_key = options.language.value_or("");
  const WindowFlags flags{models::find_downloaded_llm(context.model_cache_dir).has_value(),
                          chinese::needs_traditional_conversion(language_key)};
  const bool use_aligner = options.enable_aligner && aligner_downloaded(context.model_cache_dir);
  float previous_end = 0;
  bool previous_unaligned = false;
  while (auto window = next_window(previous_end, duration, previous_unaligned, !use_aligner)) {
    ++gathered.windows;
    log::info(log::target::kLib, "[file_transcribe] Window {}: {:.1f}s - {:.1f}s", gathered.windows,
              window->start, window->end);
    if (auto cut = streaming::extract_wav_segment(prepared, window_file, window->start, window->end);
        !cut) {
      log::warn(log::target::kLib, "[file_transcribe] Failed to extract segment: {}", cut.error());
      gathered.error = "Failed to read the prepared audio: " + cut.error();
      return;
    }
    // Set before the window is examined, so that a silent one, or one without text, moves the loop
    // forward too. Clearing the flag lets the window after such a one reach back over the overlap.
    previous_end = window->end;
    previous_unaligned = false;
    if (!streaming::wav_has_audio(window_file)) {
      log::info(log::target::kLib, "[file_transcribe] Window {} is silent, skipping",
                gathered.windows);
    } else {
      service::TranscribeOptions request;
      request.language = server_language;
      auto reply = context.service.transcribe(window_file.string(), request);
      if (!reply) {
        log::warn(log::target::kLib, "[file_transcribe] Transcription failed: {}", reply.error());
        gathered.error = reply.error();
        return;
      }
      const std::string text = utf8::trim(reply->text);
      // Blank text adds no segments and sends no update.
      if (!text.empty()) {
        log::info(log::target::kLib, "[file_transcribe] Window {} ASR: '{}'", gathered.windows,
                  utf8::prefix(text, 80));
        auto [added, aligned] = window_segments(context.service, window_file, text, language_key,
                                                *window, use_aligner);
        // Tells next_window() to start exactly at this window's end, without overlap.
        previous_unaligned = !aligned;
        gathered.transcript.add(std::move(added), *window, flags, language_key, context.service);
      }
    }
    // Needed to end the loop: after an aligned window ending at 30 s of a 30 s file, next_window()
    // would go back 2 s and yield 28 to 30 again and again.
    if (previous_end >= duration) return;
  }
}

}  // namespace

// For a 25 s file with every window aligned this gives 0-10, 8-20 and 18-25; with none aligned it
// gives 0-10, 10-20 and 20-25.
std::optional<Window> next_window(float previous_end, float duration, bool previous_unaligned,
                                  bool take_short_tail) {
  Window window;
  // Stands for "no window yet": a window returned from here is at least 0.5 s long, so a real end
  // cannot fall below this limit.
  if (previous_end < kFirstWindowLimit) {
    window = {0.0f, kWindowSeconds};
  } else if (previous_unaligned) {
    window = {previous_end, previous_end + kWindowSeconds};
  } else {
    window = {previous_end - kOverlapSeconds, previous_end + kWindowSeconds};
  }
  window.end = std::min(window.end, duration);
  // For 20.3 s of audio, the unaligned window 10-20 would leave 0.3 s, too short to be returned on
  // its own, so it is stretched to 10-20.3.
  if (take_short_tail && duration - window.end < kMinWindowSeconds) window.end = duration;
  // A whole file shorter than 0.5 s gets no window at all, so its job ends with empty text and
  // null segments.
  if (window.start >= duration || window.end - window.start < kMinWindowSeconds) {
    return std::nullopt;
  }
  return window;
}

// Any doubt means no: a path that cannot be resolved is kept, and so is everything when there are
// no work folders. Resolving first stops a link or ".." from making an outside file look as if it
// were inside.
bool may_delete_work_file(const fs::path& prepared, const fs::path& chosen,
                          const std::vector<fs::path>& work_dirs) {
  auto file = resolved(prepared);
  if (!file || same_file(prepared, chosen)) return false;
  return std::any_of(work_dirs.begin(), work_dirs.end(),
                     [&](const fs::path& folder) { return lies_inside(*file, folder); });
}

WindowedTranscript::WindowedTranscript(shell::AppHandle& app, const std::string& file_path)
    : updates_(app, kFileTranscriptionUpdateEvent), payload_(file_path) {}

void WindowedTranscript::add(std::vector<service::AlignmentSegment> window_segments,
                             const Window& window, const WindowFlags& flags,
                             const std::string& language_key, service::ServiceManager& service) {
  const std::size_t merged_after = transcript_.merge(std::move(window_segments), window.start);
  // Has to follow the merge, as it works on the joined list in which the new segments already have
  // their place.
  const std::size_t processed_after = post_process_window(transcript_.segments(), window.start,
                                                          window.end, flags, language_key, service);
  // The lower of the two positions is passed on, so the refresh covers what either step touched:
  // 12 from the merge and 9 from the post-processing refresh from 9.
  updates_.emit(payload_.refresh(transcript_.segments(), std::min(merged_after, processed_after)));
}

// "segments" and "waveform" are present even without a value, as null, while "error" is left out
// altogether when there is none.
Json final_update_json(const std::string& text, const std::string& file_path,
                       const std::optional<std::vector<TranscriptionSegment>>& segments,
                       float duration, const std::optional<std::vector<float>>& waveform,
                       const std::optional<std::string>& error) {
  Json json = Json::object();
  json["text"] = text;
  json["isDone"] = true;
  json["filePath"] = file_path;
  if (segments) {
    json["segments"] = Json::array();
    for (const auto& segment : *segments) json["segments"].push_back(to_json(segment));
  } else {
    json["segments"] = nullptr;
  }
  json["duration"] = json_f32(duration);
  json["waveform"] = nullptr;
  if (waveform) {
    json["waveform"] = Json::array();
    for (float point : *waveform) json["waveform"].push_back(json_f32(point));
  }
  if (error) json["error"] = *error;
  return json;
}

// Two layers can fail, the task and the diarization it ran, and each is logged separately.
// `segments` may be null: the diarization still runs and the speaker count is returned, but
// nothing is labelled.
std::optional<std::uint32_t> label_speakers(const fs::path& speaker_models_dir,
                                            const fs::path& audio,
                                            std::vector<TranscriptionSegment>* segments) {
  auto task = diarization::run_diarization_task(speaker_models_dir, audio, std::nullopt);
  if (!task) {
    log::warn(log::target::kLib, "Diarization task failed: {}", task.error());
    return std::nullopt;
  }
  auto& result = *task;
  if (!result) {
    log::warn(log::target::kLib, "Diarization failed: {}", result.error());
    return std::nullopt;
  }
  if (segments != nullptr) diarization::assign_speakers_to_segments(*segments, result->segments);
  return result->num_speakers;
}

Result<void> transcribe_file_streaming(const JobContext& context, const std::string& file_path,
                                       const TranscriptionOptions& options) {
  const std::string language_key = options.language.value_or("");
  // Left unset when a language model is downloaded. The same value goes to the server's start and
  // to each window's request, so the two agree.
  const std::optional<std::string> server_language =
      models::find_downloaded_llm(context.model_cache_dir) ? std::nullopt
                                                           : chinese::model_language(language_key);
  if (!options.model_id) return fail("No model specified");
  // Through the file run's start, which uses a running speech server and replaces a chat-only
  // one only while nothing uses it.
  if (auto started = context.start_service(*options.model_id, server_language); !started) {
    return started;
  }
  log::info(log::target::kLib, "[file_transcribe] Preparing audio: {}", file_path);
  auto prepared_reply = context.service.prepare_wav(file_path);
  if (!prepared_reply) return std::move(prepared_reply).take_error();
  const fs::path prepared = prepared_reply->wav_path;
  const auto duration = static_cast<float>(prepared_reply->duration);
  log::info(log::target::kLib, "[file_transcribe] Prepared WAV: {} ({:.1f}s)", prepared.string(),
            duration);
  // Settled once, before any later exit, because both the early return below and the normal end
  // need the answer.
  const bool delete_prepared = may_delete_work_file(prepared, file_path, context.work_dirs);
  if (!delete_prepared) {
    log::warn(log::target::kLib, "[file_transcribe] Keeping {}: not a work file of ours",
              prepared.string());
  }
  auto window_file = claim_window_file(context.own_temp_dir);
  // The run stops here with the prepared WAV already on disk, so this path has to clean it up
  // itself.
  if (!window_file) {
    if (delete_prepared) remove_quietly(prepared);
    return std::move(window_file).take_error();
  }

  Gathered gathered{WindowedTranscript(context.app, file_path), 0, std::nullopt};
  run_windows(context, options, prepared, *window_file, duration, server_language, gathered);
  // Reached however the loop ended, since run_windows() reports failure through `gathered` and not
  // by returning it.
  remove_quietly(*window_file);
  const std::string& full_text = gathered.transcript.text();
  log::info(log::target::kLib, "[file_transcribe] Complete: {} windows, {} chars", gathered.windows,
            full_text.size());

  std::optional<std::vector<TranscriptionSegment>> final_segments;
  const auto& segments = gathered.transcript.segments();
  // An empty list stays nullopt, which gives null in the final update and a null pointer for the
  // speaker labels.
  if (!segments.empty()) final_segments = as_transcription_segments(segments);
  // The prepared WAV is 16 kHz mono: what the diarizer wants, whatever the chosen file is.
  if (options.enable_diarization) {
    // The labels are written into final_segments through the pointer, so this must come before the
    // final update is built. The returned count is not used here.
    label_speakers(context.speaker_models_dir, prepared,
                   final_segments ? &*final_segments : nullptr);
  }
  // The history computes waveforms from WAV files only: the record of an MP3 or any other
  // format gets its points from the prepared WAV, which holds the same audio.
  std::optional<std::vector<float>> waveform;
  // A failure costs only the waveform, which is then null in the update; the transcript is still
  // delivered.
  if (auto points = history::generate_waveform_from_wav(prepared.string())) {
    waveform = std::move(*points);
  } else {
    log::warn(log::target::kLib, "[file_transcribe] No waveform: {}", points.error());
  }
  if (delete_prepared) remove_quietly(prepared);
  context.app.emit(kFileTranscriptionUpdateEvent,
                   final_update_json(full_text, file_path, final_segments, duration, waveform,
                                     gathered.error));
  return success();
}

}  // namespace corvel::file_transcription
