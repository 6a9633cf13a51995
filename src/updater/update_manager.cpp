/*
 * Looks for a newer version, downloads and verifies its package, and hands the unpacked tree to a
 * script that replaces the running installation. A check fetches the manifest and, if it is newer,
 * stores it in manifest_; a download works from that stored manifest and leaves the verified
 * tree's path in extracted_app_; an installation needs that path, so the three run in this order.
 * Progress and failures go out as update-status events. The background task and the application's
 * own calls share this state, which is why it sits behind guarded fields, an atomic flag and a
 * mutex.
 */
#include "updater/update_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "runtime/guarded.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "runtime/unique_fd.h"
#include "shell/app_handle.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/log.h"
#include "support/private_files.h"
#include "support/secure_extract.h"
#include "support/time.h"
#include "updater/install_tree.h"
#include "updater/package.h"
#include "updater/version.h"

namespace corvel::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEvent = "update-status";
// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;
constexpr const char* kAlreadyDownloading = "An update download is already running";
// In the private update folder: the one download's work folder, and what the replacement script
// leaves for the next start when it fails.
constexpr const char* kWorkFolder = "download";
// run_install hands this path to the script, and start_background_check reads the file at the next
// start, before it empties the folder.
constexpr const char* kFailureReport = "install-failed.txt";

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

// Without an announced size the fraction is unknown and stays 0.0 until the ready status sets 1.0.
// 512 of 2048 bytes give 0.25.
double progress_of(std::uint64_t received, std::uint64_t size) {
  if (size == 0) return 0.0;
  return std::min(1.0, static_cast<double>(received) / static_cast<double>(size));
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// write may take only part of the piece, so the loop drops what was taken and goes on: of 4096
// bytes with 1000 written, 3096 remain. An interrupted call is repeated. Zero bytes written counts
// as a failure, since repeating it could loop forever.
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

// Changes ASCII letters only, whatever the locale. A manifest may give its digest in capitals,
// while hex_digest writes small letters.
std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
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
  // _Exit skips destructors and atexit handlers, so the log is flushed by hand first. It does not
  // return, so with this target nothing after the end_process call in run_install is reached.
  target.end_process = [] {
    log::flush();
    std::_Exit(0);
  };
  return target;
}

// The state and the work behind the public methods. Version and configuration are set at
// construction and only read afterwards, so they need no lock, unlike what checks and downloads
// write.
struct UpdateManager::Impl {
  // current_parts_ is computed from the member, as the parameter has already been moved from;
  // current_version_ must therefore stay declared before it.
  Impl(std::string current_version, UpdateConfig config)
      : current_version_(std::move(current_version)),
        current_parts_(version_parts(current_version_)),
        config_(std::move(config)) {}

  Result<bool> check_for_updates(shell::AppHandle& app, bool silent);
  Result<void> download_update(shell::AppHandle& app);
  Result<void> install_update(shell::AppHandle& app);
  Result<support::HttpResponse> fetch_manifest();
  Result<bool> run_check(shell::AppHandle& app, bool silent);
  bool offer(shell::AppHandle& app, UpdateManifest manifest, bool silent);
  void emit_download_status(shell::AppHandle& app, const Json& payload);
  std::optional<std::string> install_blocked();
  Result<void> run_download(shell::AppHandle& app, const UpdateManifest& manifest);
  Result<std::string> stream_package(shell::AppHandle& app, const UpdateManifest& manifest,
                                     const std::filesystem::path& package);
  Result<std::filesystem::path> unpack_package(const UpdateManifest& manifest,
                                               const std::filesystem::path& package);
  Result<void> run_install();
  Result<std::filesystem::path> update_folder();
  void clear_update_folder();

  std::string current_version_;
  std::vector<std::uint32_t> current_parts_;
  UpdateConfig config_;
  support::HttpClient client_;
  runtime::Guarded<std::optional<UpdateManifest>> manifest_;
  // Holds a path only once digest, signature and version have been checked. clear_update_folder
  // empties it before deleting the files, so a tree about to go is no longer offered to
  // run_install.
  runtime::Guarded<std::optional<std::filesystem::path>> extracted_app_;
  // Why the installation of an earlier run failed, until it has been shown.
  runtime::Guarded<std::optional<std::string>> earlier_failure_;
  // Set for the length of one download_update call; a second call meanwhile is refused, as both
  // would use the same work folder.
  std::atomic<bool> downloading_{false};
  // The download's last "downloading" or "ready" status while it stands. Its lock is held across
  // the emission (which only queues the event) so that a check's repeat of it never overtakes a
  // later status of the download.
  std::mutex download_status_mutex_;
  std::optional<Json> download_status_;
};

UpdateManager::UpdateManager(std::string current_version, UpdateConfig config)
    : impl_(std::make_unique<Impl>(std::move(current_version), std::move(config))) {}

UpdateManager::~UpdateManager() = default;

const std::string& UpdateManager::current_version() const { return impl_->current_version_; }
const std::vector<std::uint32_t>& UpdateManager::current_version_parts() const {
  return impl_->current_parts_;
}
std::optional<UpdateManifest> UpdateManager::manifest() { return impl_->manifest_.get(); }
std::optional<fs::path> UpdateManager::extracted_app() { return impl_->extracted_app_.get(); }

Result<bool> UpdateManager::check_for_updates(shell::AppHandle& app, bool silent) {
  return impl_->check_for_updates(app, silent);
}
Result<void> UpdateManager::download_update(shell::AppHandle& app) { return impl_->download_update(app); }
Result<void> UpdateManager::install_update(shell::AppHandle& app) { return impl_->install_update(app); }

// Each operation calls this anew instead of keeping the path, so the folder's privacy is checked
// again every time. For user id 1000 the folder is "update-1000" below the configured temporary
// folder.
Result<fs::path> UpdateManager::Impl::update_folder() {
  // One folder per user, only that user's, on a path no one else may rename in: its name alone is
  // never trusted. Without a private temporary folder there is none.
  const fs::path folder =
      config_.temp_dir.empty() ? fs::path() : config_.temp_dir / ("update-" + std::to_string(::geteuid()));
  if (auto made = support::ensure_private_folder(folder); !made) return std::move(made).take_error();
  return folder;
}

// Empties the folder but keeps the folder itself; the work folder, an unpacked tree and the
// failure report all go. Failed deletions are not reported here: run_download notices a leftover
// work folder when its mkdir fails.
void UpdateManager::Impl::clear_update_folder() {
  extracted_app_.set(std::nullopt);
  auto folder = update_folder();
  if (!folder) return;
  std::error_code error;
  for (fs::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
    remove_quietly(it->path());
  }
}

Result<support::HttpResponse> UpdateManager::Impl::fetch_manifest() {
  support::HttpRequest request;
  // The changing query value makes each request's address new, so a cache on the way does not
  // answer with an old manifest. A clock set before 1970 would give a negative number and counts
  // as 0.
  request.url = config_.manifest_url +
                "?_t=" + std::to_string(std::max<std::int64_t>(0, support::unix_millis_now()));
  request.timeout = config_.timing.request_timeout;
  request.https_only = true;
  request.ca_file = config_.ca_file;
  std::string body;
  // Sorts failures for the message: before the response head arrives they are network errors,
  // after it parse errors.
  bool got_head = false;
  bool too_large = false;
  support::StreamHandlers handlers;
  handlers.on_head = [&](const support::HttpResponse&) {
    got_head = true;
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    // Tested before the append, so the body never grows past the limit: with 65000 bytes held, a
    // piece of 600 would make 65600, over 65536, and ends the transfer.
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

// An executable outside an install tree, or an unreadable marker, gives nullopt: only a recorded
// package manager blocks at this point, and run_install makes its own checks later.
std::optional<std::string> UpdateManager::Impl::install_blocked() {
  auto tree = current_app_bundle(config_.install_target.executable);
  if (!tree) return std::nullopt;
  auto marker = read_install_marker(*tree);
  if (marker && marker->managed_by) return std::string(kPackageManagerText);
  return std::nullopt;
}

// Stores the manifest only if it is newer than the running version; otherwise one stored by an
// earlier check stays. True means newer, even when a silent check emits nothing because that
// version's download already stands.
bool UpdateManager::Impl::offer(shell::AppHandle& app, UpdateManifest manifest, bool silent) {
  if (!is_newer(version_parts(manifest.version), current_parts_)) {
    log::info(log::target::kUpdater, "[Updater] Already up-to-date ({})", current_version_);
    return false;
  }
  log::info(log::target::kUpdater, "[Updater] Update available: {} -> {}", current_version_,
            manifest.version);
  Json payload = status("available");
  payload["version"] = manifest.version;
  if (manifest.notes) payload["notes"] = *manifest.notes;
  if (auto blocked = install_blocked()) payload["installBlocked"] = *blocked;
  {
    // "available" would take the page back to a download it has running or finished.
    std::lock_guard lock(download_status_mutex_);
    // For the version being downloaded or ready, a silent check stays quiet and a manual one
    // repeats the remembered status; a different version is announced as available.
    if (download_status_ && (*download_status_)["version"] == manifest.version) {
      if (!silent) app.emit(kEvent, *download_status_);
    } else {
      app.emit(kEvent, payload);
    }
  }
  // Moved last, since the lines above still read it. From here on a new download takes this
  // version.
  manifest_.set(std::move(manifest));
  return true;
}

// Remembers the payload only while the download is running or finished; an error clears it, so the
// next check announces the version as available again.
void UpdateManager::Impl::emit_download_status(shell::AppHandle& app, const Json& payload) {
  std::lock_guard lock(download_status_mutex_);
  const bool standing = payload["state"] == "downloading" || payload["state"] == "ready";
  download_status_ = standing ? std::optional<Json>(payload) : std::nullopt;
  app.emit(kEvent, payload);
}

// A silent check returns its errors without emitting them. A manual one emits checking first and
// then its outcome: available, a repeated download status, not-available or an error.
Result<bool> UpdateManager::Impl::check_for_updates(shell::AppHandle& app, bool silent) {
  if (!config_.updates_on()) {
    if (!silent) app.emit(kEvent, error_status(kNoUpdateSourceText));
    return fail(kNoUpdateSourceText);
  }
  if (!silent) app.emit(kEvent, status("checking"));
  auto newer = run_check(app, silent);
  if (!newer && !silent) app.emit(kEvent, error_status(newer.error()));
  return newer;
}

Result<bool> UpdateManager::Impl::run_check(shell::AppHandle& app, bool silent) {
  auto response = fetch_manifest();
  if (!response) return std::move(response).take_error();
  if (response->status < 200 || response->status > 299) {
    std::string message = "HTTP " + support::status_with_reason(response->status);
    log::warn(log::target::kUpdater, "[Updater] Manifest fetch failed: {}", message);
    return fail(message);
  }
  auto manifest = read_update_manifest(response->body);
  if (!manifest) return fail("Parse error: " + manifest.error());
  // The same rule as the download's file name, so nothing is offered that cannot be fetched.
  if (!is_safe_version_text(manifest->version)) {
    return fail("Parse error: invalid update version: " + manifest->version);
  }
  bool newer = offer(app, std::move(*manifest), silent);
  if (!newer && !silent) app.emit(kEvent, status("not-available"));
  return newer;
}

// Reading the report and cleaning up run on the calling thread; only the checks run in the task.
// The task owns a share of the manager and so keeps it alive, but it holds app by reference, so
// app must outlive it.
void UpdateManager::start_background_check(std::shared_ptr<UpdateManager> manager,
                                           shell::AppHandle& app) {
  Impl& state = *manager->impl_;
  auto folder = state.update_folder();
  if (!folder) log::warn(log::target::kUpdater, "[Updater] {}", folder.error());
  {
    // Read before clear_update_folder, which deletes the report with everything else. Without a
    // folder the empty path fails to open and the report is empty.
    std::ifstream in(folder ? *folder / kFailureReport : fs::path());
    std::string report{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    while (!report.empty() && report.back() == '\n') report.pop_back();
    if (!report.empty()) state.earlier_failure_.set(report);
  }
  // What a replacement script still at work holds is its own until it ends.
  if (!folder || !replacement_holds(*folder / kWorkFolder)) {
    state.clear_update_folder();
    if (auto installed = current_app_bundle(state.config_.install_target.executable)) {
      remove_interrupted_copies(*installed);
    }
  }
  // The cleaning above happens even with updates switched off; only the checks, and with them the
  // notice of an earlier failure, are left out.
  if (!state.config_.updates_on()) return;
  runtime::spawn("update-check", [manager = std::move(manager), &app](std::stop_token stop) {
    if (!runtime::sleep_for(stop, manager->impl_->config_.timing.first_check_delay)) return;
    // Shown after the first delay and before the first check, whose silent errors emit nothing,
    // and then dropped so that it appears once.
    if (auto failure = manager->impl_->earlier_failure_.get()) {
      log::warn(log::target::kUpdater, "[Updater] The last installation failed: {}", *failure);
      app.emit(kEvent, error_status(*failure));
      manager->impl_->earlier_failure_.set(std::nullopt);
    }
    do {
      (void)manager->check_for_updates(app, true);
    } while (runtime::sleep_for(stop, manager->impl_->config_.timing.check_interval));
  });
}

Result<void> UpdateManager::Impl::download_update(shell::AppHandle& app) {
  // exchange sets the flag and tells whether it was set before, in one step, so of two
  // simultaneous calls just one goes on. Release comes after that test; created earlier, it would
  // let the refused call clear the running download's flag.
  if (downloading_.exchange(true)) return fail(kAlreadyDownloading);
  Release release(downloading_);
  // The lambda gives its failures one way out, where they are logged and emitted. The refusal
  // above stays outside, because an error status would wipe the running download's remembered one.
  Result<void> done = [&]() -> Result<void> {
    if (!config_.updates_on()) return fail(kNoUpdateSourceText);
    // A copy, so a check that stores another manifest meanwhile does not change the download under
    // way.
    const std::optional<UpdateManifest> manifest = manifest_.get();
    if (!manifest) return fail("No update manifest available");
    return run_download(app, *manifest);
  }();
  if (!done) {
    log::warn(log::target::kUpdater, "[Updater] Download failed: {}", done.error());
    emit_download_status(app, error_status(done.error()));
  }
  return done;
}

// The order is fixed: stream, compare the digest, check the signature, unpack, then publish the
// path. A failure once the work folder is made empties the whole update folder.
Result<void> UpdateManager::Impl::run_download(shell::AppHandle& app, const UpdateManifest& manifest) {
  emit_download_status(app, download_status("downloading", manifest, 0.0, true));
  // A new download starts from nothing: an earlier tree waiting for installation goes.
  clear_update_folder();
  auto folder = update_folder();
  if (!folder) return fail("Failed to create temp dir: " + folder.error());
  const fs::path work = *folder / kWorkFolder;
  // mkdir fails if the name exists already, so a leftover that could not be removed stops the
  // download instead of mixing with it. Mode 0700 keeps other users out.
  if (::mkdir(work.c_str(), 0700) != 0) {
    return fail(std::string("Failed to create temp dir: ") + std::strerror(errno));
  }
  // Whatever fails from here leaves nothing behind.
  const auto failed = [&](std::string message) -> Result<void> {
    clear_update_folder();
    return fail(std::move(message));
  };
  const fs::path package = work / ("Corvelion-" + manifest.version + ".zip");
  auto digest = stream_package(app, manifest, package);
  if (!digest) return failed(digest.error());
  if (*digest != lower_case(manifest.sha256)) return failed("SHA-256 checksum mismatch");
  log::info(log::target::kUpdater, "[Updater] SHA-256 verified");
  // The signature covers the package, so nothing unverified is ever unpacked.
  if (auto verified =
          verify_package_signature(package, manifest.signature.value_or(""), config_.public_key);
      !verified) {
    return failed("Code signature verification failed: " + verified.error());
  }
  log::info(log::target::kUpdater, "[Updater] Code signature verified");
  auto tree = unpack_package(manifest, package);
  if (!tree) return failed(tree.error());
  // Set before the ready status goes out, so an installation started in answer to that event finds
  // the tree.
  extracted_app_.set(*tree);
  emit_download_status(app, download_status("ready", manifest, 1.0, true));
  return success();
}

// Writes the package to `package` as it arrives, within the size ceiling and the minimum rate;
// answers its SHA-256 digest.
Result<std::string> UpdateManager::Impl::stream_package(shell::AppHandle& app,
                                                  const UpdateManifest& manifest,
                                                  const fs::path& package) {
  const std::uint64_t ceiling = config_.limits.max_package_bytes;
  const std::string too_large =
      "Download failed: the update package is larger than " + std::to_string(ceiling) + " bytes";
  if (manifest.size > ceiling) return fail(too_large);
  // Bytes past the size the manifest announces (0 announces none) cannot be that package.
  const auto oversized = [&](std::uint64_t bytes) -> std::optional<std::string> {
    if (bytes > ceiling) return too_large;
    if (manifest.size > 0 && bytes > manifest.size) {
      return "Download failed: the update package is larger than the announced " +
             std::to_string(manifest.size) + " bytes";
    }
    return std::nullopt;
  };
  runtime::UniqueFd file(
      ::open(package.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) return fail(std::string("Failed to create file: ") + std::strerror(errno));

  support::HttpRequest request;
  request.url = manifest.url;
  request.https_only = true;
  request.ca_file = config_.ca_file;
  config_.timing.package.apply_to(request);
  Sha256 digest;
  std::uint64_t received = 0;
  support::RateWindow rate(config_.timing.package);
  std::optional<int> status_code;
  std::optional<std::string> stopped;  // why the download ended the transfer itself
  support::StreamHandlers handlers;
  handlers.on_head = [&](const support::HttpResponse& head) {
    // Kept because a status outside 200 to 299 ends the transfer from here; the code is then
    // reported below instead of the client's error.
    status_code = head.status;
    rate.open();
    const bool ok = head.status >= 200 && head.status <= 299;
    // An oversized package that declares its length is refused before its body is taken; without
    // that header the pieces are counted as they arrive.
    if (ok && head.content_length) stopped = oversized(*head.content_length);
    return ok && !stopped;
  };
  handlers.on_data = [&](std::string_view piece) {
    if (piece.empty()) return true;
    // Counts the piece before it is written: with 1000 bytes announced and 900 received, a piece
    // of 200 makes 1100 and is refused, so the file never exceeds either limit.
    stopped = oversized(received + piece.size());
    if (stopped) return false;
    if (!rate.admit(piece.size())) {
      stopped = "Download stream error: the package arrives slower than " +
                std::to_string(config_.timing.package.min_bytes_per_second) + " bytes a second";
      return false;
    }
    digest.update(piece);
    if (auto written = write_all(file.get(), piece); !written) {
      stopped = "Write error: " + written.error();
      return false;
    }
    received += piece.size();
    emit_download_status(
        app, download_status("downloading", manifest, progress_of(received, manifest.size), false));
    return true;
  };
  auto response = client_.stream(request, handlers);
  // The order decides which reason is told: the handlers' own first, then a bad status, then the
  // client's error. Fewer bytes than announced are not tested for here; the digest comparison in
  // run_download fails on them.
  if (stopped) return fail(*stopped);
  if (status_code && (*status_code < 200 || *status_code > 299)) {
    return fail("Download HTTP " + support::status_with_reason(*status_code));
  }
  if (!response) {
    return fail((status_code ? "Download stream error: " : "Download failed: ") + response.error());
  }
  // Closed by hand because close can report a write that failed late; release gives up ownership,
  // so UniqueFd does not close the descriptor a second time.
  if (::close(file.release()) != 0) return fail(std::string("Write error: ") + std::strerror(errno));
  return digest.hex_digest();
}

// Unpacks the verified package within the unpack limits and answers the install tree in it,
// which must be of the offered version: the signature covers the tree, not the manifest, so an
// older signed tree offered under a newer version is refused here.
Result<fs::path> UpdateManager::Impl::unpack_package(const UpdateManifest& manifest,
                                               const fs::path& package) {
  const fs::path extract = package.parent_path() / "extracted";
  std::error_code error;
  // create_directory answers false without an error when the folder exists already, hence the
  // second text.
  if (!fs::create_directory(extract, error)) {
    return fail("Failed to create extract dir: " +
                (error ? error.message() : std::string("it exists already")));
  }
  support::ExtractLimits limits;
  limits.max_bytes = config_.limits.max_unpacked_bytes;
  limits.max_entries = config_.limits.max_unpacked_entries;
  // The tree keeps the modes it was packaged with, so an installation others run stays theirs
  // to run; until then it lies in the private update folder, out of their reach.
  if (auto unpacked = support::extract_archive_securely(
          package, extract, support::ArchiveFormat::zip, support::ArchiveLinks::inside_folder,
          limits, support::ArchiveModes::as_packaged);
      !unpacked) {
    return fail("Extraction failed: " + unpacked.error());
  }
  auto tree = find_app_bundle(extract);
  if (!tree) return tree;
  auto marker = read_install_marker(*tree);
  if (!marker) return fail(marker.error());
  if (marker->version != manifest.version) {
    return fail("The update package holds version " + marker->version + ", not the offered " +
                manifest.version);
  }
  // The installation needs only the unpacked tree. A failed removal is ignored, and the package
  // then goes with the next clearing of the folder.
  fs::remove(package, error);
  return tree;
}

// The failure goes out as a plain event, not through emit_download_status, so a remembered ready
// status stays and a later manual check can repeat it. extracted_app_ stays set too, which allows
// another try.
Result<void> UpdateManager::Impl::install_update(shell::AppHandle& app) {
  auto installed = run_install();
  if (installed) return installed;  // only where end_process returns (tests)
  log::warn(log::target::kUpdater, "[Updater] Installation failed: {}", installed.error());
  app.emit(kEvent, error_status(installed.error()));
  return installed;
}

Result<void> UpdateManager::Impl::run_install() {
  const InstallTarget& target = config_.install_target;
  const std::optional<fs::path> new_tree = extracted_app_.get();
  if (!new_tree) return fail("No extracted update available");
  // The tree may have gone since the download (a cleaned temporary folder): the installed tree
  // must then stay as it is.
  if (!is_install_tree(*new_tree)) {
    return fail("The downloaded update is no longer available: " + new_tree->string());
  }
  auto installed = current_app_bundle(target.executable);
  if (!installed) return std::move(installed).take_error();
  // Once the process has ended nobody hears of a failure but the next start: what can be known
  // now is checked now.
  if (auto replaceable = check_replaceable(*installed, *new_tree); !replaceable) {
    return replaceable;
  }
  auto folder = update_folder();
  if (!folder) return fail("Failed to write update script: " + folder.error());

  Replacement replacement;
  replacement.pid = target.pid;
  replacement.new_tree = *new_tree;
  replacement.installed_tree = *installed;
  // With the executable at /opt/app/bin/tool and the tree at /opt/app this gives bin/tool, a path
  // that holds in the new tree as well.
  replacement.executable = target.executable.lexically_relative(*installed);
  replacement.work_folder = *folder / kWorkFolder;
  replacement.failure_report = *folder / kFailureReport;
  if (auto launched = launch_replacement(replacement); !launched) return launched;
  log::info(log::target::kUpdater, "[Updater] Replacement script spawned, exiting...");
  // The script waits up to 15 s for this process to end, so leaving is part of the installation.
  // If end_process is empty, the process keeps running and success is returned.
  if (target.end_process) target.end_process();
  return success();
}

}  // namespace corvel::updater
