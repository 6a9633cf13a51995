#include "shell/shell_window.h"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <memory>
#include <utility>

#include "shell/bridge.h"
#include "shell/gobject_ptr.h"
#include "shell/page_scheme.h"
#include "shell/render_node.h"
#include "support/json.h"

namespace corvel::shell {

ShellWindow::ShellWindow(GtkApplication* application, const WindowOptions& options,
                         const ViewSetup& setup, WindowHooks hooks)
    : label_(options.label), hooks_(std::move(hooks)), options_(options) {
  window_ = gtk_application_window_new(application);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  build_view(setup);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  apply_options(options);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(window_, "size-allocate", G_CALLBACK(on_size_allocate), this);
  webkit_web_view_load_uri(view_, page_address(options.page).c_str());
  gtk_widget_show_all(box_);
  if (options.visible) show();
  // Until its first mapping a window has no X window and its page was never drawn, which makes
  // its first show slower than later ones by the better part of a second: a hidden window
  // without decorations (shown in a hurry, at a key press) is mapped and painted unseen once its
  // page has loaded.
  unpainted_ = !options.visible && !options.decorations;
}

ShellWindow::~ShellWindow() {
  if (painting_) g_cancellable_cancel(painting_.get());
  if (reveal_limit_) g_source_remove(reveal_limit_);
  if (gather_source_) g_source_remove(gather_source_);
  if (destroyed_) return;
  disconnect();
  gtk_widget_destroy(window_);
}

GObjectPtr<WebKitUserContentManager> bridge_content_manager(const std::string& bridge_script) {
  auto content_manager = adopt(webkit_user_content_manager_new());
  // The bridge belongs to the application's own pages only, whatever document the view shows.
  const std::string own_pages = std::string(kPageOrigin) + "/*";
  const gchar* const allowed[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content_manager.get(), script);
  webkit_user_script_unref(script);  // a boxed type, not an object
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager.get(),
                                                                          kBridgeHandlerName, nullptr);
  return content_manager;
}

void ShellWindow::build_view(const ViewSetup& setup) {
  auto content_manager = bridge_content_manager(setup.bridge_script);
  // An unmuted play() without a user gesture is refused unless autoplay is allowed.
  auto policies = adopt(webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  // A related view takes its web context and whether automation drives it from the view whose
  // process it shares (neither may be given beside it), and that view's settings from the start:
  // the process fails when a page's way of compositing changes before the page has loaded.
  WebKitWebView* related = setup.related_view;
  view_ = WEBKIT_WEB_VIEW(
      related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", webkit_web_view_get_settings(related),
                             "user-content-manager", content_manager.get(), "website-policies", policies.get(), nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup.context, "is-controlled-by-automation",
                             setup.controlled_by_automation, "user-content-manager", content_manager.get(),
                             "website-policies", policies.get(), nullptr));
  if (!related) composite_where_a_gpu_is(view_);
  content_manager_ = content_manager.get();  // the view holds it from here on
  g_signal_connect(content_manager_, "script-message-with-reply-received::corvel", G_CALLBACK(on_message), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button), this);
  // A driver ends its session by closing the views it drove; pages themselves close nothing.
  // A page's window.close() is the window's close button; the automation's closes it outright.
  g_signal_connect(view_, "close", G_CALLBACK(setup.controlled_by_automation ? on_view_close : on_page_close), this);
  // Files dropped on the window are the shell's: no page sees them, no file: navigation starts.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
}

void ShellWindow::apply_options(const WindowOptions& options) {
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  if (!options.resizable) {
    // A window that cannot be resized takes its content's size request, not its default size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), options.width, options.height);
  }
  gtk_window_set_resizable(window, options.resizable);
  if (options.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = options.min_size->first;
    geometry.min_height = options.min_size->second;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (options.position) move(options.position->first, options.position->second);
  gtk_window_set_deletable(window, options.closable);
  gtk_window_set_decorated(window, options.decorations);
  gtk_window_set_keep_above(window, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, options.skip_taskbar);
  gtk_window_set_focus_on_map(window, options.focus);
  // Else a click would hand it the keyboard: the window manager is told it takes no input.
  gtk_window_set_accept_focus(window, options.focus);
  if (options.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
}

void ShellWindow::on_realize(GtkWidget* widget, gpointer self) {
  const WindowOptions& options = static_cast<ShellWindow*>(self)->options_;
  // With GDK_FUNC_ALL set, the other bits name the functions the window manager leaves out.
  int left_out = 0;
  if (!options.minimizable) left_out |= GDK_FUNC_MINIMIZE;
  if (!options.maximizable) left_out |= GDK_FUNC_MAXIMIZE;
  if (!options.closable) left_out |= GDK_FUNC_CLOSE;
  if (left_out) {
    gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(GDK_FUNC_ALL | left_out));
  }
}

bool ShellWindow::shows_own_page() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && is_own_page(uri);
}

void ShellWindow::add_menu_bar(GtkWidget* menu_bar) {
  gtk_box_pack_start(GTK_BOX(box_), menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(menu_bar);
}

void ShellWindow::show() {
  // Shown for real while painting unseen: concealed afresh, so that its first frame is the page
  // as it is now.
  if (painting_unseen_) hide();
  if (!options_.decorations && !visible() && !painting_) conceal_until_painted();
  if (options_.focus) {
    gtk_window_present(GTK_WINDOW(window_));
  } else {
    gtk_widget_show(window_);
  }
  // Mapped now, the window manager hears of the move.
  if (const auto place = std::exchange(moving_to_, std::nullopt)) gtk_window_move(GTK_WINDOW(window_), place->first, place->second);
}

void ShellWindow::move(int x, int y) {
  gtk_window_move(GTK_WINDOW(window_), x, y);
  if (!visible()) moving_to_ = std::make_pair(x, y);
}

void ShellWindow::hide() {
  gtk_widget_hide(window_);
  reveal();  // while hidden, so that nothing of it flashes up
}

namespace {

constexpr guint kRevealLimitMs = 2000;

// Resolves once the page has drawn a frame, with the size of the page in that frame. It waits for
// one frame more than that: the frame reaches the window through a channel of its own, and a
// window shown before it arrived would show the bare toolkit background for a moment.
constexpr const char* kDrawnFrame =
    "return new Promise((done) => requestAnimationFrame(() => {"
    "  const size = [innerWidth, innerHeight];"
    "  requestAnimationFrame(() => requestAnimationFrame(() => done(size)));"
    "}));";

struct PaintWait {
  ShellWindow* window;
  GObjectPtr<GCancellable> cancelled;
};

}  // namespace

void ShellWindow::conceal_until_painted() {
  gtk_widget_realize(window_);
  GdkWindow* surface = gtk_widget_get_window(window_);
  if (!GDK_IS_X11_WINDOW(surface)) return;
  // Shaped behind the toolkit's back: told of an empty shape it would paint nothing, and the view
  // would take up no frame of its page.
  Display* display = GDK_WINDOW_XDISPLAY(surface);
  const Window xid = GDK_WINDOW_XID(surface);
  XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XShapeCombineRectangles(display, xid, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  // What the window uncovers keeps showing what was beneath until the page's frame is drawn
  // there, instead of a flat colour.
  XSetWindowBackgroundPixmap(display, xid, None);
  painting_ = adopt(g_cancellable_new());
  wait_for_frame();
  reveal_limit_ = g_timeout_add(kRevealLimitMs, on_reveal_limit, this);
}

void ShellWindow::wait_for_frame() {
  auto* wait = new PaintWait{this, GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(painting_.get())))};
  webkit_web_view_call_async_javascript_function(view_, kDrawnFrame, -1, nullptr, nullptr, nullptr,
                                                 painting_.get(), on_painted, wait);
}

void ShellWindow::on_painted(GObject* view, GAsyncResult* result, gpointer pending) {
  std::unique_ptr<PaintWait> wait(static_cast<PaintWait*>(pending));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  int width = -1, height = -1;
  if (value && jsc_value_is_array(value)) {
    JSCValue* first = jsc_value_object_get_property_at_index(value, 0);
    JSCValue* second = jsc_value_object_get_property_at_index(value, 1);
    width = jsc_value_to_int32(first);
    height = jsc_value_to_int32(second);
    g_object_unref(first);
    g_object_unref(second);
  }
  if (value) g_object_unref(value);
  const bool failed = error != nullptr;
  g_clear_error(&error);
  // A window hidden or gone meanwhile is left alone; a page that failed to answer is shown as it is.
  if (g_cancellable_is_cancelled(wait->cancelled.get())) return;
  ShellWindow& window = *wait->window;
  // A frame drawn before the window took its new size is not what the window shows.
  GtkWidget* shown = GTK_WIDGET(window.view_);
  if (!failed && (width != gtk_widget_get_allocated_width(shown) || height != gtk_widget_get_allocated_height(shown))) {
    return window.wait_for_frame();
  }
  window.reveal();
}

gboolean ShellWindow::on_reveal_limit(gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  window->reveal_limit_ = 0;
  window->reveal();
  return G_SOURCE_REMOVE;
}

void ShellWindow::reveal() {
  if (!painting_) return;
  g_cancellable_cancel(painting_.get());
  painting_.reset();
  if (reveal_limit_) g_source_remove(std::exchange(reveal_limit_, 0));
  if (std::exchange(painting_unseen_, false)) gtk_widget_hide(window_);
  GdkWindow* surface = gtk_widget_get_window(window_);
  if (!surface || !GDK_IS_X11_WINDOW(surface)) return;
  XShapeCombineMask(GDK_WINDOW_XDISPLAY(surface), GDK_WINDOW_XID(surface), ShapeBounding, 0, 0, None, ShapeSet);
  XShapeCombineMask(GDK_WINDOW_XDISPLAY(surface), GDK_WINDOW_XID(surface), ShapeInput, 0, 0, None, ShapeSet);
  // The X server kept nothing of what was drawn while shaped away: the next paint is the whole
  // window, not just what the page last changed (painting without compositing, its updates come
  // a region at a time).
  gtk_widget_queue_draw(window_);
}

void ShellWindow::present() {
  gtk_widget_show(window_);
  GdkWindow* surface = gtk_widget_get_window(window_);
  // The X server's time lets the window manager accept the activation.
  const guint32 time =
      surface && GDK_IS_X11_WINDOW(surface) ? gdk_x11_get_server_time(surface) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
}

bool ShellWindow::visible() const { return gtk_widget_get_visible(window_) && !painting_unseen_; }

void ShellWindow::paint_unseen() {
  if (gtk_widget_get_visible(window_)) return;
  conceal_until_painted();
  if (!painting_) return;  // not an X window: nothing to conceal it with
  painting_unseen_ = true;
  gtk_widget_show(window_);
}

void ShellWindow::resize(int width, int height) {
  GtkWindow* window = GTK_WINDOW(window_);
  if (!options_.resizable) {
    // A window that cannot be resized takes its content's natural size, which is the size it has:
    // it would never shrink. It is resizable until it has the new size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    gtk_window_set_resizable(window, TRUE);
    fixing_size_ = std::make_pair(width, height);
  }
  gtk_window_resize(window, width, height);
}

void ShellWindow::on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  if (!window->fixing_size_) return;
  if (allocation->width != window->fixing_size_->first || allocation->height != window->fixing_size_->second) return;
  window->fixing_size_.reset();
  gtk_window_set_resizable(GTK_WINDOW(window->window_), FALSE);
}

gboolean ShellWindow::on_button(GtkWidget*, GdkEvent* any, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  if (any->type != GDK_BUTTON_PRESS && any->type != GDK_BUTTON_RELEASE) return FALSE;
  const GdkEventButton* event = &any->button;
  if (event->type == GDK_BUTTON_RELEASE) {
    if (window->press_ && window->press_->button == event->button) window->press_.reset();
  } else {
    GdkDevice* device = gdk_event_get_device(any);
    window->press_ = Press{event->button, GObjectPtr<GdkDevice>(device ? GDK_DEVICE(g_object_ref(device)) : nullptr),
                           static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time};
  }
  return FALSE;  // the page sees every press and release
}

Result<void> ShellWindow::start_dragging() {
  GdkWindow* surface = gtk_widget_get_window(window_);
  if (!press_ || !press_->device || !surface) return fail("No mouse button is held down in window " + label_);
  // The press's own button, position and time: with button 0 the press's grab is never let go,
  // and from the pointer's position now the window would lag behind by what it moved meanwhile.
  gdk_window_begin_move_drag_for_device(surface, press_->device.get(), static_cast<gint>(press_->button),
                                        press_->root_x, press_->root_y, press_->time);
  press_.reset();  // the window manager has the button from here on and sees its release
  return success();
}

GVariant* dispatch_arguments(const std::string& event, const Delivery& delivery) {
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  const auto add = [&](const char* name, const std::string& value) {
    g_variant_builder_add(&arguments, "{sv}", name, g_variant_new_string(value.c_str()));
  };
  add("event", event);
  add("payload", delivery.payload);
  add("kept", delivery.kept);
  add("sequence", std::to_string(delivery.sequence));
  add("base", std::to_string(delivery.base));
  return g_variant_builder_end(&arguments);
}

namespace {

// Long enough for the readings of one tick, which several threads emit at the same instant.
constexpr guint kGatherMilliseconds = 5;
constexpr std::size_t kBatchedPayloadBytes = 16 * 1024;

void call_page(WebKitWebView* view, const char* body, GVariant* floating_arguments) {
  // WebKit only reads the arguments and never takes the floating reference: unsunk, every
  // event's variant would stay behind.
  GVariant* sunk = g_variant_ref_sink(floating_arguments);
  webkit_web_view_call_async_javascript_function(
      view, body, -1, sunk, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        // A page without the bridge (or mid-load) cannot take the event; nothing to report.
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) g_object_unref(value);
        g_clear_error(&error);
      },
      nullptr);
  g_variant_unref(sunk);
}

}  // namespace

void ShellWindow::dispatch_event(const std::string& event, const Delivery& delivery) {
  gathered_.emplace_back(event, delivery);
  if (!gather_source_) gather_source_ = g_timeout_add(kGatherMilliseconds, on_gathered, this);
}

gboolean ShellWindow::on_gathered(gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  window->gather_source_ = 0;
  window->flush_events();
  return G_SOURCE_REMOVE;
}

void ShellWindow::flush_events() {
  if (gather_source_) g_source_remove(std::exchange(gather_source_, 0));
  const auto gathered = std::exchange(gathered_, {});
  std::size_t begun = 0;  // the first delivery not yet handed to the page
  const auto hand_over = [&](std::size_t end) {
    if (end == begun + 1) {
      call_page(view_, kDispatchBody, dispatch_arguments(gathered[begun].first, gathered[begun].second));
    } else if (end > begun) {
      Json deliveries = Json::array();
      for (std::size_t i = begun; i < end; ++i) {
        const auto& [event, delivery] = gathered[i];
        deliveries.push_back(Json::array({event, delivery.payload, std::to_string(delivery.sequence), delivery.kept,
                                          std::to_string(delivery.base)}));
      }
      GVariantBuilder arguments;
      g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&arguments, "{sv}", "deliveries", g_variant_new_string(dump_json(deliveries).c_str()));
      call_page(view_, kDispatchAllBody, g_variant_builder_end(&arguments));
    }
    begun = end;
  };
  for (std::size_t i = 0; i < gathered.size(); ++i) {
    // A long payload (a transcript sent whole) goes on its own rather than written out again.
    if (gathered[i].second.payload.size() > kBatchedPayloadBytes) {
      hand_over(i);
      hand_over(i + 1);
    }
  }
  hand_over(gathered.size());
}

void ShellWindow::disconnect() {
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_manager_, this);
}

gboolean ShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  return window->hooks_.close_requested && window->hooks_.close_requested(window->label_);
}

void ShellWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  window->destroyed_ = true;
  window->disconnect();
  const std::string label = window->label_;
  // The hook may delete this window object: nothing of it is used afterwards.
  if (window->hooks_.destroyed) window->hooks_.destroyed(label);
}

void ShellWindow::on_page_close(WebKitWebView*, gpointer self) {
  gtk_window_close(GTK_WINDOW(static_cast<ShellWindow*>(self)->window_));
}

void ShellWindow::on_view_close(WebKitWebView*, gpointer self) {
  gtk_widget_destroy(static_cast<ShellWindow*>(self)->window_);
}

void ShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // What was gathered for the page before is not the new one's.
    window->gathered_.clear();
    if (window->hooks_.page_committed) window->hooks_.page_committed(window->label_);
  }
  if (event == WEBKIT_LOAD_FINISHED && std::exchange(window->unpainted_, false)) window->paint_unseen();
}

gboolean ShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // pages open no windows of their own
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && is_own_page(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean ShellWindow::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                 gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  if (!window->hooks_.message) return FALSE;
  window->hooks_.message(window->label_, message, reply);
  return TRUE;
}

}  // namespace corvel::shell
