#include "shell/automation.h"

#include <fstream>
#include <iterator>

#include <webkit2/webkit2.h>

namespace corvel::shell {

#ifdef CORVEL_AUTOMATION

namespace {

// The application takes no arguments of its own; the driver's one flag is read from the
// process's own command line.
bool command_line_has(std::string_view flag) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = line.find('\0');  // skip the program name
  // Arguments are separated by zero bytes. For "app", 0, "--automation", 0 the first zero is at 3
  // and the next at 16, so the 12 characters from 4 are compared; the closing zero then ends the
  // loop.
  while (start != std::string::npos && start + 1 < line.size()) {
    const std::size_t end = line.find('\0', start + 1);
    if (std::string_view(line).substr(start + 1, end - start - 1) == flag) return true;
    start = end;
  }
  return false;
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<AutomationHooks*>(data)->view_for_session();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* hooks = static_cast<AutomationHooks*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, hooks->name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session only borrows the hooks; the context's signal connection owns them.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), hooks);
}

}  // namespace

bool automation_requested() {
  // Read once, on the first call, and remembered for the life of the process.
  static const bool requested = command_line_has("--automation");
  return requested;
}

void allow_automation(WebKitWebContext* context, AutomationHooks hooks) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // The hooks live on the heap until the connection goes, when GLib calls the function that
  // deletes them.
  g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started),
                        new AutomationHooks(std::move(hooks)),
                        [](gpointer data, GClosure*) { delete static_cast<AutomationHooks*>(data); },
                        GConnectFlags{});
}

#else

bool automation_requested() { return false; }

void allow_automation(WebKitWebContext*, AutomationHooks) {}

#endif

}  // namespace corvel::shell
