/*
 * Decides whether an installed tree may be replaced by a new one, and hands the replacement to a
 * bash script that outlives the application. A marker file in the tree tells what it is and
 * whether a package manager owns it. The checks change nothing; the launch writes the script into
 * the work folder and starts it, and the script waits for the application to end, copies,
 * exchanges and starts the application again. The script's lock on the work folder shows that a
 * replacement is running, and its copies carry a name pattern by which leftovers are found later.
 */
#include "updater/install_tree.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "runtime/child.h"
#include "runtime/unique_fd.h"
#include "support/paths.h"

namespace corvel::updater {

namespace fs = std::filesystem;

namespace {

// Room left beside the copy, so the exchange does not leave a full disk behind.
constexpr std::uintmax_t kSpareBytes = 16u << 20;

std::uintmax_t tree_bytes(const fs::path& tree) {
  std::uintmax_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(tree, error), end; !error && it != end;
       it.increment(error)) {
    // is_regular_file follows links, so the second test is what leaves them out; the script's cp
    // -a copies a link as a link, without its target's bytes.
    if (it->is_regular_file(error) && !it->is_symlink(error)) total += it->file_size(error);
  }
  return total;
}

Result<void> check_writable(const fs::path& folder) {
  // AT_EACCESS tests the effective user, the one file operations run as. Changing a folder's
  // entries needs both write and search permission.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return fail("Cannot replace the installation: " + folder.string() +
                " is not writable by this user (" + std::strerror(errno) + ")");
  }
  return success();
}

}  // namespace

Result<InstallMarker> read_install_marker(const fs::path& tree) {
  std::ifstream in(tree / kInstallMarker);
  std::string first;
  if (!in || !std::getline(in, first)) return fail("no install marker in " + tree.string());
  std::istringstream words(first);
  std::string identifier;
  InstallMarker marker;
  std::string rest;
  // The first line must hold exactly two words, the identifier and a version: a version of "1.2.0"
  // passes, "1.2.0 beta" leaves a third word and is refused.
  if (!(words >> identifier >> marker.version) || (words >> rest) ||
      identifier != support::kBundleIdentifier) {
    return fail("unreadable install marker in " + tree.string());
  }
  std::string key;
  std::string tool;
  // The second entry is optional; without it managed_by stays empty and the tree counts as
  // replaceable by the updater.
  if (in >> key >> tool && key == "managed-by") marker.managed_by = tool;
  return marker;
}

bool is_install_tree(const fs::path& folder) {
  std::error_code error;
  // is_directory follows links, so a link to an install tree is ruled out separately.
  return fs::is_directory(folder, error) && !fs::is_symlink(folder, error) &&
         read_install_marker(folder).ok();
}

Result<fs::path> current_app_bundle(const fs::path& executable) {
  if (executable.empty()) return fail("Cannot determine exe path: the system did not tell it");
  const fs::path bin = executable.parent_path();
  // The parent of "/" is "/" itself, hence the equality tests here and below: "/opt/app/bin/tool"
  // leads to "/opt/app", while "/tool" stops because both steps give "/".
  if (bin.empty() || bin == executable) return fail("Cannot determine the executable's folder");
  const fs::path root = bin.parent_path();
  if (root.empty() || root == bin) return fail("Cannot determine the install tree");
  if (!is_install_tree(root)) {
    return fail("Current exe does not appear to be inside an install tree: " + executable.string());
  }
  return root;
}

Result<void> check_replaceable(const fs::path& installed, const fs::path& new_tree) {
  auto marker = read_install_marker(installed);
  if (!marker) return fail("Cannot replace the installation: " + marker.error());
  if (marker->managed_by) return fail(kPackageManagerText);
  const fs::path parent = installed.parent_path();
  // The parent receives the copy and has its entries exchanged; the installed tree must be
  // writable too, since its entries are deleted after the exchange.
  for (const fs::path& folder : {installed, parent}) {
    if (auto writable = check_writable(folder); !writable) return writable;
  }
  // The script runs the helper of the installed tree, not the one in the new tree.
  if (::access((installed / kExchangeHelper).c_str(), X_OK) != 0) {
    return fail("Cannot replace the installation: " + (installed / kExchangeHelper).string() +
                " is missing");
  }
  struct statvfs space {};
  if (::statvfs(parent.c_str(), &space) != 0) {
    return fail("Cannot replace the installation: " + parent.string() + ": " +
                std::strerror(errno));
  }
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  const std::uintmax_t free_bytes = static_cast<std::uintmax_t>(space.f_bavail) * space.f_frsize;
  // The copy is complete before the old tree goes, so the whole new tree must fit beside it: 200
  // MiB of files need 216 MiB free.
  const std::uintmax_t needed = tree_bytes(new_tree) + kSpareBytes;
  if (free_bytes < needed) {
    return fail("Cannot replace the installation: " + std::to_string(needed >> 20) +
                " MiB are needed in " + parent.string() + ", " + std::to_string(free_bytes >> 20) +
                " MiB are free");
  }
  return success();
}

void remove_interrupted_copies(const fs::path& installed) {
  const std::string prefix = installed.filename().string() + kCopySuffix;
  std::error_code error;
  for (fs::directory_iterator it(installed.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The 6 is the length of the XXXXXX that mktemp fills in within the script; the two must
    // change together.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    // lstat does not follow links, so only real folders owned by the effective user are removed.
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    // A separate error code, because the loop ends once `error` is set: one copy that cannot be
    // removed does not stop the others.
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// The helper's name and the copy suffix are spliced in from the constants that the functions above
// use, so both sides agree. Failures before the work folder is held and identified leave it in
// place; later ones delete it through give_up. After the exchange STAGED names the old tree, so
// removing it there removes the old installation. The relaunch closes descriptor 3, otherwise the
// started application would keep the lock.
std::string replacement_script() {
  return std::string(R"script(#!/bin/bash
# Corvelion update: replaces the installed tree once the application has ended, then starts it.
# Arguments: process id, new tree, installed tree, executable within the tree, work folder,
# failure report.
set -u
PID="$1"
NEW_TREE="$2"
INSTALLED="$3"
EXECUTABLE="$4"
WORK="$5"
REPORT="$6"
CHECKED="$7"
EXCHANGE="$INSTALLED/)script") +
         kExchangeHelper + R"script("

relaunch() {
    "$INSTALLED/$EXECUTABLE" 3<&- </dev/null >/dev/null 2>&1 &
}

# The work folder held and locked for the whole run: a start's clean-up leaves it alone, and
# what is copied comes from the folder the application checked, whatever is renamed since.
if ! exec 3<"$WORK" || ! flock -x -w 30 3; then
    printf '%s\n' "The update could not be installed: its folder could not be held" > "$REPORT"
    relaunch
    exit 1
fi
HELD="/proc/$$/fd/3"
if [ "$(stat -L -c %d:%i -- "$HELD")" != "$CHECKED" ]; then
    printf '%s\n' "The update could not be installed: its folder was replaced after it was checked" > "$REPORT"
    relaunch
    exit 1
fi

# The installed tree stays as it was; the next start shows why.
give_up() {
    printf '%s\n' "$1" > "$REPORT"
    rm -rf -- "$WORK"
    relaunch
    exit 1
}

# Wait for the old process to exit (max 15 seconds)
for i in $(seq 1 30); do
    if ! kill -0 "$PID" 2>/dev/null; then
        break
    fi
    sleep 0.5
done

# The copy goes into a fresh folder beside the installed tree, so the swap stays in one folder.
if ! STAGED=$(mktemp -d -- "$INSTALLED)script" +
         kCopySuffix + R"script(XXXXXX" 2>&1); then
    give_up "The update could not be installed: $STAGED"
fi
if ! failure=$(cp -aT -- "$HELD/$NEW_TREE" "$STAGED" 2>&1); then
    rm -rf -- "$STAGED"
    give_up "The update could not be installed: $failure"
fi
# One exchange: the installation path holds a whole tree at every moment.
if ! failure=$("$EXCHANGE" "$STAGED" "$INSTALLED" 2>&1); then
    rm -rf -- "$STAGED"
    give_up "The update could not be installed: $failure"
fi
rm -rf -- "$STAGED"
rm -rf -- "$WORK"
relaunch
)script";
}

bool replacement_holds(const fs::path& work_folder) {
  runtime::UniqueFd folder(::open(work_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Only EWOULDBLOCK means that someone else holds the lock; a folder that is missing or is a link
  // gives false.
  return folder.valid() && ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

Result<void> launch_replacement(const Replacement& replacement) {
  // The script gets the new tree relative to the work folder, to resolve it under the folder it
  // holds open. For "/w", "/w/new" becomes "new", while "/x" becomes "../x" and is refused.
  const fs::path new_tree = replacement.new_tree.lexically_relative(replacement.work_folder);
  struct stat checked {};
  if (new_tree.empty() || *new_tree.begin() == ".." ||
      ::lstat(replacement.work_folder.c_str(), &checked) != 0 || !S_ISDIR(checked.st_mode)) {
    return fail("Failed to write update script: the update is not in its work folder " +
                replacement.work_folder.string());
  }
  const fs::path script = replacement.work_folder / "corvel-voice-update.sh";
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << replacement_script();
    // Closed before the test so that a write error in the final flush is seen too.
    out.close();
    if (!out) return fail(std::string("Failed to write update script: ") + std::strerror(errno));
  }
  std::error_code error;
  fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return fail("chmod failed: " + error.message());
  runtime::ChildOptions options;
  options.stdin_mode = runtime::Stdio::null;
  options.stdout_mode = runtime::Stdio::null;
  options.stderr_mode = runtime::Stdio::null;
  // A signal sent to the application's process group does not reach the script.
  options.own_process_group = true;
  // The order must match $1 to $7 in the script. The last one is device:inode, in the form stat
  // prints for %d:%i, by which the script recognises the folder checked here.
  auto child = runtime::Child::spawn(
      "bash", {script.string(), std::to_string(replacement.pid), new_tree.string(),
               replacement.installed_tree.string(), replacement.executable.string(),
               replacement.work_folder.string(), replacement.failure_report.string(),
               std::to_string(checked.st_dev) + ":" + std::to_string(checked.st_ino)},
      options);
  if (!child) return fail("Failed to launch updater script: " + child.error());
  child->detach();
  // Success means only that the script was started; what fails later is written to the failure
  // report.
  return success();
}

}  // namespace corvel::updater
