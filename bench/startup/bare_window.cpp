// The yardstick of the start-up benchmark: the least a program needs to show the application's
// pages. One GTK window with one web view that loads the same embedded page table from the same
// corvel:// scheme, with the same page bridge on the page's side. The bridge's calls are answered
// at once from a small table (what the main page asks for at start: no records, permissions
// granted, the model catalog, settings taken) or with an error, so no manager of the core runs.
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "models/model_info.h"
#include "shell/bridge.h"
#include "shell/content_security_policy.h"
#include "shell/embedded_pages.h"
#include "shell/page_scheme.h"
#include "shell/render_node.h"
#include "startup/launch_probe.h"
#include "support/json.h"

namespace {

using corvel::Json;
namespace shell = corvel::shell;

// The answer to one call; none for a call the page does not need at start.
std::optional<Json> answer(const shell::BridgeRequest& request) {
  static int next_listener = 0;
  if (request.name == "plugin:event|listen") return Json(++next_listener);
  if (request.name == "plugin:event|unlisten") return Json(nullptr);
  if (request.name == "list_history_records") return Json::array();
  if (request.name == "check_all_permissions") return Json{{"accessibility", "granted"}, {"microphone", "granted"}};
  // The catalog's own answers: the transcription panel fills its model and language choices.
  if (request.name == "get_supported_models") return corvel::models::get_supported_models();
  if (request.name == "get_supported_languages") {
    const auto type = request.arguments.find("modelType");
    if (type != request.arguments.end() && type->is_string()) {
      return corvel::models::get_supported_languages(type->get<std::string>());
    }
  }
  // The stored settings the page pushes at start.
  if (request.name.starts_with("set_")) return Json(nullptr);
  return std::nullopt;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
  const corvel::Result<shell::BridgeRequest> request = shell::parse_bridge_message(text ? text : "");
  g_free(text);
  if (!request) {
    webkit_script_message_reply_return_error_message(reply, request.error().c_str());
    return TRUE;
  }
  const std::optional<Json> value = answer(*request);
  if (!value) {
    const std::string error = request->name + " is not answered by the bare window";
    webkit_script_message_reply_return_error_message(reply, error.c_str());
    return TRUE;
  }
  JSCValue* reply_text =
      jsc_value_new_string(jsc_value_get_context(message), shell::bridge_reply(*value).c_str());
  webkit_script_message_reply_return_value(reply, reply_text);
  g_object_unref(reply_text);
  return TRUE;
}

void add_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

int main(int argc, char** argv) {
  corvel::bench::install_launch_probe();
  gtk_init(&argc, &argv);

  // A profile on disk, as the application keeps one.
  const std::string data = std::string(g_get_user_data_dir()) + "/corvel-startup-bare/webview";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/corvel-startup-bare/webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  shell::PageScheme scheme(shell::embedded_pages(),
                           shell::build_content_security_policy({{}, "", shell::kFileOrigin}),
                           [](const std::filesystem::path&) { return false; });
  scheme.register_on(context);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_script(content, shell::bridge_script({"http://127.0.0.1:9/none/", std::string(shell::kFileOrigin) + "/"}));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, shell::kBridgeHandlerName,
                                                                          nullptr);
  g_signal_connect(content, "script-message-with-reply-received::corvel", G_CALLBACK(on_message), nullptr);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  shell::composite_where_a_gpu_is(view);  // painted as the application's windows paint here
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Corvelion");
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, shell::page_address("index.html").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
