#include "startup/launch_probe.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace corvel::bench {

namespace {

constexpr std::string_view kMainPage = "corvel://localhost/index.html";

// Injected at document start of the main page, before any of its own scripts; the mark lets the
// check tell that this ran in time.
constexpr const char* kSkipFirstRun = R"JS(
  localStorage.setItem('corvel-voice-setup-skipped', 'true');
  window.__corvelFirstRunSkipped = true;
)JS";

void on_checked(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const bool skipped = value && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  g_clear_error(&error);
  if (skipped) return;
  std::fprintf(stderr, "the first-run answer came too late for the main page\n");
  std::_Exit(3);
}

// Called again whenever the view moves or grows; until the window exists there is nowhere to tell.
void tell_page_area(GtkWidget* view) {
  GtkWidget* top = gtk_widget_get_toplevel(view);
  GdkWindow* window = gtk_widget_is_toplevel(top) ? gtk_widget_get_window(top) : nullptr;
  int x = 0, y = 0;
  if (!window || !gtk_widget_translate_coordinates(view, top, 0, 0, &x, &y)) return;
  GtkAllocation size{};
  gtk_widget_get_allocation(view, &size);
  const long area[4] = {x, y, size.width, size.height};  // Xlib's form of 32-bit items
  gdk_property_change(window, gdk_atom_intern_static_string(kPageAreaProperty),
                      gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(area), 4);
}

void on_view_placed(GtkWidget* view) { tell_page_area(view); }
void on_view_allocated(GtkWidget* view, GdkRectangle*) { tell_page_area(view); }

gboolean on_load_changed(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
  const auto event = static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1]));
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || std::string_view(uri) != kMainPage) return TRUE;
  if (event == WEBKIT_LOAD_STARTED) {
    // Added as the load starts, before the scheme handler has answered.
    WebKitUserScript* script = webkit_user_script_new(kSkipFirstRun, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
    // The view is mapped before its window is: the area is there when the window first shows.
    g_signal_connect(view, "map", G_CALLBACK(on_view_placed), nullptr);
    g_signal_connect(view, "size-allocate", G_CALLBACK(on_view_allocated), nullptr);
    tell_page_area(GTK_WIDGET(view));
    return TRUE;
  }
  if (event != WEBKIT_LOAD_FINISHED) return TRUE;
  webkit_web_view_evaluate_javascript(view, "window.__corvelFirstRunSkipped === true", -1, nullptr, nullptr, nullptr,
                                      on_checked, nullptr);
  return FALSE;  // one main page per process
}

}  // namespace

void install_launch_probe() {
  // Every web view's load-changed passes here, whoever connected to it.
  g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);  // the signal exists once the class does; kept for good
  g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, on_load_changed, nullptr,
                             nullptr);
}

}  // namespace corvel::bench
