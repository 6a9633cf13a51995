// The bridge in a web view of the shell's own set-up, past the navigation policy that keeps such
// views on the application's pages: a document of any other origin finds no bridge, and nothing
// it does reaches the bridge's handler through it.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include "shell/bridge.h"
#include "shell/content_security_policy.h"
#include "shell/page_scheme.h"
#include "shell/shell_window.h"

namespace corvel::shell::testing {
PageTable gui_pages();
}

namespace corvel::shell {
namespace {

using namespace std::chrono_literals;

// Runs the default main context until `done` holds or the bound passes (a guard, not a check).
template <class Done>
bool spin_until(Done done, std::chrono::seconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  return done();
}

class BridgeView {
 public:
  BridgeView()
      : context_(adopt(webkit_web_context_new_ephemeral())),
        scheme_(testing::gui_pages(), build_content_security_policy({{}, "http://127.0.0.1:9", kFileOrigin}), nullptr),
        manager_(bridge_content_manager(bridge_script({"http://127.0.0.1:9/token/", std::string(kFileOrigin) + "/"}))) {
    scheme_.register_on(context_.get());
    g_signal_connect(manager_.get(), "script-message-with-reply-received::corvel", G_CALLBACK(on_message), this);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                         manager_.get(), nullptr));
    window_ = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  }
  ~BridgeView() {
    g_signal_handlers_disconnect_by_data(manager_.get(), this);
    gtk_widget_destroy(window_);
  }

  bool load(const std::string& address) {
    loaded_ = false;
    webkit_web_view_load_uri(view_, address.c_str());
    return spin_until([this] { return loaded_; });
  }

  // The value of an async function body run in the page, as text.
  std::string run(const char* body) {
    std::string answer;
    bool done = false;
    struct Call {
      std::string* answer;
      bool* done;
    } call{&answer, &done};
    webkit_web_view_call_async_javascript_function(
        view_, body, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* call = static_cast<Call*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value) {
            char* text = jsc_value_to_string(value);
            *call->answer = text;
            g_free(text);
            g_object_unref(value);
          } else {
            *call->answer = std::string("error: ") + (error ? error->message : "none");
          }
          g_clear_error(&error);
          *call->done = true;
        },
        &call);
    spin_until([&] { return done; });
    return answer;
  }

  int probes() const { return probes_; }  // the test's own calls; the page may make others

 private:
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<BridgeView*>(self)->loaded_ = true;
  }
  // Every message that arrives is answered, so a refusal can only come from the page's side.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self) {
    char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    Result<BridgeRequest> request = parse_bridge_message(text ? text : "");
    g_free(text);
    if (request && request->name == "probe") ++static_cast<BridgeView*>(self)->probes_;
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), bridge_reply(Json("honoured")).c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
  }

  GObjectPtr<WebKitWebContext> context_;
  PageScheme scheme_;  // outlives nothing the context still calls: the view goes first
  GObjectPtr<WebKitUserContentManager> manager_;
  WebKitWebView* view_ = nullptr;  // owned by the window
  GtkWidget* window_ = nullptr;
  bool loaded_ = false;
  int probes_ = 0;
};

constexpr const char* kCallThroughTheBridge =
    "try { return String(await window.__corvel__.invoke('probe', {})); } catch (e) { return 'no bridge'; }";

TEST(BridgeOrigin, OnlyTheApplicationsOwnPagesGetTheBridge) {
  gtk_init(nullptr, nullptr);
  httplib::Server outside;
  outside.Get(".*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<!doctype html><title>outside</title><p>outside</p>", "text/html");
  });
  const int port = outside.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { outside.listen_after_bind(); });

  struct Case {
    std::string address;
    bool own;
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:" + std::to_string(port) + "/page.html", false},
      {"data:text/html,<!doctype html><title>data</title>", false},
      {"about:blank", false},
      {"corvel://localhost/plain.html", true},
      {"http://127.0.0.1:" + std::to_string(port) + "/corvel://localhost/", false},
  };
  {
    BridgeView view;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.address);
      const int before = view.probes();
      ASSERT_TRUE(view.load(c.address)) << "the page did not load";
      EXPECT_EQ(view.run("return typeof window.__corvel__;"), c.own ? "object" : "undefined");
      EXPECT_EQ(view.run(kCallThroughTheBridge), c.own ? "honoured" : "no bridge");
      EXPECT_EQ(view.probes() - before, c.own ? 1 : 0);
    }
  }
  while (!outside.is_running()) std::this_thread::yield();
  outside.stop();
  serving.join();
}

}  // namespace
}  // namespace corvel::shell
