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
#include "models/transfer_timing.h"
#include "runtime/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace corvel::shell {
class AppHandle;
}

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

class DownloadCancels;  // models/download_cancels.h

// What a hub download needs besides the model id.
struct HubDownloadContext {
  shell::AppHandle& app;
  std::filesystem::path cache_dir;
  std::string hub_base_url;      // scheme and host, without a trailing slash
  SharedIdSet active_downloads;  // ids being downloaded
  std::shared_ptr<DownloadCancels> cancels;
  TransferTiming timing{};  // of the listing and of each file
};

// Downloads any entry of get_all_models() (the aligner included) and returns its folder as text.
// Each file is written under "<name>.part" and renamed once whole. A download asked for while a
// cancelled download of the same id still ends waits for it; then it claims the id in
// active_downloads (a second download of the same id is refused with "Download already in
// progress: {}" and touches nothing), runs, and releases the id. A cancel at any point of this,
// the wait included, ends it with "Download cancelled".
Result<std::string> download_model(const HubDownloadContext& context, std::string_view id);

// The `download_model` command: download_model, and after "qwen3-asr-1.7b" also the aligner when
// it is not downloaded; returns the requested model's folder.
Result<std::string> download_model_with_aligner(const HubDownloadContext& context,
                                                std::string_view id);

// The `download_aligner_model` command: downloads the aligner even when it is complete (every
// file is then skipped).
Result<std::string> download_aligner_model(const HubDownloadContext& context);

// Cancels every download of the id, running or waiting, ending their transfers at once, and
// deletes its folder; a download that meets the cancel meanwhile waits for the deletion to end
// before it stops. `cancel_download` ignores the result; the `delete_model` command returns it.
Result<void> cancel_and_delete(DownloadCancels& cancels, const std::filesystem::path& cache_dir,
                               std::string_view id);

}  // namespace corvel::models
