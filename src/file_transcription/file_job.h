#pragma once
// The streamed transcription of one audio file: the server prepares a WAV work file, the job
// cuts it into overlapping windows, has each transcribed (and aligned), refines the new segments
// and broadcasts the whole transcript so far after every window; speaker labels come at the end.
// A job takes as long as its file (minutes): it runs on a runtime task, never on the main thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "streaming/transcript.h"
#include "file_transcription/transcription_options.h"
#include "file_transcription/update_payload.h"
#include "file_transcription/window_refinement.h"
#include "history/transcription_segment.h"
#include "service/protocol_records.h"
#include "shell/event_stream.h"
#include "support/json.h"
#include "support/result.h"

namespace corvel::service {
class ServiceManager;
}
namespace corvel::shell {
class AppHandle;
}

namespace corvel::file_transcription {

inline constexpr const char* kFileTranscriptionUpdateEvent = "file-transcription-update";

// Makes the server run a speech model with a server language: keeps a server of that model and
// replaces any other.
using StartService = std::function<Result<void>(const std::string& model_id,
                                                const std::optional<std::string>& language)>;

// What a job uses of the application; every member outlives the job.
struct JobContext {
  shell::AppHandle& app;
  service::ServiceManager& service;
  StartService start_service;
  std::filesystem::path model_cache_dir;     // downloaded speech, aligner and language models
  std::filesystem::path speaker_models_dir;  // the diarization models
  // The folders where the server's prepared WAVs may be deleted: our own temporary folder, which
  // the server is given as its TMPDIR. A prepared WAV anywhere else (a shared /tmp, the user's own
  // TMPDIR), or one that is the chosen file itself, is never deleted.
  std::vector<std::filesystem::path> work_dirs;
  // Our private temporary folder, the only place window files are written.
  std::filesystem::path own_temp_dir;
};

// One window of the prepared WAV, in seconds.
struct Window {
  float start = 0;
  float end = 0;
};

// The window after the one that ended at `previous_end` (0 before the first): 2 s back into it,
// or from its very end when that window's text could not be aligned (its one segment spans the
// whole window and the overlap would drop it). With `take_short_tail` a remainder too short for
// a window of its own joins this one. None when the file is done.
std::optional<Window> next_window(float previous_end, float duration, bool previous_unaligned,
                                  bool take_short_tail);

// The prepared WAV may be deleted: it is not the chosen file and lies inside a work folder.
bool may_delete_work_file(const std::filesystem::path& prepared,
                          const std::filesystem::path& chosen,
                          const std::vector<std::filesystem::path>& work_dirs);

// The transcript of one job and the update it broadcasts after each window.
class WindowedTranscript {
 public:
  WindowedTranscript(shell::AppHandle& app, const std::string& file_path);

  // Merges a window's segments, post-processes the window and broadcasts the whole transcript so
  // far; what stayed as it was is not serialised again.
  void add(std::vector<service::AlignmentSegment> window_segments, const Window& window,
           const WindowFlags& flags, const std::string& language_key,
           service::ServiceManager& service);

  const std::vector<service::AlignmentSegment>& segments() const { return transcript_.segments(); }
  const std::string& text() const { return payload_.text(); }

 private:
  shell::EventStream updates_;
  streaming::Transcript transcript_;
  UpdatePayload payload_;
};

// The final update: {text, isDone: true, filePath, segments (null when none), duration (seconds of
// the prepared audio), waveform (the record's points of the prepared audio, null when it could
// not be read)}, and `error` when the window loop ended on a failure.
Json final_update_json(const std::string& text, const std::string& file_path,
                       const std::optional<std::vector<TranscriptionSegment>>& segments,
                       float duration, const std::optional<std::vector<float>>& waveform,
                       const std::optional<std::string>& error);

// The whole job; it blocks for as long as the file takes (minutes for a long one), so it runs on
// a runtime task, never on the main thread. Its own reply fails only before the windows begin
// ("No model specified", the server start's message, the prepare's message, a window file that
// cannot be made); a failure after that ends the window loop and the final update carries it.
Result<void> transcribe_file_streaming(const JobContext& context, const std::string& file_path,
                                       const TranscriptionOptions& options);

// Speaker labels for finished segments from the diarization of `audio` (the prepared 16 kHz mono
// WAV whenever there is one). Blocks for the whole run; logs and leaves the segments unlabelled
// on failure. Returns the number of speakers found, or none.
std::optional<std::uint32_t> label_speakers(const std::filesystem::path& speaker_models_dir,
                                            const std::filesystem::path& audio,
                                            std::vector<TranscriptionSegment>* segments);

}  // namespace corvel::file_transcription
