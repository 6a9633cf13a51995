/*
 * Answers questions about a model by looking at its folder at the moment of the call, with nothing
 * cached. model_folder turns an id into a folder or refuses it; is_model_downloaded then judges by
 * marker files and, failing those, by contents, and the partial, path and status lookups build on
 * its answer. Those lookups can therefore write: a folder accepted by its contents gets a
 * completion marker, so later calls stop at the first test.
 */
#include "models/model_folders.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "support/utf8.h"

namespace corvel::models {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kWeightFiles = {
    "weights.safetensors", "model.safetensors", "weights", "model.safetensors.index.json"};

// Whatever its kind: a folder named "config.json" counts.
bool entry_exists(const fs::path& path) {
  // The error_code overload does not throw, so a path that cannot be examined, for example for
  // lack of permission, counts as absent.
  std::error_code error;
  return fs::exists(path, error);
}

bool has_weight_file(const fs::path& folder) {
  for (std::string_view name : kWeightFiles) {
    if (entry_exists(folder / name)) return true;
  }
  return false;
}

void write_completion_marker(const fs::path& folder) {
  std::ofstream marker(folder / kCompletionMarker);  // a read-only folder simply gets none
}

bool folder_has_any_entry(const fs::path& folder) {
  std::error_code error;
  const fs::directory_iterator entries(folder, error);
  // An empty folder, a missing one and one that cannot be opened all give false.
  return !error && entries != fs::directory_iterator();
}

std::string path_text(const fs::path& path) { return utf8::sanitize(path.string()); }

}  // namespace

fs::path get_cache_dir(const support::Paths& paths) { return paths.model_cache_dir(); }

// delete_model removes whatever this returns, so the refusals matter: an empty id would give the
// cache directory itself, ".." its parent, and an id beginning with "/" would make the join
// discard cache_dir.
std::optional<fs::path> model_folder(const fs::path& cache_dir, std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return cache_dir / fs::path(std::string(id));
}

bool is_model_downloaded(const fs::path& cache_dir, std::string_view id) {
  const auto folder = model_folder(cache_dir, id);
  if (!folder) return false;
  // The order of the tests decides. A completion marker wins even beside an in-progress file, and
  // an in-progress file wins over contents: "config.json" and "model.safetensors" with it give
  // false, without it true.
  if (entry_exists(*folder / kCompletionMarker)) return true;
  if (entry_exists(*folder / kDownloadInProgress)) return false;
  if (entry_exists(*folder / "config.json") && has_weight_file(*folder)) {
    write_completion_marker(*folder);
    return true;
  }
  return false;
}

bool is_model_partial(const fs::path& cache_dir, std::string_view id) {
  const auto folder = model_folder(cache_dir, id);
  if (!folder || !entry_exists(*folder)) return false;
  if (is_model_downloaded(cache_dir, id)) return false;
  // Looking up a known name needs only search permission on the folder, while listing it needs
  // read permission, so this can succeed where the listing below fails.
  if (entry_exists(*folder / "config.json")) return true;
  return folder_has_any_entry(*folder);
}

std::optional<fs::path> get_model_path(const fs::path& cache_dir, std::string_view id) {
  if (!is_model_downloaded(cache_dir, id)) return std::nullopt;
  return model_folder(cache_dir, id);
}

std::optional<std::string> unreadable_model_folder(const fs::path& cache_dir, std::string_view id) {
  const auto folder = model_folder(cache_dir, id);
  if (!folder) return std::nullopt;
  // Uses stat directly because entry_exists turns a refusal into plain absence. The marker inside
  // is probed, not the folder, since a folder closed to this user can itself still be examined
  // from its parent.
  struct stat info {};
  if (::stat((*folder / kCompletionMarker).c_str(), &info) == 0 || errno == ENOENT ||
      errno == ENOTDIR) {
    return std::nullopt;
  }
  return "Cannot read the model folder " + path_text(*folder) + ": " + std::strerror(errno);
}

std::optional<fs::path> get_aligner_model_path(const fs::path& cache_dir) {
  return get_model_path(cache_dir, get_aligner_model().id);
}

std::optional<std::pair<ModelInfo, fs::path>> find_downloaded_llm(const fs::path& cache_dir) {
  for (ModelInfo& model : get_available_models()) {
    if (model.category != ModelCategory::Llm) continue;
    if (auto folder = get_model_path(cache_dir, model.id)) {
      // The catalog vector is a fresh value that lives as long as the loop, so the chosen entry
      // can be moved out of it.
      return std::pair{std::move(model), std::move(*folder)};
    }
  }
  return std::nullopt;
}

Json to_json(const ModelStatus& status) {
  Json json = Json::object();
  json["id"] = status.id;
  json["isDownloaded"] = status.is_downloaded;
  json["isDownloading"] = status.is_downloading;
  json["isPartial"] = status.is_partial;
  json["localPath"] = status.local_path ? Json(*status.local_path) : Json(nullptr);
  json["sizeBytes"] = status.size_bytes;
  return json;
}

std::vector<ModelStatus> get_all_model_status(const fs::path& cache_dir, const IdSet& downloading) {
  std::vector<ModelStatus> lines;
  for (const ModelInfo& model : get_available_models()) {
    ModelStatus line;
    line.id = model.id;
    line.is_downloaded = is_model_downloaded(cache_dir, model.id);
    line.is_downloading = downloading.contains(model.id);
    // Downloaded and downloading are found independently and may both be true; only the partial
    // state gives way to a running download.
    line.is_partial = !line.is_downloading && is_model_partial(cache_dir, model.id);
    // model_folder has a value here, because is_model_downloaded is false for an id that names no
    // folder.
    if (line.is_downloaded) line.local_path = path_text(*model_folder(cache_dir, model.id));
    line.size_bytes = model.size_bytes;
    lines.push_back(std::move(line));
  }
  return lines;
}

Result<void> delete_model(const fs::path& cache_dir, std::string_view id) {
  const auto folder = model_folder(cache_dir, id);
  if (!folder) return success();
  std::error_code error;
  // Removing a folder that does not exist sets no error. A failure part way can leave some of the
  // contents behind.
  fs::remove_all(*folder, error);
  if (error) return fail("Failed to delete model: " + error.message());
  return success();
}

}  // namespace corvel::models
