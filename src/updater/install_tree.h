#pragma once
// The installed application: the tree `cmake --install` lays (bin/, lib/, share/), recognised by
// a marker file that only that install writes, and its replacement by a script that outlives
// the process.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/result.h"

namespace corvel::updater {

// Relative to the root of an install tree.
inline constexpr const char* kInstallMarker = "share/corvel-voice/corvel-voice.install";

bool is_install_tree(const std::filesystem::path& folder);

// The root of the install tree holding `executable` (two levels up: the executable, its bin
// folder, the root), or an error text; a build folder is no install tree.
Result<std::filesystem::path> current_app_bundle(const std::filesystem::path& executable);
// The same for the running executable.
Result<std::filesystem::path> current_app_bundle();

// The replacement script. Every path reaches it as an argument:
//   $1 process id to wait for, $2 the new tree, $3 the installed tree, $4 the executable relative
//   to the tree, $5 the download's work folder (removed at the end, the script with it).
// It waits up to 15 s for the process to end, copies the new tree beside the installed one,
// swaps the two by renames (moving the installed tree back when the second rename fails),
// removes the old tree only once the new one is in place, and starts the installed executable.
std::string replacement_script();

struct Replacement {
  pid_t pid = 0;
  std::filesystem::path new_tree;
  std::filesystem::path installed_tree;
  std::filesystem::path executable;  // relative to the tree
  std::filesystem::path work_folder;
};

// Writes the script into the work folder and starts it with bash, detached, its standard streams
// connected to nothing. Error texts are those of the installation.
Result<void> launch_replacement(const Replacement& replacement);

}  // namespace corvel::updater
