/*
 * Downloads a model's files from the hub into its folder under the cache and reports progress as
 * events. download_model first registers a DownloadEntry, which waits for cancelled runs of the
 * same id, then claims the id, then lets HubDownload list the files, fetch the incomplete ones in
 * turn and write the completion marker. A cancel arrives through the shared DownloadCancels; the
 * run checks for it between steps and ends in cancelled, which removes the folder. Files already
 * at their listed length are kept, so a run after a failure can skip them.
 */
#include "models/hub_download.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "models/download_cancels.h"
#include "models/hub_listing.h"
#include "models/streamed_file_download.h"
#include "shell/app_handle.h"
#include "support/http_client.h"
#include "support/log.h"
#include "support/private_files.h"
#include "support/utf8.h"

namespace corvel::models {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMebibyte = 1'048'576;
constexpr const char* kSpeechModelWithAligner = "qwen3-asr-1.7b";

std::optional<ModelInfo> find_downloadable(std::string_view id) {
  for (ModelInfo& model : get_all_models()) {
    if (model.id == id) return std::move(model);
  }
  return std::nullopt;
}

Result<void> write_empty_file(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return fail(std::error_code(errno, std::generic_category()).message());
  std::fclose(file);
  return success();
}

// total must not be zero; total_bytes sees to that by falling back on the catalogue size.
// 1'700'000'000 of 3'400'000'000 gives 50.
float percent_of(std::uint64_t done, std::uint64_t total) {
  return static_cast<float>(done) / static_cast<float>(total) * 100.0f;
}

// At most one event per MiB of a file, plus one at its end when its length is known.
bool reports_progress(std::uint64_t received, std::size_t chunk, std::uint64_t expected) {
  // The remainder is smaller than the chunk just when this chunk reached or crossed a MiB
  // boundary. With chunks of 16'384 bytes, 1'050'000 received leaves 1'424 and reports; the next
  // chunk leaves 17'808 and doesn't.
  return received % kMebibyte < chunk || received == expected;
}

// One download's place in the record of cancels, from its start (waiting behind a cancelled
// download of the same id included) to after its claim on active_downloads ends (declare it
// first), so a download that waits for it then finds the id free.
class DownloadEntry {
 public:
  // The flag is registered before the wait, so a cancel can reach a download that is still waiting
  // here. The constructor blocks until earlier cancelled runs have left.
  DownloadEntry(DownloadCancels& cancels, std::string id)
      : cancels_(cancels), id_(std::move(id)), flag_(cancels_.enter(id_)) {
    cancels_.wait_behind_cancelled(id_, flag_);
  }
  ~DownloadEntry() { cancels_.leave(id_, flag_); }
  DownloadEntry(const DownloadEntry&) = delete;
  DownloadEntry& operator=(const DownloadEntry&) = delete;

  // Set by a cancel; ends the running request at once.
  const support::CancelFlag& flag() const { return *flag_; }
  bool is_cancelled() const { return cancels_.is_cancelled(flag_); }
  bool unless_cancelled(const std::function<void()>& action) const {
    return cancels_.unless_cancelled(flag_, action);
  }

 private:
  DownloadCancels& cancels_;
  std::string id_;
  DownloadCancels::Flag flag_;
};

// Lets one download per id run at a time; a second one isn't queued but finds claimed() false.
class ActiveDownloadClaim {
 public:
  ActiveDownloadClaim(SharedIdSet active, std::string id)
      : active_(std::move(active)), id_(std::move(id)) {
    claimed_ = active_->lock()->insert(id_).second;
  }
  ~ActiveDownloadClaim() {
    // Only the holder erases the id; otherwise a rejected second download would free the claim of
    // the first.
    if (claimed_) active_->lock()->erase(id_);
  }
  ActiveDownloadClaim(const ActiveDownloadClaim&) = delete;
  ActiveDownloadClaim& operator=(const ActiveDownloadClaim&) = delete;
  bool claimed() const { return claimed_; }

 private:
  SharedIdSet active_;
  std::string id_;
  bool claimed_ = false;
};

// One run of the download of one model.
class HubDownload {
 public:
  HubDownload(const HubDownloadContext& context, ModelInfo model, fs::path folder,
              const DownloadEntry& entry)
      : context_(context), model_(std::move(model)), folder_(std::move(folder)), entry_(entry) {}

  Result<std::string> run() {
    if (is_cancelled()) return cancelled();  // while it waited behind a cancelled download
    if (auto created = create_folder(); !created) return std::move(created).take_error();
    emit(0, model_.size_bytes, "fetching_file_list");
    auto listing = fetch_listing();
    if (!listing) return std::move(listing).take_error();
    const std::vector<HfFileInfo> files = files_to_fetch(*listing);
    total_ = total_bytes(files);
    emit(0, total_, "downloading");
    for (const HfFileInfo& file : files) {
      if (auto fetched = fetch_file(file); !fetched) return std::move(fetched).take_error();
    }
    if (!mark_complete()) return cancelled();
    emit(total_, total_, "completed");
    return utf8::sanitize(folder_.string());
  }

 private:
  Result<void> create_folder() {
    if (const auto error = support::make_private_folders(folder_, context_.cache_dir)) {
      return fail("Failed to create model directory: " + error.message());
    }
    return success();
  }

  // Written before the first fetched file, so a download that fails earlier leaves the folder
  // as empty as it found it.
  Result<void> mark_in_progress() {
    if (marked_in_progress_) return success();
    if (auto marked = write_empty_file(folder_ / kDownloadInProgress); !marked) {
      return fail("Failed to create file " + std::string(kDownloadInProgress) + ": " +
                  marked.error());
    }
    marked_in_progress_ = true;
    return success();
  }

  Result<std::vector<HfFileInfo>> fetch_listing() {
    const auto response = client_.send(
        download_request(context_.hub_base_url + "/api/models/" + model_.hf_repo + "/tree/main",
                         context_.timing),
        &entry_.flag());
    // A cancel makes the request fail too, so it is checked first; otherwise it would be reported
    // as a failed fetch.
    if (!response && is_cancelled()) return cancelled();
    if (!response) return fail("Failed to fetch file list: " + response.error());
    auto listing = parse_file_list(response->body);
    if (!listing) return fail("Failed to parse file list: " + listing.error());
    return listing;
  }

  // Files without a size count as zero: 100, unknown and 50 give 150. If no size is known the
  // catalogue size stands in, which also keeps the total from being zero.
  std::uint64_t total_bytes(const std::vector<HfFileInfo>& files) const {
    std::uint64_t sum = 0;
    for (const HfFileInfo& file : files) sum += file.size.value_or(0);
    return sum == 0 ? model_.size_bytes : sum;
  }

  Result<void> fetch_file(const HfFileInfo& file) {
    if (is_cancelled()) return cancelled();  // between files: before the folder is made again
    const fs::path target = folder_ / file.path;
    if (const auto error = support::make_private_folders(target.parent_path(), folder_)) {
      return fail("Failed to create directory: " + error.message());
    }
    // A file of unknown size never counts as complete and is fetched again. Skipped bytes still go
    // into completed_, so progress includes what earlier runs fetched.
    if (is_complete(target, file.size)) {
      completed_ += *file.size;
      return success();
    }
    if (auto marked = mark_in_progress(); !marked) return marked;
    fs::path partial = target;
    partial += ".part";
    StreamedFile fetched;
    fetched.url = context_.hub_base_url + "/" + model_.hf_repo + "/resolve/main/" + file.path;
    fetched.written = partial;
    fetched.final_name = target;
    fetched.cancel = &entry_.flag();
    fetched.on_chunk = [this](std::uint64_t received, std::size_t chunk, std::uint64_t expected) {
      if (reports_progress(received, chunk, expected)) {
        // received covers this file alone; with 300 bytes from earlier files and 50 of this one,
        // the event says 350.
        emit(completed_ + received, total_, "downloading");
      }
    };
    fetched.timing = context_.timing;
    fetched.known_size = file.size;
    const DownloadOutcome outcome = download_to_file(client_, fetched);
    // A cancel after the last chunk deleted the folder under the finished file: a cancel, not a
    // failed rename.
    if (!outcome.ok()) return is_cancelled() ? cancelled() : file_failure(file, *outcome.failure);
    completed_ += outcome.received;
    return success();
  }

  // The listed and actual lengths are compared, not the contents. The error_code overloads turn a
  // file system error into "not complete" instead of an exception.
  static bool is_complete(const fs::path& target, std::optional<std::uint64_t> size) {
    std::error_code error;
    if (!size || !fs::exists(target, error)) return false;
    const std::uintmax_t length = fs::file_size(target, error);
    return !error && length == *size;
  }

  bool is_cancelled() const { return entry_.is_cancelled(); }

  // Only Stopped goes through cancelled and so deletes the folder; the other cases leave the files
  // finished so far, and the next run skips those whose size matches.
  Error file_failure(const HfFileInfo& file, const DownloadFailure& failure) {
    using Step = DownloadFailure::Step;
    switch (failure.step) {
      case Step::Send: return fail("Failed to download " + file.path + ": " + failure.cause);
      case Step::Status:
        return fail("Failed to download " + file.path + ": HTTP " +
                    support::status_with_reason(failure.status));
      case Step::CreateFile:
        return fail("Failed to create file " + file.path + ": " + failure.cause);
      case Step::Stopped: return cancelled();
      case Step::Stream: return fail("Download error: " + failure.cause);
      case Step::Write: return fail("Write error: " + failure.cause);
      case Step::Flush: return fail("Flush error: " + failure.cause);
      case Step::Rename: return fail("Failed to rename file " + file.path + ": " + failure.cause);
    }
    return fail("Download error: " + failure.cause);
  }

  // Deletes the folder outside the cancel lock. A newer download of the id isn't touched by this,
  // because it waits until the entry of this cancelled run is gone. Removing a folder that was
  // never made is no error.
  Error cancelled() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    emit(0, total_, "cancelled");
    return fail("Download cancelled");
  }

  // Under the cancel lock, so a cancel lands either before the marker (and the download ends
  // cancelled) or after it (and deletes a complete folder), never a "completed" for a folder
  // that is gone. False when cancelled.
  bool mark_complete() {
    return entry_.unless_cancelled([this] {
      if (auto written = write_empty_file(folder_ / kCompletionMarker); !written) {
        log::error("corvel_voice_lib::models", "Failed to write download completion marker: {}",
                   written.error());
      }
      // Goes after the completion marker, so a process that ends between the two steps leaves both
      // markers rather than neither. The file is absent when all files were skipped; remove takes
      // that as no error.
      std::error_code ignored;
      fs::remove(folder_ / kDownloadInProgress, ignored);
    });
  }

  void emit(std::uint64_t downloaded, std::uint64_t total, const char* status) {
    context_.app.emit(kDownloadProgressEvent,
                      to_json(DownloadProgress{model_.id, downloaded, total,
                                               percent_of(downloaded, total), status}));
  }

  const HubDownloadContext& context_;
  const ModelInfo model_;
  const fs::path folder_;
  const DownloadEntry& entry_;
  support::HttpClient client_;
  std::uint64_t total_ = model_.size_bytes;  // until the listing gives the files' sizes
  std::uint64_t completed_ = 0;  // bytes of the listed files finished or skipped
  bool marked_in_progress_ = false;
};

}  // namespace

// error is null in every event: a failure's text goes back in the Result of the call instead.
Json to_json(const DownloadProgress& progress) {
  Json json = Json::object();
  json["modelId"] = progress.model_id;
  json["downloadedBytes"] = progress.downloaded_bytes;
  json["totalBytes"] = progress.total_bytes;
  json["percent"] = json_f32(progress.percent);
  json["status"] = progress.status;
  json["error"] = nullptr;
  return json;
}

Result<std::string> download_model(const HubDownloadContext& context, std::string_view id) {
  auto model = find_downloadable(id);
  if (!model) return fail("Model not found: " + std::string(id));
  const DownloadEntry entry(*context.cancels, std::string(id));
  const ActiveDownloadClaim claim(context.active_downloads, std::string(id));
  // Reached when another run that isn't cancelled holds the id; the entry above waits only for
  // cancelled ones.
  if (!claim.claimed()) return fail("Download already in progress: " + std::string(id));
  auto folder = model_folder(context.cache_dir, id);  // catalog ids always name a folder
  return HubDownload(context, std::move(*model), std::move(*folder), entry).run();
}

// The returned folder is the speech model's, but a failed aligner download fails the whole call
// although the speech model stays on disk. The aligner has an entry under its own id, so
// cancelling the speech model's id doesn't stop it.
Result<std::string> download_model_with_aligner(const HubDownloadContext& context,
                                                std::string_view id) {
  auto folder = download_model(context, id);
  if (!folder || id != kSpeechModelWithAligner) return folder;
  const ModelInfo aligner = get_aligner_model();
  if (!is_model_downloaded(context.cache_dir, aligner.id)) {
    log::info("corvel_voice_lib", "Auto-downloading aligner model: {}", aligner.id);
    if (auto aligned = download_model(context, aligner.id); !aligned) return aligned;
  }
  return folder;
}

Result<std::string> download_aligner_model(const HubDownloadContext& context) {
  return download_model(context, get_aligner_model().id);
}

// Deleting under the cancel lock keeps a running download from writing its completion marker in
// between. It also works as a plain delete, since the callback runs even when no download was
// reached.
Result<void> cancel_and_delete(DownloadCancels& cancels, const fs::path& cache_dir,
                               std::string_view id) {
  Result<void> deleted = success();
  cancels.cancel(std::string(id), [&] { deleted = delete_model(cache_dir, id); });
  return deleted;
}

}  // namespace corvel::models
