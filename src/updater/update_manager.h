#pragma once
// The update component: knows the running version, checks the published manifest, keeps the
// manifest of the last check that offered a newer version, downloads and verifies the package it
// names and installs the unpacked tree. Built once at start-up and shared; it synchronises
// itself, so checks may overlap (downloads may not: one at a time).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"
#include "support/transfer_pace.h"
#include "updater/update_manifest.h"

namespace corvel::shell {
class AppHandle;
}

namespace corvel::updater {

struct UpdateTiming {
  std::chrono::milliseconds first_check_delay{std::chrono::seconds(10)};
  std::chrono::milliseconds check_interval{std::chrono::hours(24)};
  // The manifest request as a whole.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The package may take as long as it keeps arriving at this pace.
  support::TransferPace package;
};

// Ceilings on what a package may occupy, well above a real one.
struct UpdateLimits {
  std::uint64_t max_package_bytes = CORVEL_UPDATE_MAX_PACKAGE_BYTES;  // a build setting
  std::uint64_t max_unpacked_bytes = std::uint64_t{2} << 30;
  std::uint64_t max_unpacked_entries = 100000;
};

// What install_update replaces and how the process ends; running() is this process.
struct InstallTarget {
  std::filesystem::path executable;
  pid_t pid = 0;
  std::function<void()> end_process;

  static InstallTarget running();
};

struct UpdateConfig {
  std::string manifest_url;  // empty: updates are off
  std::string public_key;    // Base64 of the raw Ed25519 key that signs packages; empty: off
  std::string ca_file;       // trust anchors in place of the system's (tests only)
  // The application's own temporary folder; the updater keeps one private folder in it.
  std::filesystem::path temp_dir = "/tmp";
  UpdateTiming timing;
  UpdateLimits limits;
  InstallTarget install_target = InstallTarget::running();

  bool updates_on() const { return !manifest_url.empty() && !public_key.empty(); }
};

inline constexpr const char* kNoUpdateSourceText = "This build has no update source";

class UpdateManager {
 public:
  UpdateManager(std::string current_version, UpdateConfig config);
  ~UpdateManager();
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  const std::string& current_version() const;
  const std::vector<std::uint32_t>& current_version_parts() const;
  std::optional<UpdateManifest> manifest();
  std::optional<std::filesystem::path> extracted_app();

  // Fetches the manifest and compares versions; true when a newer version is offered (its
  // manifest is then stored). Emits "update-status": "available" always (with "installBlocked"
  // when the installed tree is not ours to replace), "checking", "not-available" and "error" only
  // when not silent. A version already downloading or downloaded keeps its state: no
  // "available"; a check that is not silent repeats the download's last status instead. A build
  // with updates off answers kNoUpdateSourceText, in one "error" event when not silent. Any
  // thread but the main one.
  Result<bool> check_for_updates(shell::AppHandle& app, bool silent);

  // Clears what an earlier run left (the private update folder, and the copies an interrupted
  // replacement left beside the installed tree), then one task for the life of the process:
  // after first_check_delay the reason an earlier installation failed, if any, as "error", and
  // the first silent check, then one every check_interval. With updates off there is no task.
  // Returns at once.
  static void start_background_check(std::shared_ptr<UpdateManager> manager, shell::AppHandle& app);

  // Downloads the stored manifest's package into a private work folder, checking its SHA-256 as
  // it streams and then its signature, unpacks it and stores the install tree found in it.
  // "downloading" events as it goes, then "ready"; any failure emits "error" with the text the
  // call fails with. A second download while one runs is refused without an event.
  Result<void> download_update(shell::AppHandle& app);

  // Checks that the installed tree can be replaced, writes the replacement script beside the
  // downloaded tree, starts it detached and ends the process; returns only on failure (then
  // "error" is emitted too), or when the target's end_process returns.
  Result<void> install_update(shell::AppHandle& app);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::updater
