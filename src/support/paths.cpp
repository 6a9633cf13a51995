/*
 * Reads the base folders from the environment and derives the application's own folders from them
 * by joining names. resolve_paths() settles the home folder first, since the XDG fallbacks are
 * built on it. No folder is created or checked here, so a returned path may not exist yet.
 */
#include "support/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace corvel::support {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> home_from_password_database() {
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest; 16384 bytes are used then.
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry yields 0 with `found` null, so both are tested. The entry's strings
  // lie in `buffer`, hence the copy into a path before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

// The XDG base-directory rule: a variable that is unset, empty or not absolute is ignored.
fs::path xdg_folder(const char* name, const fs::path& fallback) {
  const auto value = environment(name);
  if (!value || !fs::path(*value).is_absolute()) return fallback;
  return *value;
}

}  // namespace

fs::path Paths::app_data_dir() const { return data_dir / kBundleIdentifier; }
fs::path Paths::log_dir() const { return state_dir / kBundleIdentifier; }
fs::path Paths::log_file() const { return log_dir() / (std::string(kProductName) + ".log"); }
// Built on `home`, not `cache_dir`, so XDG_CACHE_HOME does not move the models.
fs::path Paths::model_cache_dir() const { return home / ".cache" / "corvel-voice" / "models"; }
fs::path Paths::speaker_models_dir() const { return home / ".corvel-voice" / "models"; }
fs::path Paths::service_data_dir() const { return data_dir / "corvel-voice"; }
// Joining onto an empty temp_dir would give the relative path "corvel-voice", under the working
// directory.
fs::path Paths::app_temp_dir() const { return temp_dir.empty() ? fs::path() : temp_dir / "corvel-voice"; }

Paths Paths::under(const fs::path& root) {
  // Positional: the order must match the fields' declaration order in Paths.
  return Paths{root / "home", root / "data", root / "state", root / "cache", root / "tmp"};
}

Result<Paths> resolve_paths() {
  std::optional<fs::path> home = environment("HOME");
  if (!home) home = home_from_password_database();
  if (!home) return fail("Could not find home directory");

  Paths paths;
  paths.home = *home;
  paths.data_dir = xdg_folder("XDG_DATA_HOME", *home / ".local" / "share");
  paths.state_dir = xdg_folder("XDG_STATE_HOME", *home / ".local" / "state");
  paths.cache_dir = xdg_folder("XDG_CACHE_HOME", *home / ".cache");
  paths.temp_dir = environment("TMPDIR").value_or("/tmp");
  return paths;
}

}  // namespace corvel::support
