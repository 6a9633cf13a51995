#include "startup/paint_probe.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace corvel::bench {

namespace {

double main_reached_ms = 0;

constexpr std::string_view kMainPage = "corvel://localhost/index.html";

// Injected at document start of the main page: a fresh profile would show the first-run page in
// the main page's place, so the probe answers it as a user who skipped it. The mark lets the
// reading tell that this ran in time.
constexpr const char* kSkipFirstRun = R"JS(
  localStorage.setItem('corvel-voice-setup-skipped', 'true');
  window.__corvelStartupProbe = true;
)JS";

// The entry is buffered by the page, so it is there however late this runs. Wall clock: the
// page's time origin is Unix milliseconds; `drift` tells how far it strays from Date.now(). MAIN
// becomes the moment the process reached main; the page's navigation start and the end of its
// DOMContentLoaded tell where the time between went.
constexpr const char* kReadPaint = R"JS(
  if (!window.__corvelStartupProbe) throw new Error('the first-run answer came too late for this page');
  const entry = await new Promise((resolve, reject) => {
    if (!PerformanceObserver.supportedEntryTypes.includes('paint')) return reject(new Error('no paint timing'));
    const timer = setTimeout(() => reject(new Error('no first-contentful-paint within 30 s')), 30000);
    new PerformanceObserver((list, observer) => {
      const found = list.getEntriesByName('first-contentful-paint')[0];
      if (!found) return;
      observer.disconnect();
      clearTimeout(timer);
      resolve(found);
    }).observe({ type: 'paint', buffered: true });
  });
  if (!document.querySelector('.app-header') || document.querySelector('section.setup')) {
    throw new Error('the page does not show the main page');
  }
  const navigation = performance.getEntriesByType('navigation')[0];
  return JSON.stringify({
    main: MAIN,
    navigation: performance.timeOrigin,
    script: performance.timeOrigin + (navigation ? navigation.domContentLoadedEventEnd : 0),
    paint: performance.timeOrigin + entry.startTime,
    drift: Date.now() - (performance.timeOrigin + performance.now()),
  });
)JS";

[[noreturn]] void finish(const std::string& line, int status) {
  if (const char* file = std::getenv("CORVEL_STARTUP_PAINT_FILE")) {
    // Written under another name first, so the reader never sees half a line.
    const std::string partial = std::string(file) + ".part";
    std::ofstream(partial) << line << "\n";
    std::rename(partial.c_str(), file);
  } else {
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  std::_Exit(status);
}

void on_paint_read(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    const std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    std::string quoted;
    // The line stays valid JSON: quotes, backslashes and control characters become blanks.
    for (char c : message) quoted += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
    finish("{\"error\":\"" + quoted + "\"}", 1);
  }
  char* text = jsc_value_to_string(value);
  const std::string line = text ? text : "";
  g_free(text);
  g_object_unref(value);
  finish(line, 0);
}

gboolean on_load_changed(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
  const auto event = static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1]));
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || std::string_view(uri) != kMainPage) return TRUE;
  if (event == WEBKIT_LOAD_STARTED) {
    // Added as the load starts, before the scheme handler has answered; the reading checks it ran.
    WebKitUserScript* script = webkit_user_script_new(kSkipFirstRun, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
    return TRUE;
  }
  if (event != WEBKIT_LOAD_FINISHED) return TRUE;
  std::string body = kReadPaint;
  body.replace(body.find("MAIN"), 4, std::to_string(main_reached_ms));
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, on_paint_read,
                                                 nullptr);
  return FALSE;  // one reading per process
}

}  // namespace

void install_paint_probe() {
  main_reached_ms = static_cast<double>(g_get_real_time()) / 1000.0;
  // Every web view's load-changed passes here, whoever connected to it.
  g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);  // the signal exists once the class does; kept for good
  g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, on_load_changed, nullptr,
                             nullptr);
}

}  // namespace corvel::bench
