/*
 * Exercises a HeadlessShell without a display, with a fresh shell in each test. The tests make
 * window, tray, event and command requests, then read back the state and the records the shell
 * keeps of them. Handlers are set before the call that triggers them, and they run on the shell's
 * own loop thread while the test thread waits or compares results. Where a test starts threads of
 * its own, futures and joins order what the two sides share. Failures are checked as error values
 * with their exact text.
 */
#include "shell/headless_shell.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace corvel::shell {
namespace {

using namespace std::chrono_literals;

// The defaults describe a window that is shown and takes the focus, so a test names just what
// differs: window_named("overlay", true, false) is visible but leaves the focus where it was.
WindowOptions window_named(std::string label, bool visible = true, bool focus = true) {
  WindowOptions options;
  options.label = std::move(label);
  options.page = "index.html";
  options.visible = visible;
  options.focus = focus;
  return options;
}

// Follows two windows through the requests and checks the state after each step, then the whole
// record in order. The overlay is created without focus, so the focus stays with main until
// something moves it.
TEST(HeadlessShell, WindowRequestsChangeStateAndAreRecorded) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(window_named("main")).ok());
  ASSERT_TRUE(shell.create_window(window_named("overlay", true, false)).ok());
  EXPECT_TRUE(shell.window("main")->focused);
  EXPECT_FALSE(shell.window("overlay")->focused);

  // Hiding takes the focus away as well as the visibility. Showing the window again is checked for
  // visibility alone; the focus goes to the overlay by its own request.
  ASSERT_TRUE(shell.hide_window("main").ok());
  EXPECT_FALSE(shell.window("main")->visible);
  EXPECT_FALSE(shell.window("main")->focused);
  EXPECT_FALSE(*shell.is_window_visible("main"));
  ASSERT_TRUE(shell.show_window("main").ok());
  ASSERT_TRUE(shell.focus_window("overlay").ok());
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_TRUE(shell.window("overlay")->focused);
  ASSERT_TRUE(shell.set_window_position("overlay", 10, 20).ok());
  ASSERT_TRUE(shell.set_window_size("overlay", 300, 80).ok());
  ASSERT_TRUE(shell.set_always_on_top("overlay", true).ok());
  EXPECT_EQ(shell.window("overlay")->options.position, std::make_pair(10, 20));
  EXPECT_EQ(shell.window("overlay")->options.width, 300);
  EXPECT_TRUE(shell.window("overlay")->options.always_on_top);
  ASSERT_TRUE(shell.close_window("overlay").ok());
  EXPECT_FALSE(shell.has_window("overlay"));

  // Each record is flattened to "operation label" so that one comparison covers both content and
  // order. The nine entries are the requests that change something: the queries made in between,
  // such as is_window_visible and has_window, leave no entry.
  std::vector<std::string> operations;
  for (const auto& operation : shell.window_operations()) operations.push_back(operation.operation + " " + operation.label);
  EXPECT_EQ(operations, (std::vector<std::string>{"create main", "create overlay", "hide main", "show main",
                                                  "focus overlay", "set_position overlay", "set_size overlay",
                                                  "set_always_on_top overlay", "close overlay"}));
}

// A failed request comes back as an error that carries the label. A second create under a used
// label is refused, and queries fail on an unknown label just as changes do.
TEST(HeadlessShell, RequestsOnMissingOrDuplicateWindowsFailWithTheirText) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(window_named("main")).ok());
  EXPECT_EQ(shell.create_window(window_named("main")).error(), "Window main already exists");
  EXPECT_EQ(shell.show_window("ghost").error(), "Window ghost not found");
  EXPECT_EQ(shell.is_window_visible("ghost").error(), "Window ghost not found");
  EXPECT_EQ(shell.close_window("ghost").error(), "Window ghost not found");
}

// A wait hands out the next event of that name not yet handed out, whether it was emitted before
// or during the wait. Here the second wait passes over "other" and gets 20, not 10 again.
TEST(HeadlessShell, WaitForEventReturnsEachEventOnceInOrder) {
  HeadlessShell shell;
  std::thread emitter([&] {
    shell.emit("progress", {{"percent", 10}});
    shell.emit("other", nullptr);
    shell.emit("progress", {{"percent", 20}});
  });
  const auto first = shell.wait_for_event("progress", 5s);
  const auto second = shell.wait_for_event("progress", 5s);
  // Joined before the first assertion that can return early, since destroying a thread that is
  // still joinable ends the process.
  emitter.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->payload["percent"], 10);
  EXPECT_EQ(second->payload["percent"], 20);
  // Both "progress" events are used up, so this wait runs out its 10 ms and returns empty. The
  // full record is untouched by waiting: it still holds all three events.
  EXPECT_FALSE(shell.wait_for_event("progress", 10ms));
  EXPECT_EQ(shell.events().size(), 3u);
  EXPECT_EQ(shell.events("other").size(), 1u);
}

// The call travels from the test thread to the handler on the loop, from there to a worker, and
// back through the reply while `call` blocks. It shows that a handler may return before the answer
// exists.
TEST(HeadlessShell, CallDeliversToTheHandlerOnTheLoopAndAwaitsItsReply) {
  HeadlessShell shell;
  std::promise<std::thread::id> handler_thread;
  std::thread worker;
  shell.set_command_handler([&](CommandCall& call) {
    if (call.name != "later") return false;
    // The worker takes copies of the reply, the arguments and the label, because it can still be
    // running after the handler has returned and its CommandCall reference is no longer good.
    worker = std::thread([reply = call.reply, arguments = call.arguments, window = call.window_label] {
      reply(Json{{"echo", arguments}, {"window", window}});
    });
    // Set only once `worker` is assigned: the reply can reach the caller before this handler returns.
    handler_thread.set_value(std::this_thread::get_id());
    return true;
  });
  const Result<Json> answer = shell.call("main", "later", {{"a", 1}});
  // Besides giving the thread to compare, get() waits until the handler has assigned `worker`. The
  // join that follows depends on this: without it, the join could meet the assignment halfway.
  EXPECT_NE(handler_thread.get_future().get(), std::this_thread::get_id());
  worker.join();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, (Json{{"echo", {{"a", 1}}}, {"window", "main"}}));

  // The handler returned false for this name, which the caller sees as an unknown command.
  EXPECT_EQ(shell.call("main", "unknown_command", Json::object()).error(), "Command unknown_command not found");
}

// Returning true claims the call, so this is not an unknown command: the caller waits for a reply
// until its limit of 20 ms is over, and the error names that limit.
TEST(HeadlessShell, CallWithoutReplyEndsWithAClearError) {
  HeadlessShell shell;
  shell.set_command_handler([](CommandCall&) { return true; });
  EXPECT_EQ(shell.call("main", "silent", Json::object(), 20ms).error(), "No reply to silent within 20 ms");
}

// The handler's result decides what a close request does. True means it was dealt with, so main is
// merely hidden and still exists; false lets the shell close the window, as happens to the
// acknowledgements.
TEST(HeadlessShell, CloseRequestsGoThroughTheHandler) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(window_named("main")).ok());
  ASSERT_TRUE(shell.create_window(window_named("acknowledgements")).ok());
  shell.set_close_requested_handler([&](const std::string& label) {
    if (label != "main") return false;
    (void)shell.hide_window(label);
    return true;
  });
  shell.request_close("main");
  shell.request_close("acknowledgements");
  ASSERT_TRUE(shell.window("main"));
  EXPECT_FALSE(shell.window("main")->visible);
  EXPECT_FALSE(shell.has_window("acknowledgements"));
}

// By default the work is queued for the loop thread, so the test must wait on a future. With
// synchronous_main it has run by the time run_on_main returns, which is why a plain bool is
// enough.
TEST(HeadlessShell, MainThreadWorkRunsOnTheLoopOrAtOnceWhenAsked) {
  HeadlessShell queued;
  std::promise<std::thread::id> ran_on;
  queued.run_on_main([&] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());

  HeadlessShell synchronous(ShellConfig{}, HeadlessShell::Options{.synchronous_main = true});
  bool ran = false;
  synchronous.run_on_main([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// Setup runs after the main window exists and before the exit status is known. The exit comes from
// another thread, as it may in use, and its 7 is what run returns.
TEST(HeadlessShell, RunCreatesTheMainWindowRunsSetupAndReturnsTheExitStatus) {
  ShellConfig config;
  config.main_window = window_named("main");
  HeadlessShell shell(config);
  bool main_existed_in_setup = false;
  const int status = shell.run([&](Shell& running) -> Result<void> {
    main_existed_in_setup = running.has_window("main");
    // A tray error is passed on as setup's own result, so run would end with another status than
    // the expected 7.
    if (Result<void> tray = running.install_tray({{{"tray_quit", "Quit"}}, {}, "tip"}); !tray) return tray;
    std::thread([&running] { running.exit(7); }).detach();
    return success();
  });
  EXPECT_EQ(status, 7);
  EXPECT_TRUE(main_existed_in_setup);
  EXPECT_EQ(shell.tray()->tooltip, "tip");
}

TEST(HeadlessShell, FailingSetupEndsRunWithStatusOne) {
  HeadlessShell shell;
  EXPECT_EQ(shell.run([](Shell&) -> Result<void> { return fail("Failed to install log sink"); }), 1);
}

// The list has no lock and is compared right after the last trigger, so each trigger must return
// only once its handler has finished. The right button's release lands in "other", which shows
// that the button is passed on and not just the state.
TEST(HeadlessShell, HandlersOfTheDesktopRunOnTheLoop) {
  HeadlessShell shell;
  std::vector<std::string> seen;
  shell.set_menu_handler([&](const std::string& id) { seen.push_back("menu " + id); });
  shell.set_tray_menu_handler([&](const std::string& id) { seen.push_back("tray " + id); });
  shell.set_tray_click_handler([&](MouseButton button, ButtonState state) {
    seen.push_back(button == MouseButton::Left && state == ButtonState::Up ? "left up" : "other");
  });
  shell.set_reopen_handler([&] { seen.push_back("reopen"); });
  shell.activate_menu("acknowledgements");
  shell.activate_tray_menu("tray_show_hide");
  shell.click_tray(MouseButton::Left, ButtonState::Up);
  shell.click_tray(MouseButton::Right, ButtonState::Up);
  shell.reopen();
  EXPECT_EQ(seen, (std::vector<std::string>{"menu acknowledgements", "tray tray_show_hide", "left up", "other", "reopen"}));
}

TEST(HeadlessShell, OpenUrlAdmitsHttpsOnly) {
  HeadlessShell shell;
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://example.com/help", true},
      {"HTTPS://example.com", true},
      {"http://example.com", false},
      {"file:///etc/passwd", false},
      {"corvel://localhost/index.html", false},
      {"https://", false},
      {"https:///path", false},
      {"https://exa mple.com", false},
      {"https://example.com/\n", false},
      {"javascript:alert(1)", false},
  };
  for (const Case& c : cases) {
    const Result<void> opened = shell.open_url(c.url);
    EXPECT_EQ(opened.ok(), c.opened) << c.url;
    if (!c.opened) {
      EXPECT_EQ(opened.error(), std::string("Only https addresses can be opened: ") + c.url);
    }
  }
  // The two admitted addresses are recorded among the operations; the eight refused ones leave no
  // trace there.
  EXPECT_EQ(shell.window_operations().size(), 2u);
}

}  // namespace
}  // namespace corvel::shell
