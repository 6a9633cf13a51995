#pragma once
// Downloading a catalog model file by file from the model hub into its model folder, with the
// "download-progress" event, cancellation and the completion marker, and the operations of the
// download commands. A download runs on its caller's thread (an asynchronous command's task).
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "models/model_folders.h"
#include "models/streamed_file_download.h"
#include "runtime/guarded.h"
#include "shell/app_handle.h"
#include "support/json.h"
#include "support/result.h"

namespace corvel::models {

using SharedIdSet = std::shared_ptr<runtime::Guarded<IdSet>>;

inline constexpr const char* kDownloadProgressEvent = "download-progress";

// Payload of "download-progress"; its "error" is always null from this download.
struct DownloadProgress {
  std::string model_id;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  float percent = 0;   // downloaded / total * 100 in 32-bit floats, not clamped
  std::string status;  // "fetching_file_list", "downloading", "cancelled" or "completed"
};

Json to_json(const DownloadProgress& progress);

// The cancel flags of the running hub downloads' transfers, by model id. A cancel sets them, so
// a transfer that waits for its next byte ends at once instead of at a chunk that may never come.
class DownloadTransfers {
 public:
  using Flag = std::shared_ptr<support::CancelFlag>;

  // A flag for a new download of `id`, once no cancelled download of it is still running, so a
  // download asked for right after a cancel starts when the cancelled one has ended.
  Flag begin(const std::string& id);
  void end(const std::string& id, const Flag& flag);
  // Sets the flags of every running download of `id`.
  void cancel(const std::string& id);

 private:
  bool cancelled_one_runs(const std::string& id) const;  // mutex_ held

  std::mutex mutex_;
  std::condition_variable ended_;
  std::multimap<std::string, Flag> running_;  // guarded by mutex_
};

// What a hub download needs besides the model id.
struct HubDownloadContext {
  shell::AppHandle& app;
  std::filesystem::path cache_dir;
  std::string hub_base_url;         // scheme and host, without a trailing slash
  SharedIdSet cancelled_downloads;  // ids whose download must stop
  SharedIdSet active_downloads;     // ids being downloaded
  std::shared_ptr<DownloadTransfers> transfers;
  TransferTiming timing{};  // of the listing and of each file
};

// Downloads any entry of get_all_models() (the aligner included) and returns its folder as text.
// Each file is written under "<name>.part" and renamed when complete. `cancel` ends the running
// request at once; the download then stops as cancelled once the id is in cancelled_downloads.
Result<std::string> download_model_inner(const HubDownloadContext& context, std::string_view id,
                                         const support::CancelFlag& cancel);

// Waits for a cancelled download of the id that still runs, then claims the id in
// active_downloads (a second download of the same id is refused with "Download already in
// progress: {}" and touches nothing), clears an earlier cancel of it, runs download_model_inner
// and releases the id.
Result<std::string> download_model(const HubDownloadContext& context, std::string_view id);

// The `download_model` command: download_model, and after "qwen3-asr-1.7b" also the aligner when
// it is not downloaded; returns the requested model's folder.
Result<std::string> download_model_with_aligner(const HubDownloadContext& context,
                                                std::string_view id);

// The `download_aligner_model` command: downloads the aligner even when it is complete (every
// file is then skipped).
Result<std::string> download_aligner_model(const HubDownloadContext& context);

// Marks the id cancelled, ends its running transfers and deletes its folder while holding
// `cancelled_downloads`, so a running download of it that tests for a cancel meanwhile waits and
// then stops. `cancel_download` ignores the result; the `delete_model` command returns it.
Result<void> cancel_and_delete(const SharedIdSet& cancelled_downloads,
                               DownloadTransfers& transfers,
                               const std::filesystem::path& cache_dir, std::string_view id);

}  // namespace corvel::models
