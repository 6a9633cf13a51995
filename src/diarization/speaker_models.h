#pragma once
// The three small models of the speech toolkit that live outside the model catalog: speaker
// segmentation, speaker embedding and Silero voice activity. Where they are, whether they are
// there, and their download from the toolkit's release files with "diarization-download-progress".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/app_handle.h"
#include "support/json.h"
#include "support/paths.h"
#include "support/result.h"
#include "support/transfer_pace.h"

namespace corvel::diarization {

inline constexpr const char* kDiarizationDownloadProgressEvent = "diarization-download-progress";
// Nominal size of the segmentation archive, counted as done once it is unpacked or present.
inline constexpr std::uint64_t kSegmentationArchiveBytes = 6'958'444;
// The totalBytes of every event of the download.
inline constexpr std::uint64_t kSpeakerModelsTotalBytes = 35'239'582;

// Payload of "diarization-download-progress".
struct DiarizationDownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  float percent = 0;         // downloaded / total * 100 in 32-bit floats; 0 when total is 0
  std::string status;        // "downloading", "extracting", "completed" or "error"
  std::string current_file;  // display name of the model handled; empty in "completed", "error"
  std::optional<std::string> error;  // the message of an "error" event, else null
};

// Keys "downloadedBytes", "totalBytes", "percent", "status", "currentFile", "error".
Json to_json(const DiarizationDownloadProgress& progress);

// ~/.corvel-voice/models. The lookups do not create it; the downloads do.
std::filesystem::path get_models_dir(const support::Paths& paths);

// models_dir/sherpa-onnx-pyannote-segmentation-3-0/model.onnx when it exists.
std::optional<std::filesystem::path> get_segmentation_model_path(
    const std::filesystem::path& models_dir);

// models_dir/3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx when it exists.
std::optional<std::filesystem::path> get_embedding_model_path(
    const std::filesystem::path& models_dir);

// Both speaker models are present; the voice-activity model is not considered.
bool check_diarization_models(const std::filesystem::path& models_dir);

// What a release file may be, for a host that is not trusted with the disk: each a little over
// its known size, so that with the pace's minimum a host that trickles ends the download within
// minutes (the ceiling over the minimum rate), with the room a newer release of a model may need.
// Tests pass their own.
struct ReleaseFileLimits {
  std::uint64_t segmentation_bytes = std::uint64_t{10} << 20;  // the archive: 6,958,444 bytes
  std::uint64_t embedding_bytes = std::uint64_t{40} << 20;     // under 28.3 MB
  std::uint64_t vad_bytes = std::uint64_t{4} << 20;            // about 2 MB
  support::TransferPace pace{};
};

// Downloads what is missing, in the order segmentation, embedding, voice activity, reporting
// progress to all windows. `release_base_url` is the scheme and host of the release files. A file
// is whole only with all the bytes its response states (a response that states none is refused),
// and it gets its final name only then; a file that fails leaves nothing behind. The
// segmentation archive is unpacked on the blocking pool into a staging folder with secure
// extraction, and only its model file is moved into place. Runs on the caller's thread.
Result<void> download_models(shell::AppHandle& app, const std::filesystem::path& models_dir,
                             const std::string& release_base_url,
                             const ReleaseFileLimits& limits = {});

// The path of "silero_vad.onnx", downloading it as download_models does, without progress
// events, when it is missing.
Result<std::filesystem::path> ensure_vad_model(const std::filesystem::path& models_dir,
                                               const std::string& release_base_url,
                                               const ReleaseFileLimits& limits = {});

}  // namespace corvel::diarization
