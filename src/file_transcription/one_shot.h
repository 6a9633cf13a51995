#pragma once
// Direct access to the server's transcription and alignment of a whole file: one /transcribe
// call (aligned and labelled by speaker when asked for), and the alignment of a given text. Both
// wait on the server (a whole file's transcription and diarization take minutes), so they run on
// a runtime task, never on the main thread.
#include <optional>
#include <string>

#include "file_transcription/file_job.h"
#include "support/json.h"
#include "support/result.h"

namespace corvel::file_transcription {

// {text, segments (null without alignment), speakers (null without diarization)}.
Result<Json> transcribe_file(const JobContext& context, const std::string& file_path,
                             const TranscriptionOptions& options);

// The server's alignment reply unchanged; never starts a server.
Result<Json> align_audio(service::ServiceManager& service, const std::string& file_path,
                         const std::string& text, const std::optional<std::string>& language);

}  // namespace corvel::file_transcription
