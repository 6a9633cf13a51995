#pragma once
// The installed application: the tree `cmake --install` lays (bin/, lib/, libexec/, share/),
// recognised by a marker file that only that install writes, and its replacement by a script that
// outlives the process.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/result.h"

namespace corvel::updater {

// Relative to the root of an install tree.
inline constexpr const char* kInstallMarker = "share/corvel-voice/corvel-voice.install";
// Swaps two folders in one step (renameat2 with RENAME_EXCHANGE); the script calls it.
inline constexpr const char* kExchangeHelper = "libexec/corvel-voice-exchange";
inline constexpr const char* kPackageManagerText =
    "This installation is managed by the system's package manager; update it there";

// The marker's content: "<bundle identifier> <version>", then "managed-by <tool>" on a second
// line when a package manager installed the tree.
struct InstallMarker {
  std::string version;
  std::optional<std::string> managed_by;
};

Result<InstallMarker> read_install_marker(const std::filesystem::path& tree);
bool is_install_tree(const std::filesystem::path& folder);

// The root of the install tree holding `executable` (two levels up: the executable, its bin
// folder, the root), or an error text; a build folder is no install tree.
Result<std::filesystem::path> current_app_bundle(const std::filesystem::path& executable);

// What the script needs of `installed` to put `new_tree` in its place, checked while the
// application still runs: a tree no package manager owns, it and its folder writable by this
// user, the exchange helper, and room beside it for a copy of the new tree.
Result<void> check_replaceable(const std::filesystem::path& installed,
                               const std::filesystem::path& new_tree);

// Where the script copies the new tree: a fresh folder beside the installed one, named
// "<installed>.update-" and six characters.
inline constexpr const char* kCopySuffix = ".update-";

// Removes what a replacement killed midway left beside `installed` (the new tree's copy, or the
// old tree after the exchange): folders of this user's, reached by no link, named as the script
// names its copies of `installed` (so never `installed` itself, whatever its own name).
void remove_interrupted_copies(const std::filesystem::path& installed);

// The replacement script. Every path reaches it as an argument:
//   $1 process id to wait for, $2 the new tree relative to the work folder, $3 the installed
//   tree, $4 the executable relative to the tree, $5 the download's work folder (removed at the
//   end, the script with it), $6 the file that tells the next start why an installation failed,
//   $7 the work folder's device and inode ("%d:%i") as the application checked it.
// It opens the work folder and locks it (flock) for as long as it runs, and goes on only when
// that is the folder the application checked: from then on it reads the new tree through that
// descriptor, so a folder renamed into the work folder's place is never copied. It waits up to
// 15 s for the process to end, copies the new tree into a fresh folder beside the installed one,
// exchanges the two in one step, removes the old tree and starts the installed executable. On
// any failure the installed tree stays, the reason goes to $6 and the installed executable is
// started again.
std::string replacement_script();

// True while a replacement script holds `work_folder` locked.
bool replacement_holds(const std::filesystem::path& work_folder);

struct Replacement {
  pid_t pid = 0;
  std::filesystem::path new_tree;
  std::filesystem::path installed_tree;
  std::filesystem::path executable;  // relative to the tree
  std::filesystem::path work_folder;
  std::filesystem::path failure_report;
};

// Writes the script into the work folder, which must hold the new tree, and starts it with bash,
// detached, its standard streams connected to nothing. Error texts are those of the
// installation.
Result<void> launch_replacement(const Replacement& replacement);

}  // namespace corvel::updater
