// The desktop side of a real GtkShell: close requests, the menu bar, the tray and the monitor.
#include "shell/gtk_shell.h"
#include "shell/tray.h"

#include <unistd.h>

#include <algorithm>

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace corvel::shell::testing {
PageTable gui_pages();
}

namespace corvel::shell {
namespace {

// Finds a window by its exact title and returns null when there is none. The pointer is borrowed:
// only the list is freed here, and GTK keeps owning the windows.
GtkWindow* toplevel_titled(const char* title) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item; item = item->next) {
    // A window without a title yields null, which must not reach the std::string constructor.
    const char* window_title = gtk_window_get_title(GTK_WINDOW(item->data));
    if (window_title && std::string(window_title) == title) found = GTK_WINDOW(item->data);
  }
  g_list_free(windows);
  return found;
}

// Searches depth-first and returns the first item with this exact label, or null. A submenu is not
// among its item's container children, so an item is handled first and its submenu followed
// explicitly; any other widget is searched through its children.
GtkMenuItem* menu_item_labelled(GtkWidget* root, const std::string& label) {
  if (GTK_IS_MENU_ITEM(root)) {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(root));
    if (text && label == text) return GTK_MENU_ITEM(root);
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(root))) return menu_item_labelled(submenu, label);
    return nullptr;
  }
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkMenuItem* found = nullptr;
  for (GList* child = children; child && !found; child = child->next) {
    found = menu_item_labelled(GTK_WIDGET(child->data), label);
  }
  g_list_free(children);
  return found;
}

// Delivers the window manager's close request at once (gtk_window_close would queue it).
void request_close(GtkWindow* window) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // gdk_event_free drops a reference to the event's window, so the event needs one of its own. The
  // window must already be realized, or there is no GdkWindow to refer to.
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// The configuration the tests here start from. The process id in the identifier keeps test
// processes that run side by side from being taken for instances of one application.
ShellConfig desktop_config() {
  ShellConfig config;
  config.product_name = "Corvelion Test";
  config.identifier = "app.quillhorn.corveltest.desktop" + std::to_string(getpid());
  config.main_window.label = "main";
  config.main_window.page = "plain.html";
  config.main_window.title = "main";
  config.pages = testing::gui_pages();
  config.app_menu.submenus = {
      {"Corvelion Test",
       {{MenuEntry::Kind::Item, "acknowledgements", "Acknowledgements..."},
        {MenuEntry::Kind::Standard, "", "", StandardItem::HideOthers},
        {MenuEntry::Kind::Standard, "", "", StandardItem::Quit}}},
      {"Edit", {{MenuEntry::Kind::Standard, "", "", StandardItem::Copy}}},
  };
  return config;
}

// All the steps happen inside the callback given to run, and their results go into locals that are
// checked after run returns. The last step activates Quit, so a status of 0 also shows that the
// menu item ended the loop.
TEST(DesktopShell, CloseRequestsMenuItemsTrayAndMonitor) {
  GtkShell shell(desktop_config());
  std::vector<std::string> closes, menu_ids;
  // Returning true keeps the window and false lets it close. So main is only hidden and still
  // exists afterwards, while the acknowledgements window is gone.
  shell.set_close_requested_handler([&](const std::string& label) {
    closes.push_back(label);
    if (label != "main") return false;
    (void)shell.hide_window(label);
    return true;
  });
  shell.set_menu_handler([&](const std::string& id) { menu_ids.push_back(id); });

  // The starting values are the opposite of what is expected, so a callback that returns early
  // cannot pass by accident: bad_icon begins as a success because a failure is wanted, the others
  // begin as failures.
  bool main_kept_hidden = false, acknowledgements_gone = false, hide_others_left_out = false;
  Result<void> bad_icon = success(), no_host_tray = fail("not run");
  Result<MonitorGeometry> monitor = fail("not run"), main_monitor = fail("not run");
  const int status = shell.run([&](Shell& running) -> Result<void> {
    request_close(toplevel_titled("main"));
    main_kept_hidden = running.has_window("main") && !*running.is_window_visible("main");

    WindowOptions acknowledgements;
    acknowledgements.label = "acknowledgements";
    acknowledgements.page = "plain.html";
    acknowledgements.title = "Acknowledgements";
    acknowledgements.width = 420;
    acknowledgements.height = 520;
    acknowledgements.resizable = false;
    if (Result<void> created = running.create_window(acknowledgements); !created) return created;
    request_close(toplevel_titled("Acknowledgements"));
    acknowledgements_gone = !running.has_window("acknowledgements");

    // Three arbitrary bytes are no image, so loading the icon must fail with a message. The next
    // call passes no bytes at all, which is accepted.
    bad_icon = running.install_tray({{{"tray_quit", "Quit"}}, {1, 2, 3}, "Corvelion"});
    no_host_tray = running.install_tray({{{"tray_show_hide", "Show/Hide Window"}, {"", ""}, {"tray_quit", "Quit"}}, {}, "Corvelion"});
    monitor = running.monitor_under_pointer();
    main_monitor = running.monitor_of_window("main");

    GtkWidget* main = GTK_WIDGET(toplevel_titled("main"));
    // Hide Others is in the configured Corvelion Test menu, yet no item with that label may turn
    // up in the window.
    hide_others_left_out = menu_item_labelled(main, "Hide Others") == nullptr;
    // The configured id, not the label, must reach the menu handler. Quit reaches the shell
    // without being reported there, so menu_ids ends with this one entry.
    gtk_menu_item_activate(menu_item_labelled(main, "Acknowledgements..."));
    gtk_menu_item_activate(menu_item_labelled(main, "Quit Corvelion Test"));  // ends the run
    return success();
  });

  EXPECT_EQ(status, 0);
  EXPECT_EQ(closes, (std::vector<std::string>{"main", "acknowledgements"}));
  EXPECT_TRUE(main_kept_hidden);
  EXPECT_TRUE(acknowledgements_gone);
  EXPECT_EQ(menu_ids, std::vector<std::string>{"acknowledgements"});
  EXPECT_TRUE(hide_others_left_out);
  ASSERT_FALSE(bad_icon.ok());
  EXPECT_TRUE(bad_icon.error().starts_with("Failed to load the tray icon: ")) << bad_icon.error();
  EXPECT_TRUE(no_host_tray.ok()) << no_host_tray.error();  // the test desktop has no tray host
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  // These numbers are the size of the test desktop's screen, so the test depends on a 1920 by 1080
  // display.
  EXPECT_EQ(monitor->width, 1920);
  EXPECT_EQ(monitor->height, 1080);
  ASSERT_TRUE(main_monitor.ok()) << main_monitor.error();
  EXPECT_EQ(std::pair(main_monitor->work_width, main_monitor->work_height), std::pair(monitor->work_width, monitor->work_height));
}

// A page that calls window.close() asks for its window to close, as its close button does: the
// close hook decides (here: it closes).
TEST(DesktopShell, APageClosingItsWindowIsACloseRequest) {
  GtkShell shell(desktop_config());
  std::vector<std::string> closes;
  shell.set_close_requested_handler([&](const std::string& label) {
    closes.push_back(label);
    return false;
  });
  const int status = shell.run([&](Shell& running) -> Result<void> {
    WindowOptions closing;
    closing.label = "acknowledgements";
    closing.page = "closing.html";
    closing.title = "Closing";
    if (Result<void> created = running.create_window(closing); !created) return created;
    // The page can close its window only once the loop is running, after this callback has
    // returned. The timer therefore looks every 50 ms and ends the run with 0 when the window is
    // gone.
    g_timeout_add(50, [](gpointer app) -> gboolean {
      auto* shell = static_cast<Shell*>(app);
      if (shell->has_window("acknowledgements")) return G_SOURCE_CONTINUE;
      shell->exit(0);
      return G_SOURCE_REMOVE;
    }, &running);
    // Bounds the test: if the window stays open for 60 seconds, the run ends with 3 and the status
    // check fails instead of the test hanging.
    g_timeout_add_seconds(60, [](gpointer app) {
      static_cast<Shell*>(app)->exit(3);
      return G_SOURCE_REMOVE;
    }, &running);
    return success();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(closes, std::vector<std::string>{"acknowledgements"});
}

// With no tray host the indicator falls back to a status icon that looks its icon folder up in
// the icon theme's search path; the folder is there before that happens (a lookup that misses
// reads past the path list's end), and the fallback then runs without harm.
TEST(DesktopShell, TrayIconFolderIsInTheIconSearchPath) {
  // No GtkShell is created here, so GTK has to be initialised before the tray uses it.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the desktop tests need DISPLAY";
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pixbuf, 0x3584e4ff);
  gchar* bytes = nullptr;
  gsize size = 0;
  // Encodes a real PNG in memory, so the tray gets bytes it can decode. The buffer belongs to the
  // caller; TrayOptions takes a copy in its vector before g_free releases it.
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &size, "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  TrayOptions options{{{"tray_quit", "Quit"}}, std::vector<std::uint8_t>(bytes, bytes + size), "Corvelion"};
  g_free(bytes);
  test::TempFolder folder;
  const std::string icons = (folder.path() / "icons").string();

  auto tray = Tray::create("corvel-tray-test", options, icons, [](const std::string&) {});
  ASSERT_TRUE(tray.ok()) << tray.error();
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
  // Exactly one is expected: 0 would mean the folder was never added, 2 that it was added twice.
  const int listed = static_cast<int>(std::count(paths, paths + count, std::string(icons)));
  g_strfreev(paths);
  EXPECT_EQ(listed, 1);
  const gint64 end = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;  // the fallback comes after a D-Bus look
  while (g_get_monotonic_time() < end) {
    // FALSE keeps the iteration from blocking when nothing is pending, so the deadline is checked
    // about every 10 ms even on an idle loop.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(10000);
  }
  tray->reset();
}

// Returns the visible file chooser, or null while none is shown. The pointer is borrowed from GTK
// and is looked up afresh on each tick of answer_dialog.
GtkFileChooser* open_file_chooser() {
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* item = windows; item; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_FILE_CHOOSER(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

// Carries what answer_dialog finds from one timer tick to the next and back to the test. It must
// outlive the run, because the timer holds a plain pointer to it.
struct DialogRun {
  GtkShell* shell;
  std::filesystem::path folder;
  std::string filter_pattern_matches;  // the file names the chooser's filter admits
  std::string filter_name, title;
  bool folder_set = false;
};

// Waits for the page's dialog to appear, checks its filter, then (once the chooser has listed the
// folder, which it does in the background) chooses a file.
gboolean answer_dialog(gpointer data) {
  // Each tick moves at most one stage on: no dialog yet, then record the filter and title and set
  // the folder, then select until the selection holds. G_SOURCE_CONTINUE asks for another tick,
  // and G_SOURCE_REMOVE ends the timer once the answer is given.
  auto* run = static_cast<DialogRun*>(data);
  GtkFileChooser* chooser = open_file_chooser();
  if (!chooser) return G_SOURCE_CONTINUE;
  if (!run->folder_set) {
    GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
    if (filter) run->filter_name = gtk_file_filter_get_name(filter);
    run->title = gtk_window_get_title(GTK_WINDOW(chooser));
    // The three spellings of the wav ending must all pass and the mp3 must not, which leaves
    // "a.wav B.WAV c.Wav " with a space after each name.
    for (const char* name : {"a.wav", "B.WAV", "c.Wav", "d.mp3"}) {
      // The first field tells the filter which of the others are filled in: here only the display
      // name.
      const GtkFileFilterInfo info{GTK_FILE_FILTER_DISPLAY_NAME, nullptr, nullptr, name, nullptr};
      if (filter && gtk_file_filter_filter(filter, &info)) run->filter_pattern_matches += std::string(name) + " ";
    }
    gtk_file_chooser_set_current_folder(chooser, run->folder.c_str());
    run->folder_set = true;
    // Selecting at once would be too early, since the folder is read by the main loop. folder_set
    // sends later ticks past this block.
    return G_SOURCE_CONTINUE;
  }
  gtk_file_chooser_select_filename(chooser, (run->folder / "B.WAV").c_str());
  GSList* selected = gtk_file_chooser_get_filenames(chooser);
  // A selection made before the listing is complete may not be reported back, so the dialog is
  // accepted only when the chooser names a file; otherwise the next tick selects again.
  const bool ready = selected != nullptr;
  g_slist_free_full(selected, g_free);
  if (!ready) return G_SOURCE_CONTINUE;
  // Stands for the user pressing the dialog's accept button; the shell then goes on as after a
  // real choice.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  return G_SOURCE_REMOVE;
}

TEST(DesktopShell, OpenFileDialogAnswersThePageWithTheChosenFiles) {
  test::TempFolder folder;
  for (const char* name : {"a.wav", "B.WAV", "d.mp3"}) folder.write(name, "RIFF");
  ShellConfig config = desktop_config();
  config.main_window.page = "dialog.html";
  // The page opens its dialog through a framework operation, so its window needs this grant.
  config.grants = {{"dialog:open", {"main"}}};
  GtkShell shell(std::move(config));
  Json chosen;
  // The page reports the dialog's answer with a report command. The value is stored and the call
  // answered before exit ends the run; for other names false says that this handler did not take
  // the call.
  shell.set_command_handler([&](CommandCall& call) {
    if (call.name != "report") return false;
    chosen = call.arguments["value"];
    call.reply(Json(nullptr));
    shell.exit(0);
    return true;
  });
  DialogRun run{&shell, folder.path(), "", "", "", false};
  const int status = shell.run([&](Shell& running) -> Result<void> {
    // Starts the timer that plays the user. It is added before the loop runs, so it is already
    // ticking when the page opens its dialog.
    g_timeout_add(50, answer_dialog, &run);
    g_timeout_add_seconds(60, [](gpointer app) {
      static_cast<Shell*>(app)->exit(3);
      return G_SOURCE_REMOVE;
    }, &running);
    return success();
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(run.filter_pattern_matches, "a.wav B.WAV c.Wav ");
  EXPECT_EQ(run.filter_name, "Audio");
  EXPECT_EQ(run.title, "Choose audio");
  ASSERT_TRUE(chosen.is_array()) << chosen;
  EXPECT_EQ(chosen, Json::array({(folder.path() / "B.WAV").string()}));  // an array: several were allowed
}

// Without a call to run there is no window yet: a query answers false, and a request returns an
// error that states the cause.
TEST(DesktopShell, WindowRequestsFailClearlyBeforeTheLoopRuns) {
  GtkShell shell(desktop_config());
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_EQ(shell.show_window("main").error(), "The shell is not running");
}

}  // namespace
}  // namespace corvel::shell
