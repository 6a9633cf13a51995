#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/app_process.h"
#include "support/temp_folder.h"
#include "app/wayland_session.h"
#include "app/x11_windows.h"

namespace corvel::app {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds; false when the bound passes first. A bound, not a measurement.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    if (done()) return true;
  }
  return done();
}


// The TMPDIR of each process whose parent is `pid`, as it was started ("" when it had none).
std::vector<std::string> temp_dirs_of_children(pid_t pid) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = test::read_file(entry.path() / "stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string state;
    pid_t parent = 0;
    if (!(fields >> state >> parent) || parent != pid) continue;
    std::istringstream environment(test::read_file(entry.path() / "environ"));
    std::string temp;
    for (std::string variable; std::getline(environment, variable, '\0');) {
      if (variable.rfind("TMPDIR=", 0) == 0) temp = variable.substr(7);
    }
    found.push_back(temp);
  }
  return found;
}

// A session bus of the test's own, so the single-instance name cannot meet another run's.
class PrivateBus {
 public:
  PrivateBus() {
    runtime::ChildOptions options;
    options.stderr_mode = runtime::Stdio::null;
    auto child = runtime::Child::spawn("dbus-daemon",
                                       {"--session", "--nofork", "--print-address=1"}, options);
    if (!child) return;
    std::string line;
    for (char c; ::read(child->stdout_fd(), &c, 1) == 1 && c != '\n';) line += c;
    address_ = line;
    daemon_.emplace(std::move(*child));
  }
  const std::string& address() const { return address_; }

 private:
  std::optional<runtime::Child> daemon_;  // killed and reaped with the bus
  std::string address_;
};

// Holds the name a tray host (a StatusNotifier watcher) owns on the bus, as long as it lives. It
// answers nothing: the application only asks whether the name has an owner.
class TrayHostName {
 public:
  explicit TrayHostName(const std::string& bus_address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      error_ = error ? error->message : "no connection";
      g_clear_error(&error);
      return;
    }
    constexpr guint32 kDoNotQueue = 4;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
      error_ = error ? error->message : "no reply";
      g_clear_error(&error);
      return;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer != 1) error_ = "the name has another owner";
  }
  ~TrayHostName() {
    if (!connection_) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);  // the bus releases the name
    g_object_unref(connection_);
  }
  TrayHostName(const TrayHostName&) = delete;
  TrayHostName& operator=(const TrayHostName&) = delete;
  const std::string& error() const { return error_; }

 private:
  GDBusConnection* connection_ = nullptr;
  std::string error_;
};

class DesktopApp : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the test desktop (DISPLAY)";
    ASSERT_TRUE(x11_.ok()) << "cannot open the display " << std::getenv("DISPLAY");
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    environment_ = test::folders_under(root_.path());
    environment_.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_.address());
  }

  std::filesystem::path log_file() const {
    return root_.path() / "state" / "app.quillhorn.corvelvoice" / "Corvelion.log";
  }

  test::TempFolder root_;
  PrivateBus bus_;
  test::X11Windows x11_;
  test::Environment environment_;
};

TEST_F(DesktopApp, MainWindowHidesOnCloseWithATrayHostAndASecondLaunchShowsIt) {
  TrayHostName host(bus_.address());
  ASSERT_EQ(host.error(), "");
  auto first = test::start_app(environment_);
  ASSERT_TRUE(first.ok()) << first.error();

  // The set-up step has run once the log shows the hotkey tap running on the test display.
  ASSERT_TRUE(eventually([&] {
    return test::read_file(log_file()).find("Fn key event tap installed and running") !=
           std::string::npos;
  })) << "no log at "
      << log_file();
  const std::regex line_form(
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[corvel_voice_lib\]\[(ERROR|WARN|INFO)\] .+)");
  std::istringstream lines(test::read_file(log_file()));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[corvel_voice_lib]") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(line, line_form)) << line;
    }
  }
  EXPECT_NE(test::read_file(log_file())
                .find("][corvel_voice_lib::fn_key_tap][INFO] Fn key event tap installed and running"),
            std::string::npos);

  std::optional<Window> window;
  ASSERT_TRUE(eventually([&] {
    window = x11_.find("Corvelion", first->pid());
    return window && x11_.is_viewable(*window);
  })) << "no visible window \"Corvelion\"";
  EXPECT_EQ(x11_.size(*window), std::pair(1024, 768));
  EXPECT_EQ(x11_.minimum_size(*window), std::pair(800, 600));

  ASSERT_TRUE(eventually([&] {
    return test::read_file(log_file()).find("[tray] A tray host is on the session bus") != std::string::npos;
  }));
  x11_.request_close(*window);
  EXPECT_TRUE(eventually([&] { return !x11_.is_viewable(*window); })) << "the window stayed";
  EXPECT_FALSE(x11_.is_iconic(*window)) << "minimized although a tray host can bring it back";
  auto running = first->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value()) << "closing the main window ended the process";

  auto second = test::start_app(environment_);
  ASSERT_TRUE(second.ok()) << second.error();
  auto second_status = second->wait();
  ASSERT_TRUE(second_status.ok());
  EXPECT_EQ(second_status->code(), 0) << second_status->text();
  EXPECT_TRUE(eventually([&] { return x11_.is_viewable(*window); }))
      << "the second launch did not show the window again";

  ASSERT_TRUE(first->signal(SIGTERM).ok());
  EXPECT_TRUE(first->wait().ok());
}

// Without a tray host nothing could bring a hidden window back: closing minimizes it, so it stays
// in the window list. A host that comes later is followed, and so is one that goes.
TEST_F(DesktopApp, WithoutATrayHostClosingMinimizesTheMainWindowAndAHostThatComesAndGoesIsFollowed) {
  auto app = test::start_app(environment_);
  ASSERT_TRUE(app.ok()) << app.error();
  std::optional<Window> window;
  ASSERT_TRUE(eventually([&] {
    window = x11_.find("Corvelion", app->pid());
    return window && x11_.is_viewable(*window);
  })) << "no visible window \"Corvelion\"";
  const auto log_count = [&](const std::string& line) {
    const std::string log = test::read_file(log_file());
    std::size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  };
  const std::string no_host = "[tray] No tray host on the session bus";
  const std::string host_came = "[tray] A tray host is on the session bus";
  ASSERT_TRUE(eventually([&] { return log_count(no_host) == 1; }));

  const auto close_and_bring_back = [&](bool iconic) {
    x11_.request_close(*window);
    EXPECT_TRUE(eventually([&] { return !x11_.is_viewable(*window) && x11_.is_iconic(*window) == iconic; }))
        << (iconic ? "the window was not minimized" : "the window was not hidden");
    auto running = app->try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value()) << "closing the main window ended the process";
    auto second = test::start_app(environment_);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(second->wait().ok());
    EXPECT_TRUE(eventually([&] { return x11_.is_viewable(*window) && !x11_.is_iconic(*window); }))
        << "the second launch did not bring the window back";
  };
  close_and_bring_back(/*iconic=*/true);
  {
    TrayHostName host(bus_.address());
    ASSERT_EQ(host.error(), "");
    ASSERT_TRUE(eventually([&] { return log_count(host_came) == 1; }));
    close_and_bring_back(/*iconic=*/false);
  }
  ASSERT_TRUE(eventually([&] { return log_count(no_host) == 2; }));
  close_and_bring_back(/*iconic=*/true);

  ASSERT_TRUE(app->signal(SIGTERM).ok());
  EXPECT_TRUE(app->wait().ok());
}

// In a Wayland session the windows are X11 ones through XWayland, where the overlay's shape and
// placement and the front-window rules hold, and the pages hear what dictation reaches there.
TEST_F(DesktopApp, InAWaylandSessionTheWindowsAreXWaylandOnes) {
  test::WaylandSession session;
  if (!session.ok()) GTEST_SKIP() << session.error();
  test::Environment environment = environment_;
  for (auto& variable : session.environment()) environment.push_back(variable);
  auto app = test::start_app(environment);
  ASSERT_TRUE(app.ok()) << app.error();
  test::X11Windows xwayland(session.x_display().c_str());
  ASSERT_TRUE(xwayland.ok()) << "cannot open XWayland's display " << session.x_display();
  EXPECT_TRUE(eventually([&] {
    const auto window = xwayland.find("Corvelion", app->pid());
    return window && xwayland.is_viewable(*window);
  })) << "no window \"Corvelion\" on XWayland's display";
  ASSERT_TRUE(eventually([&] {
    return test::read_file(log_file()).find("Created dictation overlay window") != std::string::npos;
  }));
  auto running = app->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value()) << "the application ended: " << test::read_all(app->stderr_fd());
  ASSERT_TRUE(app->signal(SIGTERM).ok());
  EXPECT_TRUE(app->wait().ok());
}

// Without XWayland the windows open on Wayland, and the pages hear that dictation is not
// available there.
TEST_F(DesktopApp, InAWaylandSessionWithoutXWaylandTheWindowsOpenThereWithoutDictation) {
  test::WaylandSession session(/*xwayland=*/false);
  if (!session.ok()) GTEST_SKIP() << session.error();
  test::Environment environment = environment_;
  for (auto& variable : session.environment()) environment.push_back(variable);
  auto app = test::start_app(environment);
  ASSERT_TRUE(app.ok()) << app.error();
  const std::string unavailable = "Dictation is not available in this Wayland session: it needs XWayland";
  ASSERT_TRUE(eventually([&] {
    const std::string log = test::read_file(log_file());
    return log.find("Created dictation overlay window") != std::string::npos &&
           log.find("Fn key event tap failed: " + unavailable) != std::string::npos;
  })) << test::read_file(log_file());
  auto running = app->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value()) << "the application ended: " << test::read_all(app->stderr_fd());
  ASSERT_TRUE(app->signal(SIGTERM).ok());
  EXPECT_TRUE(app->wait().ok());
}

// A fresh start, and one where the application's folders were left at 0755 (as an older version
// or a default umask made them): either way no other local user may enter them.
class PrivateFolders : public DesktopApp, public testing::WithParamInterface<bool> {};

TEST_P(PrivateFolders, EveryFolderTheApplicationWritesIsTheUsersAlone) {
  const std::vector<std::filesystem::path> folders{
      "data/app.quillhorn.corvelvoice",  "data/app.quillhorn.corvelvoice/webview",
      "cache/app.quillhorn.corvelvoice", "cache/app.quillhorn.corvelvoice/webview",
      "state/app.quillhorn.corvelvoice", "tmp/corvel-voice"};
  if (GetParam()) {
    for (const auto& folder : folders) {
      std::filesystem::create_directories(root_.path() / folder);
      std::filesystem::permissions(root_.path() / folder, static_cast<std::filesystem::perms>(0755));
    }
  }
  auto app = test::start_app(environment_);
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(eventually([&] {
    return test::read_file(log_file()).find("Fn key event tap installed and running") != std::string::npos;
  })) << "no log at " << log_file();

  const auto mode_of = [&](const std::filesystem::path& relative) {
    struct stat status {};
    return ::lstat((root_.path() / relative).c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  };
  for (const auto& folder : folders) EXPECT_EQ(mode_of(folder), 0700u) << folder;
  EXPECT_EQ(mode_of("data/app.quillhorn.corvelvoice/history.db"), 0600u);
  EXPECT_EQ(mode_of("state/app.quillhorn.corvelvoice/Corvelion.log"), 0600u);

  ASSERT_TRUE(app->signal(SIGTERM).ok());
  EXPECT_TRUE(app->wait().ok());
  // Whatever wrote them, the web view's own storage among them, no one else may read them.
  for (const char* top : {"data", "cache", "state", "tmp"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path() / top)) {
      const auto relative = std::filesystem::relative(entry.path(), root_.path());
      EXPECT_EQ(mode_of(relative) & 077, 0u) << relative << " is open to others";
    }
  }
  EXPECT_FALSE(std::filesystem::is_empty(root_.path() / "data/app.quillhorn.corvelvoice/webview"))
      << "the web view wrote its storage";
}

// Others may write to TMPDIR, which has no sticky bit: the work folder is not made there but in
// the runtime folder, and the log, installed later, says so.
TEST_F(DesktopApp, ATemporaryFolderOthersCanRenameInIsRefusedAndTheLogSaysSo) {
  const auto shared = root_.path() / "tmp";
  const auto runtime = root_.path() / "run";
  std::filesystem::create_directories(shared);
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  environment_.emplace_back("XDG_RUNTIME_DIR", runtime.string());
  auto app = test::start_app(environment_);
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(eventually([&] {
    return test::read_file(log_file()).find("Fn key event tap installed and running") != std::string::npos;
  })) << "no log at " << log_file();
  // Its children other than the inference server (the web view's processes here; a browser, the
  // sound settings or the application started again after an update) get the user's own
  // environment: the checked folder is the server's alone, handed to it as it starts.
  std::vector<std::string> children;
  ASSERT_TRUE(eventually([&] { return !(children = temp_dirs_of_children(app->pid())).empty(); }))
      << "the application started no child";
  for (const std::string& temp : children) EXPECT_EQ(temp, shared.string());
  ASSERT_TRUE(app->signal(SIGTERM).ok());
  EXPECT_TRUE(app->wait().ok());

  const std::string log = test::read_file(log_file());
  EXPECT_NE(log.find("][corvel_voice_lib][ERROR] Refusing the folder \"" + (shared / "corvel-voice").string() +
                     "\": others can write to the folder above it"),
            std::string::npos) << log;
  EXPECT_NE(log.find("][corvel_voice_lib][WARN] Using \"" + (runtime / "corvel-voice").string() +
                     "\" for temporary recordings"),
            std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(shared / "corvel-voice"));
  EXPECT_TRUE(std::filesystem::is_directory(runtime / "corvel-voice"));
}

INSTANTIATE_TEST_SUITE_P(Starts, PrivateFolders, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "FoldersLeftAt0755" : "Fresh";
                         });

}  // namespace
}  // namespace corvel::app
