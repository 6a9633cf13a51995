#pragma once
// One window of the shell: a GTK window holding a web view of the shared context, built from
// WindowOptions. The view carries the bridge script and its message handler, refuses navigation
// away from the application's origin and takes no dropped files. Main thread only.
#include <functional>
#include <optional>
#include <utility>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_handle.h"
#include "shell/event_listeners.h"
#include "shell/gobject_ptr.h"
#include "support/result.h"

namespace corvel::shell {

// The page dispatcher's arguments for one delivery, as a floating GVariant: the event's name, the
// payload or change as JSON text, and the numbers that tie a change to the payload it applies to.
GVariant* dispatch_arguments(const std::string& event, const Delivery& delivery);

struct WindowHooks {
  std::function<bool(const std::string& label)> close_requested;  // true prevents the close
  std::function<void(const std::string& label)> destroyed;        // the window is gone
  std::function<void(const std::string& label)> page_committed;   // a new page replaced the old
  // A bridge message; the handler keeps its own references to what it uses later.
  std::function<void(const std::string& label, JSCValue* message, WebKitScriptMessageReply* reply)> message;
};

struct ViewSetup {
  WebKitWebContext* context = nullptr;
  std::string bridge_script;
  bool controlled_by_automation = false;
  // A view whose web process this one shares, none for a process of its own.
  WebKitWebView* related_view = nullptr;
};

// A content manager with the bridge script, injected into the application's own pages only, and
// its message handler ("script-message-with-reply-received::corvel").
GObjectPtr<WebKitUserContentManager> bridge_content_manager(const std::string& bridge_script);

class ShellWindow {
 public:
  ShellWindow(GtkApplication* application, const WindowOptions& options, const ViewSetup& setup,
              WindowHooks hooks);
  ~ShellWindow();  // destroys the window unless the desktop already did
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  bool shows_own_page() const;

  void add_menu_bar(GtkWidget* menu_bar);
  // A hidden view has stopped painting and shows its last frame or nothing when mapped: a window
  // without decorations, which has nothing else to show, stays see-through and lets clicks pass
  // until its page has drawn a frame at the window's size (or two seconds have passed, for a page
  // that never does). Such a window made hidden is shown so once, unseen, when its page has
  // loaded, and hidden again as soon as it would be revealed.
  void show();
  void hide();
  void present();
  bool visible() const;
  // Also a window the user cannot resize: it grows and shrinks to this size.
  void resize(int width, int height);
  // Also a hidden window, which would otherwise be mapped again where it last was.
  void move(int x, int y);

  // Lets the window manager move the window with the mouse button pressed in its view and still
  // held; fails when no button is held.
  Result<void> start_dragging();

  // Calls the page's dispatcher with the event name and the delivery: a payload as JSON text, or
  // its change from one the page holds. What comes within a few milliseconds goes in one call, in
  // order: each call is work for the web process, and a recording's level and time readings come
  // together many times a second.
  void dispatch_event(const std::string& event, const Delivery& delivery);
  // Hands the page what was gathered at once: an answer to the page comes after every event
  // emitted before it, as it always has.
  void flush_events();

 private:
  void build_view(const ViewSetup& setup);
  void apply_options(const WindowOptions& options);
  void disconnect();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_page_close(WebKitWebView*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  void conceal_until_painted();
  void paint_unseen();
  void wait_for_frame();
  void reveal();
  static void on_painted(GObject* view, GAsyncResult* result, gpointer pending);
  static gboolean on_reveal_limit(gpointer self);
  static gboolean on_button(GtkWidget*, GdkEvent* event, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);

  std::string label_;
  WindowHooks hooks_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;  // owned by GTK's list of toplevels until destroyed
  GtkWidget* box_ = nullptr;
  WebKitWebView* view_ = nullptr;  // owned by the window
  WebKitUserContentManager* content_manager_ = nullptr;  // owned by the view
  bool destroyed_ = false;
  // The view's last button press while that button is held: a move takes over its very grab.
  struct Press {
    guint button = 0;
    GObjectPtr<GdkDevice> device;
    int root_x = 0, root_y = 0;
    guint32 time = 0;
  };
  std::optional<Press> press_;
  // Deliveries of the last few milliseconds, not yet handed to the page.
  std::vector<std::pair<std::string, Delivery>> gathered_;
  guint gather_source_ = 0;
  static gboolean on_gathered(gpointer self);
  // While concealed: the page's frames being waited for, and the limit of that wait.
  GObjectPtr<GCancellable> painting_;
  guint reveal_limit_ = 0;
  // A hidden window still to be painted unseen once its page has loaded, and one being painted.
  bool unpainted_ = false;
  bool painting_unseen_ = false;
  // A fixed-size window being resized: resizable until it has this size.
  std::optional<std::pair<int, int>> fixing_size_;
  // Where a hidden window goes once it is mapped again.
  std::optional<std::pair<int, int>> moving_to_;
};

}  // namespace corvel::shell
