#pragma once
// The folders the system reads and writes, resolved once from the environment (XDG rules) and
// passed to components, so tests hand them temporary folders instead.
#include <filesystem>

#include "support/result.h"

namespace corvel::support {

inline constexpr const char* kBundleIdentifier = "app.quillhorn.corvelvoice";
inline constexpr const char* kProductName = "Corvelion";
inline constexpr const char* kVersion = "0.11.1";

struct Paths {
  std::filesystem::path home;        // the user's home folder
  std::filesystem::path data_dir;    // ${XDG_DATA_HOME:-~/.local/share}
  std::filesystem::path state_dir;   // ${XDG_STATE_HOME:-~/.local/state}
  std::filesystem::path cache_dir;   // ${XDG_CACHE_HOME:-~/.cache}
  std::filesystem::path temp_dir;    // ${TMPDIR:-/tmp}; empty when no private folder could be made

  // data_dir / app.quillhorn.corvelvoice: history.db, audio/, chat-images/.
  std::filesystem::path app_data_dir() const;
  // state_dir / app.quillhorn.corvelvoice: Corvelion.log.
  std::filesystem::path log_dir() const;
  std::filesystem::path log_file() const;
  // home / .cache/corvel-voice/models: one folder per catalog model.
  std::filesystem::path model_cache_dir() const;
  // home / .corvel-voice/models: speaker and voice-activity model files.
  std::filesystem::path speaker_models_dir() const;
  // data_dir / corvel-voice: the server's PID file lives here.
  std::filesystem::path service_data_dir() const;
  // temp_dir / corvel-voice: temporary recordings and work files; empty with temp_dir.
  std::filesystem::path app_temp_dir() const;

  // All folders under one root (tests): root/home, root/data, root/state, root/cache, root/tmp.
  static Paths under(const std::filesystem::path& root);
};

// Resolves the folders from HOME and the XDG variables; fails when no home folder is known.
Result<Paths> resolve_paths();

}  // namespace corvel::support
