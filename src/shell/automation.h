#pragma once
// Test automation through WebKitWebDriver. Compiled in only with CORVEL_AUTOMATION (never in
// release builds), and then active only when the driver starts the process with "--automation".
#include <functional>
#include <string>

#include <webkit2/webkit2.h>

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
