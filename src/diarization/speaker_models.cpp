/*
 * Finds the speaker and voice-activity models on disk and downloads those that are missing, a
 * file's existence being the only test of its presence. download_models() runs a
 * SpeakerModelDownload, which fetches the three in turn over one HTTP client and sends progress
 * events. The segmentation model comes in an archive, which SegmentationUnpack extracts in a
 * staging folder before renaming the model into place; the other two are written under a temporary
 * name and renamed by the downloader. ensure_vad_model() takes that second route for its one file,
 * with its own error texts. Both calls block until the work is done.
 */
#include "diarization/speaker_models.h"

#include <system_error>

#include "diarization/secure_extract.h"
#include "models/streamed_file_download.h"
#include "runtime/task.h"
#include "support/http_client.h"
#include "support/log.h"
#include "support/private_files.h"

namespace corvel::diarization {

namespace fs = std::filesystem;
using models::DownloadFailure;

namespace {

constexpr const char* kReleases = "/k2-fsa/sherpa-onnx/releases/download";
// Used three times over: as the archive's name in the URL, as the top folder expected inside the
// archive, and as the model's folder under the models directory. A new release with another folder
// name changes all three, and a model already installed under the old name is no longer found.
constexpr const char* kSegmentationFolder = "sherpa-onnx-pyannote-segmentation-3-0";
// The local name of the download only; the URL takes its file name from kSegmentationFolder.
constexpr const char* kSegmentationArchive = "seg_model.tar.bz2";
constexpr const char* kEmbeddingFile = "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx";
constexpr const char* kVadFile = "silero_vad.onnx";
// Beside the final files, so moving the model out of it is a rename on one file system.
constexpr const char* kStagingFolder = ".seg_model.staging";

constexpr const char* kSegmentationName = "Segmentation Model";
constexpr const char* kEmbeddingName = "Speaker Embedding Model";
constexpr const char* kVadName = "Silero VAD Model";

std::string segmentation_url(const std::string& base) {
  return base + kReleases + "/speaker-segmentation-models/" + kSegmentationFolder + ".tar.bz2";
}
std::string embedding_url(const std::string& base) {
  // The spelling "recongition" is part of the release's address, so correcting it here would
  // request a different path.
  return base + kReleases + "/speaker-recongition-models/" + kEmbeddingFile;
}
std::string vad_url(const std::string& base) {
  return base + kReleases + "/asr-models/" + kVadFile;
}

// A release file held to its ceiling and the pace; the host always states a length, so a file
// without one, or cut short of it, is refused.
models::StreamedFile release_file(std::string url, fs::path written,
                                  std::optional<fs::path> final_name, std::uint64_t max_bytes,
                                  const ReleaseFileLimits& limits) {
  models::StreamedFile file;
  file.url = std::move(url);
  file.written = std::move(written);
  file.final_name = std::move(final_name);
  file.bounds = models::StreamedFile::Bounds{max_bytes, limits.pace};
  file.length_required = true;
  return file;
}

// The error_code overload does not throw: a path that cannot be examined counts as missing, and so
// does a link whose target is gone, because exists() follows links.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::optional<fs::path> existing(fs::path path) {
  if (!entry_exists(path)) return std::nullopt;
  return path;
}

// The final name with the extension "tmp": written first, renamed when complete.
fs::path temporary_name(fs::path final_name) { return final_name.replace_extension("tmp"); }

// The zero check keeps 0/0 from putting a NaN in the event. With the archive done, 6,958,444 of
// 35,239,582 gives about 19.7.
float percent_of(std::uint64_t done, std::uint64_t total) {
  return total == 0 ? 0.0f : static_cast<float>(done) / static_cast<float>(total) * 100.0f;
}

void emit_progress(shell::AppHandle& app, std::uint64_t downloaded, std::uint64_t total,
                   const char* status, const char* current_file) {
  app.emit(kDiarizationDownloadProgressEvent,
           to_json({downloaded, total, percent_of(downloaded, total), status, current_file,
                    std::nullopt}));
}

// An error event starts again from zero bytes and names no file, so a listener learns which step
// failed from the message alone.
void emit_dl_error(shell::AppHandle& app, std::uint64_t total, const std::string& message) {
  app.emit(kDiarizationDownloadProgressEvent, to_json({0, total, 0.0f, "error", "", message}));
}

// symlink_status() looks at the entry itself, so a link called "model.onnx" is turned down even
// when it points to a regular file. A path that is missing or cannot be read gives false too.
bool is_regular_file_itself(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

// Unpacks into a fresh staging folder on the blocking pool and moves only "model.onnx" into
// place, so nothing else of the archive reaches the models folder.
class SegmentationUnpack {
 public:
  SegmentationUnpack(const fs::path& archive, const fs::path& models_dir)
      : archive_(archive), models_dir_(models_dir), staging_(models_dir / kStagingFolder) {}
  // Runs on success and failure alike, so neither the staging folder nor the archive outlives the
  // attempt. After a success the model has already been renamed out of staging, so remove_all()
  // does not touch it. Errors are dropped because the result of run() is already settled.
  ~SegmentationUnpack() {
    std::error_code ignored;
    fs::remove_all(staging_, ignored);
    fs::remove(archive_, ignored);
  }
  SegmentationUnpack(const SegmentationUnpack&) = delete;
  SegmentationUnpack& operator=(const SegmentationUnpack&) = delete;

  Result<void> run() {
    if (auto extracted = extract_on_worker(); !extracted) {
      return fail("Extraction failed: " + extracted.error());
    }
    const fs::path staged = staging_ / kSegmentationFolder / "model.onnx";
    if (!is_regular_file_itself(staged))
      return fail("Extraction succeeded but model file not found");
    return move_into_place(staged);
  }

 private:
  Result<void> extract_on_worker() {
    std::error_code error;
    // Clears what an interrupted earlier run may have left, so that an old "model.onnx" cannot be
    // taken for the one just extracted. A folder that does not exist is no error for remove_all().
    fs::remove_all(staging_, error);
    if (!error) error = support::make_private_folders(staging_);
    if (error) return fail(error.message());
    // Starts as a failure, so a task that ends without storing its result is not reported as a
    // success. The task writes to this local and reads members by reference, which is why join()
    // must come before the return.
    Result<void> extracted = fail("extraction did not finish");
    runtime::spawn_blocking("extract-segmentation-model", [&] {
      extracted = extract_tar_bz2_securely(archive_, staging_);
    }).join();
    return extracted;
  }

  Result<void> move_into_place(const fs::path& staged) {
    const fs::path folder = models_dir_ / kSegmentationFolder;
    std::error_code error = support::make_private_folders(folder, models_dir_);
    // The rename puts the whole file in place in one step, so a lookup sees either no model or a
    // complete one, never a part of it. It runs only if the folder could be made.
    if (!error) fs::rename(staged, folder / "model.onnx", error);
    if (error) return fail("Extraction failed: " + error.message());
    return success();
  }

  const fs::path archive_;
  const fs::path models_dir_;
  const fs::path staging_;
};

// One run of download_models; `done_` is the byte count reported as already finished.
class SpeakerModelDownload {
 public:
  SpeakerModelDownload(shell::AppHandle& app, const fs::path& models_dir,
                       const std::string& release_base_url, const ReleaseFileLimits& limits)
      : app_(app), dir_(models_dir), base_url_(release_base_url), limits_(limits) {}

  // The first failure ends the run, but models already in place stay, so a later call fetches just
  // the rest. Segmentation has to come first because it sets `done_`, the base for the embedding
  // model's progress. When nothing is missing, "completed" is the only event sent.
  Result<void> run() {
    if (const std::error_code error = support::make_private_folders(dir_)) {
      return fail("Failed to create models directory: " + error.message());
    }
    if (auto fetched = fetch_segmentation_model(); !fetched) return fetched;
    if (auto fetched = fetch_embedding_model(); !fetched) return fetched;
    if (auto fetched = fetch_vad_model(); !fetched) return fetched;
    emit_progress(app_, kSpeakerModelsTotalBytes, kSpeakerModelsTotalBytes, "completed", "");
    return success();
  }

 private:
  Result<void> fetch_segmentation_model() {
    if (entry_exists(dir_ / kSegmentationFolder / "model.onnx")) {
      // A model already present counts as the archive's full nominal size, so the embedding
      // download starts from the same figure whether or not the archive was fetched in this run.
      done_ = kSegmentationArchiveBytes;
      return success();
    }
    emit(0, kSegmentationName);
    const fs::path archive = dir_ / kSegmentationArchive;
    // No final name is given: the archive is only an intermediate file, which SegmentationUnpack
    // reads under this name and then deletes.
    auto file = release_file(segmentation_url(base_url_), archive, std::nullopt,
                             limits_.segmentation_bytes, limits_);
    file.on_chunk = [this](std::uint64_t received, std::size_t, std::uint64_t) {
      emit(received, kSegmentationName);
    };
    const auto outcome = models::download_to_file(client_, file);
    if (!outcome.ok()) return failure(*outcome.failure, "Failed to create temp file: ");
    done_ = kSegmentationArchiveBytes;
    emit_progress(app_, done_, kSpeakerModelsTotalBytes, "extracting", kSegmentationName);
    // The temporary SegmentationUnpack lives until the end of this statement, so an "error" event
    // goes out before the staging folder and archive are removed.
    return report(SegmentationUnpack(archive, dir_).run());
  }

  Result<void> fetch_embedding_model() {
    const fs::path target = dir_ / kEmbeddingFile;
    if (entry_exists(target)) return success();
    emit(done_, kEmbeddingName);
    auto file = release_file(embedding_url(base_url_), temporary_name(target), target,
                             limits_.embedding_bytes, limits_);
    // `done_` does not change during the transfer, so the bytes received are added to a fixed
    // base: 10,000,000 received after the archive's 6,958,444 is reported as 16,958,444, about
    // 48.1 percent.
    file.on_chunk = [this](std::uint64_t received, std::size_t, std::uint64_t) {
      emit(done_ + received, kEmbeddingName);
    };
    const auto outcome = models::download_to_file(client_, file);
    if (!outcome.ok()) return failure(*outcome.failure, "Failed to create file: ");
    return success();
  }

  Result<void> fetch_vad_model() {
    const fs::path target = dir_ / kVadFile;
    if (entry_exists(target)) return success();
    emit(done_, kVadName);
    const auto outcome = models::download_to_file(
        client_, release_file(vad_url(base_url_), temporary_name(target), target,
                              limits_.vad_bytes, limits_));
    if (!outcome.ok()) return failure(*outcome.failure, "Failed to create file: ");
    log::info(log::target::kDiarization, "Downloaded Silero VAD model to {:?}", target.string());
    return success();
  }

  void emit(std::uint64_t downloaded, const char* current_file) {
    emit_progress(app_, downloaded, kSpeakerModelsTotalBytes, "downloading", current_file);
  }

  // Only a request that cannot be sent, a bad status and the unpacking report an "error" event.
  Result<void> report(Result<void> result) {
    if (!result) emit_dl_error(app_, kSpeakerModelsTotalBytes, result.error());
    return result;
  }

  // Turns the step that failed into the message the caller gets. `create_text` is passed in
  // because the archive and the embedding and voice-activity files word a failed creation
  // differently. The switch has no default, so a compiler can warn when a new Step is not handled;
  // the return after it covers a value outside the enum.
  Result<void> failure(const DownloadFailure& failure, const char* create_text) {
    using Step = DownloadFailure::Step;
    switch (failure.step) {
      case Step::Send: return report(fail(failure.cause));
      case Step::Status: return report(fail("HTTP " + support::status_with_reason(failure.status)));
      case Step::CreateFile: return fail(create_text + failure.cause);
      case Step::Stream:
      case Step::Stopped: return fail("Download error: " + failure.cause);
      case Step::Write: return fail("Write error: " + failure.cause);
      case Step::Flush: return fail("Flush error: " + failure.cause);
      case Step::Rename: return fail("Failed to rename temp file: " + failure.cause);
    }
    return fail("Download error: " + failure.cause);
  }

  shell::AppHandle& app_;
  const fs::path dir_;
  const std::string base_url_;
  // A reference, so the limits must outlive this object. download_models() builds and runs it in
  // one expression, within which even a defaulted argument is still alive.
  const ReleaseFileLimits& limits_;
  support::HttpClient client_;
  std::uint64_t done_ = 0;
};

// The wording for ensure_vad_model(), which has no window to report to. Creating, writing and
// flushing share one text here, while SpeakerModelDownload::failure() tells them apart.
Error vad_failure(const DownloadFailure& failure) {
  using Step = DownloadFailure::Step;
  switch (failure.step) {
    case Step::Send: return fail("Failed to download VAD model: " + failure.cause);
    case Step::Status:
      return fail("HTTP " + std::to_string(failure.status) + " downloading VAD model");
    case Step::Stream:
    case Step::Stopped: return fail("Failed to read VAD model response: " + failure.cause);
    case Step::CreateFile:
    case Step::Write:
    case Step::Flush: return fail("Failed to write VAD model: " + failure.cause);
    case Step::Rename: return fail("Failed to rename VAD model: " + failure.cause);
  }
  return fail("Failed to read VAD model response: " + failure.cause);
}

}  // namespace

Json to_json(const DiarizationDownloadProgress& progress) {
  Json json = Json::object();
  json["downloadedBytes"] = progress.downloaded_bytes;
  json["totalBytes"] = progress.total_bytes;
  json["percent"] = json_f32(progress.percent);
  json["status"] = progress.status;
  json["currentFile"] = progress.current_file;
  // The key is written in every event, as null when there is no message, so listeners can read it
  // without testing for it.
  json["error"] = progress.error ? Json(*progress.error) : Json(nullptr);
  return json;
}

fs::path get_models_dir(const support::Paths& paths) { return paths.speaker_models_dir(); }

std::optional<fs::path> get_segmentation_model_path(const fs::path& models_dir) {
  return existing(models_dir / kSegmentationFolder / "model.onnx");
}

std::optional<fs::path> get_embedding_model_path(const fs::path& models_dir) {
  return existing(models_dir / kEmbeddingFile);
}

// Looks at existence, not contents. That is enough for files downloaded here, since they get these
// names only once complete.
bool check_diarization_models(const fs::path& models_dir) {
  return get_segmentation_model_path(models_dir) && get_embedding_model_path(models_dir);
}

Result<void> download_models(shell::AppHandle& app, const fs::path& models_dir,
                             const std::string& release_base_url,
                             const ReleaseFileLimits& limits) {
  return SpeakerModelDownload(app, models_dir, release_base_url, limits).run();
}

Result<fs::path> ensure_vad_model(const fs::path& models_dir, const std::string& release_base_url,
                                  const ReleaseFileLimits& limits) {
  const fs::path target = models_dir / kVadFile;
  // With the file present this returns before any folder is made or request sent, so calling it
  // before each use costs one file lookup.
  if (entry_exists(target)) return target;
  if (const std::error_code error = support::make_private_folders(models_dir)) {
    return fail("Failed to create models directory: " + error.message());
  }
  log::info(log::target::kDiarization, "Downloading Silero VAD model...");
  support::HttpClient client;
  const auto outcome = models::download_to_file(
      client, release_file(vad_url(release_base_url), temporary_name(target), target,
                           limits.vad_bytes, limits));
  if (!outcome.ok()) return vad_failure(*outcome.failure);
  log::info(log::target::kDiarization, "Downloaded Silero VAD model ({} bytes) to {:?}",
            outcome.received, target.string());
  return target;
}

}  // namespace corvel::diarization
