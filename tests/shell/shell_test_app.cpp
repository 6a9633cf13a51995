// A small application on GtkShell for tests that need a process of their own: a WebDriver
// session, a second launch, a restart. It shows the gui test pages and knows a few commands.
//   CORVEL_TEST_APP_ID    application identifier (default app.quillhorn.corveltestapp)
//   CORVEL_TEST_APP_PAGE  page of the main window (default index.html)
//   CORVEL_TEST_APP_DATA  folder of the persistent web context (default: none, ephemeral)
// "report" commands are printed to standard output as "report <name> <value as JSON>".
#include <cstdlib>
#include <iostream>

#include "shell/gtk_shell.h"

namespace corvel::shell::testing {
PageTable gui_pages();
}

namespace {

using namespace corvel;
using namespace corvel::shell;

std::string environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

bool handle(GtkShell& shell, CommandCall& call) {
  if (call.name == "echo") {
    call.reply(call.arguments);
  } else if (call.name == "failing") {
    call.reply(fail("Failed to do it: \"quoted\" ü"));
  } else if (call.name == "emit") {
    shell.emit(call.arguments.value("event", ""), call.arguments.value("payload", Json()));
    call.reply(Json(nullptr));
  } else if (call.name == "report") {
    std::cout << "report " << call.arguments.value("name", "") << " " << dump_json(call.arguments.value("value", Json()))
              << std::endl;
    call.reply(Json(nullptr));
  } else if (call.name == "quit") {
    call.reply(Json(nullptr));
    shell.exit(0);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  ShellConfig config;
  config.product_name = "Corvelion Test";
  config.identifier = environment("CORVEL_TEST_APP_ID", "app.quillhorn.corveltestapp");
  config.main_window.label = "main";
  config.main_window.page = environment("CORVEL_TEST_APP_PAGE", "index.html");
  config.main_window.title = "Corvelion Test";
  config.grants = {{"core:default", {"main", "dictation-overlay"}}};
  config.pages = testing::gui_pages();
  const std::string data = environment("CORVEL_TEST_APP_DATA", "");
  if (!data.empty()) {
    config.web_data_dir = std::filesystem::path(data) / "data";
    config.web_cache_dir = std::filesystem::path(data) / "cache";
  }
  GtkShell shell(std::move(config));
  shell.set_command_handler([&shell](CommandCall& call) { return handle(shell, call); });
  shell.set_reopen_handler([] { std::cout << "reopened" << std::endl; });
  return shell.run([](Shell&) { return success(); });
}
