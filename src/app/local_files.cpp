/*
 * Builds the predicate that admits a file by its folder or by a stored record.
 */
#include "app/local_files.h"

#include <algorithm>
#include <vector>

#include "history/history_db.h"
#include "shell/local_files.h"

namespace corvel::app {

shell::LocalFilePredicate local_file_predicate(const support::Paths& paths,
                                               std::shared_ptr<history::HistoryDb> history) {
  std::vector<std::filesystem::path> folders{
      paths.app_data_dir() / "audio", paths.app_data_dir() / "chat-images", paths.app_temp_dir()};
  // The folders and the history pointer are captured by value, so the predicate may outlive both
  // parameters.
  return [folders = std::move(folders),
          history = std::move(history)](const std::filesystem::path& canonical_path) {
    bool in_folder = std::any_of(folders.begin(), folders.end(), [&](const auto& folder) {
      return shell::path_is_within(canonical_path, folder);
    });
    // history must not be null: it is dereferenced for every path outside the folders.
    return in_folder || history->is_record_audio_path(canonical_path.string());
  };
}

}  // namespace corvel::app
