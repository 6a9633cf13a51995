#include "updater/install_tree.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "runtime/child.h"

namespace corvel::updater {

namespace fs = std::filesystem;

bool is_install_tree(const fs::path& folder) {
  std::error_code error;
  return fs::is_directory(folder, error) && fs::is_regular_file(folder / kInstallMarker, error);
}

Result<fs::path> current_app_bundle(const fs::path& executable) {
  if (executable.empty()) return fail("Cannot determine exe path: the system did not tell it");
  const fs::path bin = executable.parent_path();
  if (bin.empty() || bin == executable) return fail("Cannot determine the executable's folder");
  const fs::path root = bin.parent_path();
  if (root.empty() || root == bin) return fail("Cannot determine the install tree");
  if (!is_install_tree(root)) {
    return fail("Current exe does not appear to be inside an install tree: " + executable.string());
  }
  return root;
}

Result<fs::path> current_app_bundle() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail("Cannot determine exe path: " + error.message());
  return current_app_bundle(executable);
}

std::string replacement_script() {
  return R"script(#!/bin/bash
# Corvelion update: replaces the installed tree once the application has ended, then starts it.
# Arguments: process id, new tree, installed tree, executable within the tree, work folder.
set -u
PID="$1"
NEW_TREE="$2"
INSTALLED="$3"
EXECUTABLE="$4"
WORK="$5"
STAGED="$INSTALLED.new-$$"
ASIDE="$INSTALLED.old-$$"

relaunch() {
    "$INSTALLED/$EXECUTABLE" </dev/null >/dev/null 2>&1 &
}

# Wait for the old process to exit (max 15 seconds)
for i in $(seq 1 30); do
    if ! kill -0 "$PID" 2>/dev/null; then
        break
    fi
    sleep 0.5
done

# The new tree goes beside the installed one first, so the swap is two renames in one folder.
if ! cp -a -- "$NEW_TREE" "$STAGED"; then
    rm -rf -- "$STAGED"
    relaunch
    exit 1
fi
if ! mv -T -- "$INSTALLED" "$ASIDE"; then
    rm -rf -- "$STAGED"
    relaunch
    exit 1
fi
if ! mv -T -- "$STAGED" "$INSTALLED"; then
    mv -T -- "$ASIDE" "$INSTALLED"
    rm -rf -- "$STAGED"
    relaunch
    exit 1
fi
rm -rf -- "$ASIDE"
rm -rf -- "$WORK"
relaunch
)script";
}

Result<void> launch_replacement(const Replacement& replacement) {
  const fs::path script = replacement.work_folder / "corvel-voice-update.sh";
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << replacement_script();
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
  options.own_process_group = true;
  auto child = runtime::Child::spawn(
      "bash", {script.string(), std::to_string(replacement.pid), replacement.new_tree.string(),
               replacement.installed_tree.string(), replacement.executable.string(),
               replacement.work_folder.string()},
      options);
  if (!child) return fail("Failed to launch updater script: " + child.error());
  child->detach();
  return success();
}

}  // namespace corvel::updater
