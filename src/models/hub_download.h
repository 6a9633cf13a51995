#pragma once
// Downloading a catalog model file by file from the model hub into its model folder, with the
// "download-progress" event, cancellation and the completion marker, and the operations of the
// download commands. A download runs on its caller's thread (an asynchronous command's task).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "models/model_folders.h"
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

// What a hub download needs besides the model id.
struct HubDownloadContext {
  shell::AppHandle& app;
  std::filesystem::path cache_dir;
  std::string hub_base_url;         // scheme and host, without a trailing slash
  SharedIdSet cancelled_downloads;  // ids whose download must stop at its next chunk
  SharedIdSet active_downloads;     // ids being downloaded
};

// Downloads any entry of get_all_models() (the aligner included) and returns its folder as text.
// Each file is written under "<name>.part" and renamed when complete.
Result<std::string> download_model_inner(const HubDownloadContext& context, std::string_view id);

// Claims the id in active_downloads (a second download of the same id is refused with
// "Download already in progress: {}" and touches nothing), clears an earlier cancel of it, runs
// download_model_inner and releases the id.
Result<std::string> download_model(const HubDownloadContext& context, std::string_view id);

// The `download_model` command: download_model, and after "qwen3-asr-1.7b" also the aligner when
// it is not downloaded; returns the requested model's folder.
Result<std::string> download_model_with_aligner(const HubDownloadContext& context,
                                                std::string_view id);

// The `download_aligner_model` command: downloads the aligner even when it is complete (every
// file is then skipped).
Result<std::string> download_aligner_model(const HubDownloadContext& context);

// Marks the id cancelled and deletes its folder while holding `cancelled_downloads`, so a running
// download of it that reaches its cancel test meanwhile waits and then stops. `cancel_download`
// ignores the result; the `delete_model` command returns it.
Result<void> cancel_and_delete(const SharedIdSet& cancelled_downloads,
                               const std::filesystem::path& cache_dir, std::string_view id);

}  // namespace corvel::models
