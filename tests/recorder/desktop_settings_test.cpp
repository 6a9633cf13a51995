// What the permission pages are told of this desktop beyond the answers themselves: the sound
// settings they may open, and what dictation reaches in a Wayland session.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "permissions/permissions.h"
#include "support/temp_folder.h"
#include "x11/input_capability.h"

namespace corvel::permissions {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable (none: unsets it) for the life of the object.
class Variable {
 public:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  Variable(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied at once, because a later setenv may change or free the text that
    // getenv points to.
    if (const char* saved = std::getenv(name)) saved_ = saved;
    set(value);
  }
  // A variable that was not set before leaves saved_ empty, so it is unset again rather than set
  // to an empty string.
  ~Variable() { set(saved_); }
  // A copy would put the old value back a second time, possibly over a value set since.
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  // An empty string and no value differ here: the first leaves the variable present but empty, the
  // second removes it.
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> saved_;
};

// A file that cannot be opened reads as an empty string, which lets the polling below start before
// the log exists.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program on PATH that writes its name and arguments to `log` when run.
void install_program(const std::filesystem::path& folder, const std::string& name, const std::filesystem::path& log) {
  const auto path = folder / name;
  // The stream is a temporary, so the script is written and closed before its mode changes and
  // before anything runs it. With no arguments `$*` is empty but the space before it stays, so
  // pavucontrol logs "pavucontrol " with a trailing space.
  std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log.string() << "'\n";
  ::chmod(path.c_str(), 0755);
}

TEST(SoundSettings, TheFirstInstalledOneOpensForTheMicrophoneAndNoneIsOfferedWhereNoneIsInstalled) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;
    std::string opened;  // what ran; empty: nothing
  };
  // The third case lists the mixer first and still expects the panel, so the order of installation
  // does not decide which one opens.
  const Case cases[] = {
      {"nothing installed", {}, ""},
      {"a mixer", {"pavucontrol"}, "pavucontrol "},
      {"GNOME's panel before a mixer", {"pavucontrol", "gnome-control-center"}, "gnome-control-center sound"},
      {"the Qt mixer", {"pavucontrol-qt"}, "pavucontrol-qt "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder folder;
    const auto log = folder.path() / "opened.log";
    for (const std::string& program : c.installed) install_program(folder.path(), program, log);
    // PATH holds nothing but the case's folder, so programs installed on the machine cannot be
    // found. The scripts still run, as they name /bin/sh in full and echo is built into the shell.
    // Being declared after `folder`, PATH is restored before the folder goes.
    Variable path("PATH", folder.path().string());
    EXPECT_EQ(sound_settings_available(), !c.installed.empty());
    EXPECT_EQ(to_json(check_all_permissions())["soundSettings"], !c.installed.empty());

    open_system_preferences("accessibility");  // no page exists for it: nothing runs
    open_system_preferences("microphone");
    if (c.opened.empty()) {
      EXPECT_FALSE(std::filesystem::exists(log));
      continue;
    }
    // The program may write its line after the call has returned, so the log is polled. When the
    // 20 seconds run out the loop just ends and the comparison below reports the empty log.
    for (auto end = std::chrono::steady_clock::now() + 20s;
         read_file(log).empty() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
    }
    // The whole log is compared, so a second program, or a line from the "accessibility" call,
    // fails the case too.
    EXPECT_EQ(read_file(log), c.opened + "\n");
  }
}

TEST(WaylandSession, DictationIsGrantedThereWithWhatItReachesAndElsewhereWithoutALimit) {
  struct Case {
    const char* name;
    std::optional<std::string> wayland_display;
    std::optional<std::string> session_type;
    bool limited;
  };
  // Either variable is enough to mark a Wayland session, and an empty WAYLAND_DISPLAY counts as
  // none.
  const Case cases[] = {
      {"an X11 session", std::nullopt, std::string("x11"), false},
      {"no session type at all", std::nullopt, std::nullopt, false},
      {"an empty WAYLAND_DISPLAY", std::string(""), std::string("tty"), false},
      {"a compositor's socket", std::string("wayland-0"), std::nullopt, true},
      {"a Wayland login session", std::nullopt, std::string("wayland"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or unset in each case, so the session the tests themselves run in
    // does not leak into the result.
    Variable display("WAYLAND_DISPLAY", c.wayland_display);
    Variable session("XDG_SESSION_TYPE", c.session_type);
    const std::optional<std::string> limit = wayland_session_limit();
    EXPECT_EQ(limit.has_value(), c.limited);
    if (limit) {
      EXPECT_EQ(*limit,
                "In this Wayland session dictation reaches only X11 applications: the dictation key works while "
                "one of them is in front, and the text is pasted only into them");
    }
    // Whether the answer is "granted" depends on the X display of the machine, so the expectation
    // below covers both outcomes.
    const PermissionStatus status = check_all_permissions();
    // The limit goes with a granted answer only: a refusal already says why.
    EXPECT_EQ(status.accessibility_limit, status.accessibility == "granted" ? limit : std::nullopt);
  }
}

// Without XWayland the application runs on Wayland itself, where the hotkey and the paste cannot.
TEST(WaylandSession, WithoutXWaylandDictationIsNotAvailableAndTheWindowsMayOpen) {
  // With a compositor present the application may start without an X display, so `missing` is
  // none, yet dictation is still denied. With neither, start-up and permission each give their own
  // message.
  const struct {
    const char* name;
    std::optional<std::string> wayland_display;
    std::optional<std::string> missing;  // why the application cannot start
    std::string reason;
  } cases[] = {
      {"a Wayland session", std::string("wayland-0"), std::nullopt,
       "Dictation is not available in this Wayland session: it needs XWayland, and the X display \"\" cannot be opened"},
      {"no session at all", std::nullopt,
       std::string("Cannot open the X display \"\": Corvelion needs an X11 session (DISPLAY; under Wayland it runs "
                   "through XWayland)"),
       "Cannot open the X display \"\": the hotkey needs an X11 session (DISPLAY)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // DISPLAY is set to an empty string, which is the name the expected messages quote as "".
    Variable x_display("DISPLAY", std::string(""));
    Variable display("WAYLAND_DISPLAY", c.wayland_display);
    EXPECT_EQ(x11::missing_display(), c.missing);
    const PermissionStatus status = check_all_permissions();
    EXPECT_EQ(status.accessibility, "denied");
    EXPECT_EQ(status.accessibility_reason, c.reason);
  }
}

}  // namespace
}  // namespace corvel::permissions
