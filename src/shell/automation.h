#pragma once
// Test automation through WebKitWebDriver. Compiled in only with CORVEL_AUTOMATION (never in
// release builds), and then active only when the driver starts the process with "--automation".
#include <functional>
#include <string>

// Declared, not included: the application's start asks automation_requested() without WebKit's
// headers.
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace corvel::shell {

// True in an automation build started with "--automation"; false in every other build.
bool automation_requested();

struct AutomationHooks {
  std::string name;
  // The view a driver session drives (the main window's, created when missing).
  std::function<WebKitWebView*()> view_for_session;
};

// Lets a driver open sessions on the context (automation builds only).
void allow_automation(WebKitWebContext* context, AutomationHooks hooks);

}  // namespace corvel::shell
