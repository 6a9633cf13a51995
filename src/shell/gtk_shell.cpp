/*
 * Runs the application on GTK and WebKitGTK, with the windows, listeners, tray and web context
 * held in one State that the main thread works on. Calls from other threads get there through
 * on_main(), which waits for the answer, or main_thread::post(), which does not. A page's message
 * enters at on_message(), is checked, and goes to a framework operation or the application's
 * command handler; events go the other way through EventListeners to each window. run_impl()
 * prepares the media server, policy and script, the startup signal builds the web context from
 * them, the first activation opens the main window, and shut_down() takes it all apart.
 */
#include "shell/gtk_shell.h"

#include <future>
#include <iostream>
#include <map>
#include <mutex>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_menu_bar.h"
#include "shell/automation.h"
#include "shell/bridge.h"
#include "shell/content_security_policy.h"
#include "shell/dialogs.h"
#include "shell/event_listeners.h"
#include "shell/framework_operations.h"
#include "shell/gobject_ptr.h"
#include "shell/grants.h"
#include "shell/main_thread.h"
#include "shell/media_server.h"
#include "shell/page_scheme.h"
#include "shell/pending_reply.h"
#include "shell/shell_window.h"
#include "shell/tray.h"

namespace corvel::shell {

namespace {

Error not_running() { return fail("The shell is not running"); }
Error no_window(std::string_view label) { return fail("Window " + std::string(label) + " not found"); }

// Both rectangles are in GDK's application pixels, and the work area leaves out panels and docks.
// The scale factor is how many device pixels one of those pixels spans, for callers that need to
// convert.
MonitorGeometry geometry_of(GdkMonitor* monitor) {
  GdkRectangle whole{}, work{};
  gdk_monitor_get_geometry(monitor, &whole);
  gdk_monitor_get_workarea(monitor, &work);
  return MonitorGeometry{whole.x, whole.y, whole.width, whole.height, work.x, work.y, work.width, work.height,
                         static_cast<double>(gdk_monitor_get_scale_factor(monitor))};
}

// Null means that the item is no editing command, which sends run_standard() on to its own switch.
const char* editing_command(StandardItem item) {
  switch (item) {
    case StandardItem::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case StandardItem::Redo: return WEBKIT_EDITING_COMMAND_REDO;
    case StandardItem::Cut: return WEBKIT_EDITING_COMMAND_CUT;
    case StandardItem::Copy: return WEBKIT_EDITING_COMMAND_COPY;
    case StandardItem::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case StandardItem::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

}  // namespace

struct GtkShell::State final : FrameworkHost {
  State(GtkShell& front, ShellConfig configuration) : shell(front), config(std::move(configuration)) {}

  GtkShell& shell;
  const ShellConfig config;
  const bool automation = automation_requested();

  std::mutex running_mutex;  // orders "still running?" with posting work, see on_main
  // Read and written under running_mutex, since on_main() reads it from other threads.
  bool running = false;

  // Main thread only from here on.
  std::optional<int> exit_status;
  std::function<Result<void>(Shell&)> setup;
  // Activation can come more than once; only the first one opens the main window and runs the
  // setup.
  bool activated = false;
  GtkApplication* application = nullptr;
  std::unique_ptr<MediaServer> media;
  std::string policy;
  std::string script;
  // Members are destroyed in reverse order, so declaring this before the context makes the context
  // go first even when shut_down() never ran.
  std::unique_ptr<PageScheme> scheme;     // outlives the context, which calls into it
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<GtkAccelGroup> accelerators;
  // The transparent comparison lets find() take a string_view without building a string.
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;
  EventListeners event_listeners;
  std::unique_ptr<Tray> tray;

  // Runs `work` on the main thread and returns its answer; `stopped` when the loop is not running.
  template <class T>
  T on_main(std::function<T()> work, T stopped) {
    // The promise is shared because a closure that held it directly could not be copied, as a
    // std::function requires.
    auto answer = std::make_shared<std::promise<T>>();
    std::future<T> future = answer->get_future();
    {
      // The check and the post happen under one lock, and shut_down() clears the flag under the
      // same lock. So work is either queued before the final drain or refused with `stopped`.
      // Without the lock it could be queued after the drain, and future.get() would wait forever.
      std::lock_guard lock(running_mutex);
      if (!running) return stopped;
      if (!main_thread::is_current()) {
        main_thread::post([answer, work = std::move(work)] { answer->set_value(work()); });
      }
    }
    // On the main thread the work is called directly, since waiting for the loop from inside the
    // loop would never end. The lock is released by now, so the work may itself call on_main().
    return main_thread::is_current() ? work() : future.get();
  }

  void dispatch(const std::string& event, const Deliveries& deliveries) {
    for (const auto& [label, delivery] : deliveries) {
      if (ShellWindow* window = find(label)) window->dispatch_event(event, delivery);
    }
  }

  ShellWindow* find(std::string_view label) {
    const auto found = windows.find(label);
    return found == windows.end() ? nullptr : found->second.get();
  }

  // Falls back to the main window when the label has none, and to null when that is gone too; the
  // dialog then has no parent.
  GtkWindow* parent_of(std::string_view label) {
    ShellWindow* window = find(label);
    if (!window) window = find(config.main_window.label);
    return window ? window->window() : nullptr;
  }

  // FrameworkHost
  AppHandle& app() override { return shell; }
  EventListeners& listeners() override { return event_listeners; }
  void open_file_dialog(const std::string& window, const FileDialogOptions& options, DialogDone done) override {
    shell::open_file_dialog(parent_of(window), options, std::move(done));
  }
  void message_dialog(const std::string& window, const MessageDialogOptions& options, DialogDone done) override {
    shell::message_dialog(parent_of(window), options, std::move(done));
  }
  void deliver_again(const std::string& label, const std::string& event) override {
    // Sends nothing when the window is gone or no payload is held.
    ShellWindow* window = find(label);
    const std::optional<Delivery> delivery = event_listeners.deliver_again(label, event);
    if (window && delivery) window->dispatch_event(event, *delivery);
  }
  Result<void> start_dragging(const std::string& label) override {
    ShellWindow* window = find(label);
    if (!window) return no_window(label);
    return window->start_dragging();
  }

  WindowHooks hooks() {
    return {
        [this](const std::string& label) {
          return shell.close_requested_handler_ && shell.close_requested_handler_(label);
        },
        [this](const std::string& label) {
          State* state = this;  // the erase below destroys the window and with it this hook
          state->event_listeners.clear(label);
          // The count is taken before the erase, so 1 means that this is the last window. With two
          // open, closing one lets the session go on.
          if (state->automation && state->windows.size() == 1) state->finish(0);  // the driver closed what it drove
          // Must stay the last step: it destroys the window that is calling this hook.
          state->windows.erase(label);
        },
        [this](const std::string& label) { event_listeners.clear(label); },
        [this](const std::string& label, JSCValue* message, WebKitScriptMessageReply* reply) {
          on_message(label, message, reply);
        },
    };
  }

  Result<void> create_window(const WindowOptions& options) {
    // The context is missing until startup has run, and both are missing after shut_down().
    if (!application || !context) return not_running();
    if (options.label.empty()) return fail("A window needs a label");
    if (find(options.label)) return fail("Window " + options.label + " already exists");
    // Every other window's page runs in the main window's web process: one of its own would
    // hold as much memory again as the main page's, for the overlay from start to end.
    ShellWindow* main = options.label == config.main_window.label ? nullptr : find(config.main_window.label);
    // The related view is null for the main window itself, and for another window opened while
    // there is no main window.
    const ViewSetup setup{context.get(), script, automation, main ? main->view() : nullptr};
    windows.emplace(options.label, std::make_unique<ShellWindow>(application, options, setup, hooks()));
    return success();
  }

  void on_message(const std::string& label, JSCValue* message, WebKitScriptMessageReply* reply) {
    // A message that is not a string is parsed as empty text, so it takes the same path as any
    // other message. The text belongs to this function and is freed once parsed; g_free accepts
    // null.
    char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    Result<BridgeRequest> request = parse_bridge_message(text ? text : "");
    g_free(text);
    // Events come to a page before the answers given after them.
    auto pending = PendingReply::create(reply, jsc_value_get_context(message), request ? request->name : "A page call",
                                        [this, label] {
                                          if (ShellWindow* window = find(label)) window->flush_events();
                                        });
    // Copies of this closure share one pending reply, so a dialog or a command can hold one and
    // answer after this function has returned.
    auto answer = [pending](CommandResult result) { pending->send(std::move(result)); };
    if (!request) return answer(std::move(request).take_error());

    ShellWindow* window = find(label);
    // A message whose window is no longer in the map counts as coming from a foreign page.
    const bool own_page = window && window->shows_own_page();
    // Names with the framework's prefix end in this branch, known or not, so the application's
    // command handler never sees them.
    if (is_framework_name(request->name)) {
      if (Result<void> allowed = authorize_operation(config.grants, label, own_page, request->name); !allowed) {
        return answer(std::move(allowed).take_error());
      }
      return run_framework_operation(*this, label, *request, answer);
    }
    if (!own_page) {
      return answer(fail(request->name + " not allowed on window '" + label + "': not an application page"));
    }
    // The arguments are moved but the name is copied, because the message for an unknown command
    // below still needs it.
    CommandCall call{request->name, std::move(request->arguments), label, answer};
    // False from the handler means that it did not take the command, and the answer is given here.
    // A handler that returns true has taken over the duty to answer, now or later.
    if (!shell.command_handler_ || !shell.command_handler_(call)) {
      answer(fail("Command " + request->name + " not found"));
    }
  }

  // When the active window is none of the shell's own, or there is none, editing commands go to
  // the main window's page.
  WebKitWebView* focused_view() {
    GtkWindow* active = gtk_application_get_active_window(application);
    for (const auto& [label, window] : windows) {
      if (window->window() == active) return window->view();
    }
    ShellWindow* main = find(config.main_window.label);
    return main ? main->view() : nullptr;
  }

  void run_standard(StandardItem item) {
    GtkWindow* active = gtk_application_get_active_window(application);
    // Editing acts on the page's selection and undo history, so it goes to a web view and not to
    // the GTK window. Without a view the item does nothing.
    if (const char* command = editing_command(item)) {
      if (WebKitWebView* view = focused_view()) webkit_web_view_execute_editing_command(view, command);
      return;
    }
    switch (item) {
      case StandardItem::About: return show_about_dialog(parent_of(config.main_window.label), config.app_menu.about);
      case StandardItem::Hide:
        for (const auto& [label, window] : windows) window->hide();
        return;
      case StandardItem::Quit: return shell.exit(0);
      case StandardItem::Minimize:
        if (active) gtk_window_iconify(active);
        return;
      case StandardItem::CloseWindow:
        if (active) gtk_window_close(active);  // a close request, as from the title bar
        return;
      default: return;
    }
  }

  // The shortcuts work only in a window that has the accelerator group attached. The group is made
  // in start_web_context(), so this must run after startup.
  void add_app_menu(ShellWindow& window) {
    if (config.app_menu.submenus.empty()) return;
    const MenuActions actions{
        [this](const std::string& id) { if (shell.menu_handler_) shell.menu_handler_(id); },
        [this](StandardItem item) { run_standard(item); },
    };
    window.add_menu_bar(build_menu_bar(config.app_menu, config.product_name, accelerators.get(), actions));
    gtk_window_add_accel_group(window.window(), accelerators.get());
  }

  // Opens the main window again if it was closed. The result of the creation is dropped because
  // the lookup below shows whether it worked: null means no window.
  WebKitWebView* view_for_session() {
    if (!find(config.main_window.label)) (void)create_window(config.main_window);
    ShellWindow* main = find(config.main_window.label);
    return main ? main->view() : nullptr;
  }

  void start_web_context() {
    // Without a data directory the web data is kept in memory only and is gone when the process
    // ends.
    WebKitWebsiteDataManager* data = config.web_data_dir.empty()
        ? webkit_website_data_manager_new_ephemeral()
        : webkit_website_data_manager_new("base-data-directory", config.web_data_dir.c_str(),
                                          "base-cache-directory", config.web_cache_dir.c_str(), nullptr);
    context = adopt(webkit_web_context_new_with_website_data_manager(data));
    // The context holds its own reference to the data manager, so the one from its creation is
    // dropped here.
    g_object_unref(data);
    // Uses the policy that run_impl() has set before starting the application. The scheme is
    // registered before any window exists, so the first page load already finds it.
    scheme = std::make_unique<PageScheme>(config.pages, policy, config.local_file_allowed);
    scheme->register_on(context.get());
    if (automation) allow_automation(context.get(), {config.product_name, [this] { return view_for_session(); }});
    accelerators = adopt(gtk_accel_group_new());
  }

  void finish(int status) {
    // The first status wins: when a failed setup has called finish(1), a later exit(0) still ends
    // the run with 1.
    if (!exit_status) exit_status = status;
    if (application) g_application_quit(G_APPLICATION(application));
  }

  void first_activation() {
    // An empty label means that the application starts without a window, and setup may open its
    // own.
    if (!config.main_window.label.empty()) {
      if (Result<void> created = create_window(config.main_window); !created) {
        std::cerr << created.error() << "\n";
        return finish(1);
      }
      add_app_menu(*find(config.main_window.label));
    }
    if (!setup) return;
    // Setup comes after the main window so that it can already find and change it. A failure ends
    // the run with status 1.
    if (Result<void> ready = setup(shell); !ready) {
      std::cerr << ready.error() << "\n";
      finish(1);
    }
  }

  static void on_startup(GApplication* application, gpointer self) {
    g_application_hold(application);  // only exit() ends the loop, not the last closed window
    static_cast<State*>(self)->start_web_context();
  }

  // Starting the application a second time under the same identifier activates the instance
  // already running, which ends up in the reopen handler. GIO raises startup before the first
  // activation, so the web context is ready here.
  static void on_activate(GApplication*, gpointer self) {
    auto* state = static_cast<State*>(self);
    if (!state->activated) {
      state->activated = true;
      return state->first_activation();
    }
    if (state->shell.reopen_handler_) state->shell.reopen_handler_();
  }

  // Runs after the main loop has returned. First new work is refused, then queued work is run
  // while the windows and the application still exist, and only then are they taken down.
  void shut_down() {
    {
      std::lock_guard lock(running_mutex);
      running = false;
    }
    // Work handed over before the loop ended still runs, so no caller waits forever.
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    tray.reset();
    // Windows go before the context their views belong to, and the context before the scheme it
    // calls into.
    windows.clear();
    context.reset();
    scheme.reset();
    accelerators.reset();
    if (application) g_object_unref(application);
    // Cleared so that create_window() answers "not running" instead of using a released
    // application.
    application = nullptr;
    media.reset();
  }
};

GtkShell::GtkShell(ShellConfig config) : state_(std::make_unique<State>(*this, std::move(config))) {}

GtkShell::~GtkShell() = default;

// Blocks until the application ends and returns its exit status. The calling thread becomes the
// main thread.
int GtkShell::run_impl(std::function<Result<void>(Shell&)> setup) {
  State& state = *state_;
  main_thread::mark_current();
  // A null identifier makes an application without an id, which GIO does not keep to a single
  // instance.
  const char* identifier = state.config.identifier.empty() ? nullptr : state.config.identifier.c_str();
  if (identifier && !g_application_id_is_valid(identifier)) {
    std::cerr << "Invalid application identifier: " << identifier << "\n";
    return 1;
  }
  // The media server starts first because its origin goes into the policy and its origin and token
  // into the page script, and both must be complete before startup creates the web context.
  Result<std::unique_ptr<MediaServer>> media = MediaServer::start(state.config.local_file_allowed);
  if (!media) {
    std::cerr << media.error() << "\n";
    return 1;
  }
  state.media = std::move(*media);
  state.policy = build_content_security_policy({state.config.connect_origins, state.media->origin(), kFileOrigin});
  state.script = bridge_script({state.media->origin() + "/" + state.media->token() + "/", std::string(kFileOrigin) + "/"});
  state.setup = std::move(setup);

  // Under Wayland too the windows are X11 ones (through XWayland): the overlay's shape and placement
  // and the front-window rules are X11's. Without XWayland they open on Wayland, without dictation.
  gdk_set_allowed_backends("x11,wayland");
  // A driver starts its own instance beside any other; it must not hand over to a running one.
  const GApplicationFlags flags = state.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  state.application = gtk_application_new(identifier, flags);
  g_signal_connect(state.application, "startup", G_CALLBACK(State::on_startup), &state);
  g_signal_connect(state.application, "activate", G_CALLBACK(State::on_activate), &state);
  {
    std::lock_guard lock(state.running_mutex);
    // Set before the loop starts, so that startup, activation and setup can already use the window
    // methods. Work posted by another thread from here on waits until the loop runs it.
    state.running = true;
  }
  const int status = g_application_run(G_APPLICATION(state.application), 0, nullptr);
  state.shut_down();
  // A status given to exit() takes precedence; otherwise the one from GIO is returned.
  return state.exit_status.value_or(status);
}

void GtkShell::emit_impl(std::string_view event, const Json& payload) {
  // The event name and payload are copied because the caller goes on without waiting. The closure
  // holds a plain pointer to the state, so it has to run before the shell is destroyed.
  main_thread::post([state = state_.get(), event = std::string(event), payload] {
    state->dispatch(event, state->event_listeners.deliver(event, payload));
  });
}

void GtkShell::emit_change_impl(std::uint64_t stream, std::string_view event, PayloadChange change) {
  main_thread::post([state = state_.get(), stream, event = std::string(event), change = std::move(change)] {
    state->dispatch(event, state->event_listeners.deliver_change(stream, event, change));
  });
}

void GtkShell::end_stream_impl(std::uint64_t stream, std::string_view event) {
  // Posted like the stream's updates and not run at once: if the source were erased while an
  // update still waited, that update would create it anew and nothing would end it again.
  main_thread::post([state = state_.get(), stream, event = std::string(event)] {
    state->event_listeners.end_stream(stream, event);
  });
}

bool GtkShell::has_window_impl(std::string_view label) {
  // The closure may refer to the caller's label because on_main() returns only after the work has
  // run or without having queued it. The window methods below rely on this too. False also covers
  // a shell that is not running.
  return state_->on_main<bool>([&] { return state_->find(label) != nullptr; }, false);
}

Result<void> GtkShell::create_window_impl(const WindowOptions& options) {
  return state_->on_main<Result<void>>([&] { return state_->create_window(options); }, not_running());
}

Result<void> GtkShell::show_window_impl(std::string_view label) {
  return state_->on_main<Result<void>>([&]() -> Result<void> {
    ShellWindow* window = state_->find(label);
    if (!window) return no_window(label);
    window->show();
    return success();
  }, not_running());
}

Result<void> GtkShell::hide_window_impl(std::string_view label) {
  return state_->on_main<Result<void>>([&]() -> Result<void> {
    ShellWindow* window = state_->find(label);
    if (!window) return no_window(label);
    window->hide();
    return success();
  }, not_running());
}

Result<void> GtkShell::minimize_window_impl(std::string_view label) {
  return state_->on_main<Result<void>>([&]() -> Result<void> {
    ShellWindow* window = state_->find(label);
    if (!window) return no_window(label);
    gtk_window_iconify(window->window());
    return success();
  }, not_running());
}

Result<void> GtkShell::focus_window_impl(std::string_view label) {
  return state_->on_main<Result<void>>([&]() -> Result<void> {
    ShellWindow* window = state_->find(label);
    if (!window) return no_window(label);
    window->present();
    return success();
  }, not_running());
}

Result<void> GtkShell::close_window_impl(std::string_view label) {
  return state_->on_main<Result<void>>([&]() -> Result<void> {
    const auto found = state_->windows.find(label);
    if (found == state_->windows.end()) return no_window(label);
    // The window goes at once, without a call to close_requested_handler_ here. Its listeners are
    // cleared first, or a new window with the same label would start out with them.
    state_->event_listeners.clear(label);
    state_->windows.erase(found);
    return success();
  }, not_running());
}

Result<bool> GtkShell::is_window_visible_impl(std::string_view label) {
  return state_->on_main<Result<bool>>([&]() -> Result<bool> {
    ShellWindow* window = state_->find(label);
    if (!window) return no_window(label);
    return window->visible();
  }, not_running());
}

Result<void> GtkShell::set_window_position_impl(std::string_view label, int x, int y) {
  return state_->on_main<Result<void>>([&]() -> Result<void> {
    ShellWindow* window = state_->find(label);
    if (!window) return no_window(label);
    window->move(x, y);
    return success();
  }, not_running());
}

Result<void> GtkShell::set_window_size_impl(std::string_view label, int width, int height) {
  return state_->on_main<Result<void>>([&]() -> Result<void> {
    ShellWindow* window = state_->find(label);
    if (!window) return no_window(label);
    window->resize(width, height);
    return success();
  }, not_running());
}

Result<void> GtkShell::set_always_on_top_impl(std::string_view label, bool on_top) {
  return state_->on_main<Result<void>>([&]() -> Result<void> {
    ShellWindow* window = state_->find(label);
    if (!window) return no_window(label);
    // This is a request to the window manager, so success means that it was made, not that it was
    // honoured.
    gtk_window_set_keep_above(window->window(), on_top);
    return success();
  }, not_running());
}

Result<MonitorGeometry> GtkShell::monitor_under_pointer_impl() {
  return state_->on_main<Result<MonitorGeometry>>([]() -> Result<MonitorGeometry> {
    GdkDisplay* display = gdk_display_get_default();
    // A display may have no seat and a seat no pointer, so each step passes null on and one check
    // reports it.
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("No pointer on this display");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    if (!monitor) return fail("No monitor under the pointer");
    return geometry_of(monitor);
  }, not_running());
}

Result<MonitorGeometry> GtkShell::monitor_of_window_impl(std::string_view label) {
  return state_->on_main<Result<MonitorGeometry>>([&]() -> Result<MonitorGeometry> {
    ShellWindow* window = state_->find(label);
    if (!window) return no_window(label);
    GtkWidget* widget = GTK_WIDGET(window->window());
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkWindow* shown = gtk_widget_get_window(widget);
    // A window that was never shown has no GdkWindow, and so no monitor of its own. The primary
    // monitor stands in, and the first one where the display names no primary, as is usual under
    // Wayland.
    GdkMonitor* monitor = shown ? gdk_display_get_monitor_at_window(display, shown) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return fail("No monitor on this display");
    return geometry_of(monitor);
  }, not_running());
}

bool GtkShell::has_tray_host_impl() {
  return state_->on_main<bool>([&] { return state_->tray && state_->tray->has_host(); }, false);
}

Result<void> GtkShell::open_url_impl(std::string_view url) {
  return state_->on_main<Result<void>>([&] {
    return open_uri(state_->parent_of(state_->config.main_window.label), url);
  }, not_running());
}

// Returns before the work has run, even when called on the main thread.
void GtkShell::run_on_main_impl(std::function<void()> work) { main_thread::post(std::move(work)); }

void GtkShell::exit_impl(int status) {
  // On the main thread the status is recorded before this returns; from another thread it is only
  // queued.
  if (main_thread::is_current()) return state_->finish(status);
  main_thread::post([state = state_.get(), status] { state->finish(status); });
}

Result<void> GtkShell::install_tray_impl(const TrayOptions& options) {
  return state_->on_main<Result<void>>([&]() -> Result<void> {
    if (!state_->application) return not_running();
    const std::string identifier = state_->config.identifier.empty() ? "corvel-shell" : state_->config.identifier;
    const std::filesystem::path icons = std::filesystem::path(g_get_user_runtime_dir()) / identifier;
    // The handler is looked up at each choice in the menu, so one set after the tray was installed
    // is used as well.
    Result<std::unique_ptr<Tray>> tray = Tray::create(identifier, options, icons, [this](const std::string& id) {
      if (tray_menu_handler_) tray_menu_handler_(id);
    });
    if (!tray) return std::move(tray).take_error();
    // Replaced only once the new tray exists, so a failed call leaves an earlier tray in place.
    state_->tray = std::move(*tray);
    return success();
  }, not_running());
}

}  // namespace corvel::shell
