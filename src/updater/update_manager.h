#pragma once
// The update component: knows the running version, checks the published manifest and keeps the
// manifest of the last check that offered a newer version. Built once at start-up and shared; it
// synchronises itself, so checks may overlap.
#include <chrono>
#include <cstdint>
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
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

class UpdateManager {
 public:
  // An empty manifest address makes every check fail with a text saying so.
  UpdateManager(std::string current_version, std::string manifest_url, UpdateTiming timing = {});
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  const std::string& current_version() const { return current_version_; }
  const std::vector<std::uint32_t>& current_version_parts() const { return current_parts_; }
  std::optional<UpdateManifest> manifest() { return manifest_.get(); }

  // Fetches the manifest and compares versions; true when a newer version is offered (its
  // manifest is then stored). Emits "update-status": "available" always, "checking",
  // "not-available" and "error" only when not silent. Any thread but the main one.
  Result<bool> check_for_updates(shell::AppHandle& app, bool silent);

  // One task for the life of the process: the first silent check after first_check_delay, then
  // one every check_interval. Returns at once.
  static void start_background_check(std::shared_ptr<UpdateManager> manager, shell::AppHandle& app);

 private:
  Result<support::HttpResponse> fetch_manifest();
  bool offer(shell::AppHandle& app, UpdateManifest manifest);

  std::string current_version_;
  std::vector<std::uint32_t> current_parts_;
  std::string manifest_url_;
  UpdateTiming timing_;
  support::HttpClient client_;
  runtime::Guarded<std::optional<UpdateManifest>> manifest_;
};

}  // namespace corvel::updater
