#include "updater/update_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/task.h"
#include "runtime/timer.h"
#include "runtime/unique_fd.h"
#include "shell/app_handle.h"
#include "support/log.h"
#include "support/secure_extract.h"
#include "support/time.h"
#include "updater/install_tree.h"
#include "updater/package.h"
#include "updater/version.h"

namespace corvel::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "corvel_voice_lib::updater";
constexpr const char* kEvent = "update-status";
// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;

// "update-status" payload: keys in this order, absent ones left out.
Json status(const char* state) { return Json{{"state", state}}; }

Json error_status(const std::string& message) {
  return Json{{"state", "error"}, {"error", message}};
}

Json download_status(const char* state, const UpdateManifest& manifest, double progress,
                     bool with_notes) {
  Json payload = status(state);
  payload["version"] = manifest.version;
  if (with_notes && manifest.notes) payload["notes"] = *manifest.notes;
  payload["progress"] = progress;
  return payload;
}

double progress_of(std::uint64_t received, std::uint64_t size) {
  if (size == 0) return 0.0;
  return std::min(1.0, static_cast<double>(received) / static_cast<double>(size));
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// A folder only this user can enter, under `parent`.
Result<fs::path> make_private_folder(const fs::path& parent) {
  std::string pattern = (parent / "corvel-voice-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(std::strerror(errno));
  return fs::path(pattern);
}

Result<void> write_all(int fd, std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t written = ::write(fd, piece.data(), piece.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(std::strerror(errno));
    if (written == 0) return fail("no bytes written");
    piece.remove_prefix(static_cast<std::size_t>(written));
  }
  return success();
}

// Clears a flag when the scope ends.
class Release {
 public:
  explicit Release(std::atomic<bool>& flag) : flag_(flag) {}
  ~Release() { flag_.store(false); }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

InstallTarget InstallTarget::running() {
  std::error_code error;
  InstallTarget target;
  target.executable = fs::read_symlink("/proc/self/exe", error);
  target.pid = ::getpid();
  target.end_process = [] {
    log::flush();
    std::_Exit(0);
  };
  return target;
}

UpdateManager::UpdateManager(std::string current_version, UpdateConfig config)
    : current_version_(std::move(current_version)),
      current_parts_(version_parts(current_version_)),
      config_(std::move(config)) {}

Result<support::HttpResponse> UpdateManager::fetch_manifest() {
  support::HttpRequest request;
  request.url = config_.manifest_url +
                "?_t=" + std::to_string(std::max<std::int64_t>(0, support::unix_millis_now()));
  request.timeout = config_.timing.request_timeout;
  request.https_only = true;
  request.ca_file = config_.ca_file;
  std::string body;
  bool got_head = false;
  bool too_large = false;
  support::StreamHandlers handlers;
  handlers.on_head = [&](const support::HttpResponse&) {
    got_head = true;
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    if (body.size() + piece.size() > kMaxManifestBytes) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto response = client_.stream(request, handlers);
  if (too_large) {
    return fail("Parse error: the manifest is larger than " + std::to_string(kMaxManifestBytes) +
                " bytes");
  }
  if (!response) {
    return fail((got_head ? "Parse error: " : "Network error: ") + response.error());
  }
  response->body = std::move(body);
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
  auto newer = run_check(app, silent);
  if (!newer && !silent) app.emit(kEvent, error_status(newer.error()));
  return newer;
}

Result<bool> UpdateManager::run_check(shell::AppHandle& app, bool silent) {
  if (config_.manifest_url.empty()) {
    return fail("No update manifest address is configured in this build");
  }
  if (config_.public_key.empty()) return fail("No update signing key is configured in this build");
  auto response = fetch_manifest();
  if (!response) return std::move(response).take_error();
  if (response->status < 200 || response->status > 299) {
    std::string message = "HTTP " + support::status_with_reason(response->status);
    log::warn(kTarget, "[Updater] Manifest fetch failed: {}", message);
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
    if (!runtime::sleep_for(stop, manager->config_.timing.first_check_delay)) return;
    do {
      (void)manager->check_for_updates(app, true);
    } while (runtime::sleep_for(stop, manager->config_.timing.check_interval));
  });
}

Result<void> UpdateManager::download_update(shell::AppHandle& app) {
  Result<void> done = [&]() -> Result<void> {
    if (downloading_.exchange(true)) return fail("An update download is already running");
    Release release(downloading_);
    return run_download(app);
  }();
  if (!done) {
    log::warn(kTarget, "[Updater] Download failed: {}", done.error());
    app.emit(kEvent, error_status(done.error()));
  }
  return done;
}

void UpdateManager::forget_work_folder() {
  extracted_app_.set(std::nullopt);
  if (auto previous = work_folder_.get()) remove_quietly(*previous);
  work_folder_.set(std::nullopt);
}

Result<void> UpdateManager::run_download(shell::AppHandle& app) {
  if (config_.manifest_url.empty()) {
    return fail("No update manifest address is configured in this build");
  }
  if (config_.public_key.empty()) return fail("No update signing key is configured in this build");
  const std::optional<UpdateManifest> stored = manifest_.get();
  if (!stored) return fail("No update manifest available");
  const UpdateManifest& manifest = *stored;
  if (!is_safe_version_text(manifest.version)) {
    return fail("Invalid update version: " + manifest.version);
  }
  app.emit(kEvent, download_status("downloading", manifest, 0.0, true));

  // A new download starts from nothing: an earlier tree waiting for installation goes.
  forget_work_folder();
  auto work = make_private_folder(config_.temp_dir);
  if (!work) return fail("Failed to create temp dir: " + work.error());
  work_folder_.set(*work);
  const fs::path work_folder = *work;
  const auto failed = [&](std::string message) -> Result<void> {
    forget_work_folder();
    return fail(std::move(message));
  };

  const fs::path package = work_folder / ("Corvelion-" + manifest.version + ".zip");
  runtime::UniqueFd file(
      ::open(package.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) return failed(std::string("Failed to create file: ") + std::strerror(errno));

  support::HttpRequest request;
  request.url = manifest.url;
  request.https_only = true;
  request.ca_file = config_.ca_file;
  request.connect_timeout = config_.timing.package_connect_timeout;
  request.read_timeout = config_.timing.package_stall_timeout;
  Sha256 digest;
  std::uint64_t received = 0;
  std::optional<int> status_code;
  std::string write_error;
  support::StreamHandlers handlers;
  handlers.on_head = [&](const support::HttpResponse& head) {
    status_code = head.status;
    return head.status >= 200 && head.status <= 299;
  };
  handlers.on_data = [&](std::string_view piece) {
    if (piece.empty()) return true;
    digest.update(piece);
    if (auto written = write_all(file.get(), piece); !written) {
      write_error = written.error();
      return false;
    }
    received += piece.size();
    app.emit(kEvent, download_status("downloading", manifest, progress_of(received, manifest.size),
                                     false));
    return true;
  };
  auto response = client_.stream(request, handlers);
  if (!write_error.empty()) return failed("Write error: " + write_error);
  if (status_code && (*status_code < 200 || *status_code > 299)) {
    return failed("Download HTTP " + support::status_with_reason(*status_code));
  }
  if (!response) {
    return failed((status_code ? "Download stream error: " : "Download failed: ") +
                  response.error());
  }
  if (::close(file.release()) != 0) {
    return failed(std::string("Write error: ") + std::strerror(errno));
  }

  std::string expected = manifest.sha256;
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (digest.hex_digest() != expected) return failed("SHA-256 checksum mismatch");
  log::info(kTarget, "[Updater] SHA-256 verified");

  // The signature covers the package, so nothing unverified is ever unpacked.
  if (auto verified =
          verify_package_signature(package, manifest.signature.value_or(""), config_.public_key);
      !verified) {
    return failed("Code signature verification failed: " + verified.error());
  }
  log::info(kTarget, "[Updater] Code signature verified");

  const fs::path extract = work_folder / "extracted";
  std::error_code error;
  if (!fs::create_directory(extract, error)) {
    return failed("Failed to create extract dir: " +
                  (error ? error.message() : std::string("it exists already")));
  }
  if (auto unpacked =
          support::extract_archive_securely(package, extract, support::ArchiveFormat::zip,
                                            support::ArchiveLinks::inside_folder);
      !unpacked) {
    return failed("Extraction failed: " + unpacked.error());
  }
  auto tree = find_app_bundle(extract);
  if (!tree) return failed(tree.error());
  fs::remove(package, error);

  extracted_app_.set(*tree);
  app.emit(kEvent, download_status("ready", manifest, 1.0, true));
  return success();
}

Result<void> UpdateManager::install_update(shell::AppHandle& app, const InstallTarget& target) {
  auto installed = run_install(target);
  if (installed) return installed;  // only where end_process returns (tests)
  log::warn(kTarget, "[Updater] Installation failed: {}", installed.error());
  app.emit(kEvent, error_status(installed.error()));
  return installed;
}

Result<void> UpdateManager::run_install(const InstallTarget& target) {
  const std::optional<fs::path> new_tree = extracted_app_.get();
  if (!new_tree) return fail("No extracted update available");
  // The tree may have gone since the download (a later download, a cleaned temporary folder):
  // the installed tree must then stay as it is.
  if (!is_install_tree(*new_tree)) {
    return fail("The downloaded update is no longer available: " + new_tree->string());
  }
  const std::optional<fs::path> work_folder = work_folder_.get();
  if (!work_folder) return fail("No extracted update available");
  auto installed = current_app_bundle(target.executable);
  if (!installed) return std::move(installed).take_error();

  Replacement replacement;
  replacement.pid = target.pid;
  replacement.new_tree = *new_tree;
  replacement.installed_tree = *installed;
  replacement.executable = target.executable.lexically_relative(*installed);
  replacement.work_folder = *work_folder;
  if (auto launched = launch_replacement(replacement); !launched) return launched;
  log::info(kTarget, "[Updater] Replacement script spawned, exiting...");
  if (target.end_process) target.end_process();
  return success();
}

}  // namespace corvel::updater
