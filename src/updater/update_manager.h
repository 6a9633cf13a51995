#pragma once
// The update component: knows the running version, checks the published manifest, keeps the
// manifest of the last check that offered a newer version, downloads and verifies the package it
// names and installs the unpacked tree. Built once at start-up and shared; it synchronises
// itself, so checks may overlap (downloads may not: one at a time).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/guarded.h"
#include "support/http_client.h"
#include "support/result.h"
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
  // The package may take as long as it keeps arriving: a limit on connecting, and one on a
  // transfer that stalls (no byte for this long).
  std::chrono::milliseconds package_connect_timeout{std::chrono::seconds(30)};
  std::chrono::seconds package_stall_timeout{30};
};

struct UpdateConfig {
  std::string manifest_url;  // empty: updates are off
  std::string public_key;    // Base64 of the raw Ed25519 key that signs packages; empty: off
  std::string ca_file;       // trust anchors in place of the system's (tests only)
  std::filesystem::path temp_dir = "/tmp";  // the application passes its own temporary folder
  UpdateTiming timing;
};

// What install_update replaces and how the process ends; running() is this process.
struct InstallTarget {
  std::filesystem::path executable;
  pid_t pid = 0;
  std::function<void()> end_process;

  static InstallTarget running();
};

class UpdateManager {
 public:
  UpdateManager(std::string current_version, UpdateConfig config);
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  const std::string& current_version() const { return current_version_; }
  const std::vector<std::uint32_t>& current_version_parts() const { return current_parts_; }
  std::optional<UpdateManifest> manifest() { return manifest_.get(); }
  std::optional<std::filesystem::path> extracted_app() { return extracted_app_.get(); }

  // Fetches the manifest and compares versions; true when a newer version is offered (its
  // manifest is then stored). Emits "update-status": "available" always, "checking",
  // "not-available" and "error" only when not silent. Any thread but the main one.
  Result<bool> check_for_updates(shell::AppHandle& app, bool silent);

  // One task for the life of the process: the first silent check after first_check_delay, then
  // one every check_interval. Returns at once.
  static void start_background_check(std::shared_ptr<UpdateManager> manager, shell::AppHandle& app);

  // Downloads the stored manifest's package into a private work folder, checking its SHA-256 as
  // it streams and then its signature, unpacks it and stores the install tree found in it.
  // "downloading" events as it goes, then "ready"; any failure emits "error" with the text the
  // call fails with. A second download while one runs is refused.
  Result<void> download_update(shell::AppHandle& app);

  // Writes the replacement script beside the downloaded tree, starts it detached and ends the
  // process; returns only on failure (then "error" is emitted too), or when the target's
  // end_process returns.
  Result<void> install_update(shell::AppHandle& app,
                              const InstallTarget& target = InstallTarget::running());

 private:
  Result<support::HttpResponse> fetch_manifest();
  Result<bool> run_check(shell::AppHandle& app, bool silent);
  bool offer(shell::AppHandle& app, UpdateManifest manifest);
  Result<void> run_download(shell::AppHandle& app);
  Result<void> run_install(const InstallTarget& target);
  void forget_work_folder();

  std::string current_version_;
  std::vector<std::uint32_t> current_parts_;
  UpdateConfig config_;
  support::HttpClient client_;
  runtime::Guarded<std::optional<UpdateManifest>> manifest_;
  runtime::Guarded<std::optional<std::filesystem::path>> extracted_app_;
  // The private folder of the last download; the next download removes it first.
  runtime::Guarded<std::optional<std::filesystem::path>> work_folder_;
  std::atomic<bool> downloading_{false};
};

}  // namespace corvel::updater
