#include "updater/update_manager.h"

#include <algorithm>

#include "runtime/task.h"
#include "runtime/timer.h"
#include "shell/app_handle.h"
#include "support/log.h"
#include "support/time.h"
#include "updater/version.h"

namespace corvel::updater {

namespace {

constexpr const char* kTarget = "corvel_voice_lib::updater";
constexpr const char* kEvent = "update-status";

// "update-status" payload: keys in this order, absent ones left out.
Json status(const char* state) { return Json{{"state", state}}; }

}  // namespace

UpdateManager::UpdateManager(std::string current_version, std::string manifest_url,
                             UpdateTiming timing)
    : current_version_(std::move(current_version)),
      current_parts_(version_parts(current_version_)),
      manifest_url_(std::move(manifest_url)),
      timing_(timing) {}

Result<support::HttpResponse> UpdateManager::fetch_manifest() {
  if (manifest_url_.empty()) {
    return fail("No update manifest address is configured in this build");
  }
  support::HttpRequest request;
  request.url = manifest_url_ +
                "?_t=" + std::to_string(std::max<std::int64_t>(0, support::unix_millis_now()));
  request.timeout = timing_.request_timeout;
  auto response = client_.send(request);
  if (!response) return fail("Network error: " + response.error());
  return response;
}

bool UpdateManager::offer(shell::AppHandle& app, UpdateManifest manifest) {
  if (!is_newer(version_parts(manifest.version), current_parts_)) {
    log::info(kTarget, "[Updater] Already up-to-date ({})", current_version_);
    return false;
  }
  log::info(kTarget, "[Updater] Update available: {} -> {}", current_version_, manifest.version);
  Json payload = status("available");
  payload["version"] = manifest.version;
  if (manifest.notes) payload["notes"] = *manifest.notes;
  app.emit(kEvent, payload);
  manifest_.set(std::move(manifest));
  return true;
}

Result<bool> UpdateManager::check_for_updates(shell::AppHandle& app, bool silent) {
  if (!silent) app.emit(kEvent, status("checking"));
  auto response = fetch_manifest();
  if (!response) return std::move(response).take_error();
  if (response->status < 200 || response->status > 299) {
    std::string message = "HTTP " + support::status_with_reason(response->status);
    log::warn(kTarget, "[Updater] Manifest fetch failed: {}", message);
    if (!silent) app.emit(kEvent, Json{{"state", "error"}, {"error", message}});
    return fail(message);
  }
  auto manifest = read_update_manifest(response->body);
  if (!manifest) return fail("Parse error: " + manifest.error());
  bool newer = offer(app, std::move(*manifest));
  if (!newer && !silent) app.emit(kEvent, status("not-available"));
  return newer;
}

void UpdateManager::start_background_check(std::shared_ptr<UpdateManager> manager,
                                           shell::AppHandle& app) {
  runtime::spawn("update-check", [manager = std::move(manager), &app](std::stop_token stop) {
    if (!runtime::sleep_for(stop, manager->timing_.first_check_delay)) return;
    do {
      (void)manager->check_for_updates(app, true);
    } while (runtime::sleep_for(stop, manager->timing_.check_interval));
  });
}

}  // namespace corvel::updater
