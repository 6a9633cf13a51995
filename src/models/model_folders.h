#pragma once
// Where each catalog model lives in the per-user model cache, when its folder counts as
// downloaded or partly downloaded, and the path lookups the rest of the system uses before it
// starts the inference server. Plain file-system tests on the calling thread; no state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "models/model_info.h"
#include "support/json.h"
#include "support/paths.h"
#include "support/result.h"

namespace corvel::models {

using IdSet = std::unordered_set<std::string>;

// Written by the download after the last file; its existence alone makes a folder downloaded.
inline constexpr std::string_view kCompletionMarker = ".download_complete";
// Present from the first file a hub download fetches until its marker is written. While it
// exists the config-and-weights fallback never declares the folder downloaded, so a download
// that is still running, or one that failed or was killed midway, never passes as complete.
inline constexpr std::string_view kDownloadInProgress = ".download_in_progress";

// ~/.cache/corvel-voice/models.
std::filesystem::path get_cache_dir(const support::Paths& paths);

// cache_dir / id, or none when the id names no single plain folder: empty, ".", "..", or holding
// a "/" or a NUL (which the system calls would cut the name at).
std::optional<std::filesystem::path> model_folder(const std::filesystem::path& cache_dir,
                                                  std::string_view id);

// True with the completion marker, or with "config.json" and one weight file (the marker is then
// written, ignoring failure) unless a hub download of the folder has not finished.
bool is_model_downloaded(const std::filesystem::path& cache_dir, std::string_view id);

// The folder exists, is not downloaded, and holds "config.json" or any entry at all.
bool is_model_partial(const std::filesystem::path& cache_dir, std::string_view id);

// The model folder when the model is downloaded. The id is not looked up in the catalog.
std::optional<std::filesystem::path> get_model_path(const std::filesystem::path& cache_dir,
                                                    std::string_view id);

// Why the model's folder cannot be looked into, when the system refuses it: "Cannot read the
// model folder {path}: {reason}". None when it can be, or is simply not there. A folder this
// user may not read is no model to download again.
std::optional<std::string> unreadable_model_folder(const std::filesystem::path& cache_dir,
                                                   std::string_view id);

std::optional<std::filesystem::path> get_aligner_model_path(const std::filesystem::path& cache_dir);

// The first downloaded language model in catalog order ("qwen3.5-4b-4bit" before the larger
// ones), with its folder.
std::optional<std::pair<ModelInfo, std::filesystem::path>> find_downloaded_llm(
    const std::filesystem::path& cache_dir);

// One line of the model view.
struct ModelStatus {
  std::string id;
  bool is_downloaded = false;
  bool is_downloading = false;
  bool is_partial = false;                // always false while downloading
  std::optional<std::string> local_path;  // the folder as text (invalid UTF-8 replaced)
  std::uint64_t size_bytes = 0;           // the catalog's nominal size
};

// Keys "id", "isDownloaded", "isDownloading", "isPartial", "localPath" (null when absent),
// "sizeBytes".
Json to_json(const ModelStatus& status);

// One line per entry of get_available_models(), in catalog order.
std::vector<ModelStatus> get_all_model_status(const std::filesystem::path& cache_dir,
                                              const IdSet& downloading);

// Removes the model folder with everything in it; a missing folder (or an id that names none) is
// success. Failure: "Failed to delete model: {}".
Result<void> delete_model(const std::filesystem::path& cache_dir, std::string_view id);

}  // namespace corvel::models
