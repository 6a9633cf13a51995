/*
 * Carries out a page's request for one of the shell's own operations. run_framework_operation()
 * hands dialogs and the clipboard image the reply to call later, and answers the rest with what
 * run_now() returns. Both read their input through one Arguments object, whose readers return a
 * filler value on bad input and remember the first error. A branch must therefore look at error()
 * after its last read and before it acts.
 */
#include "shell/framework_operations.h"

#include "language_model/chat_images.h"
#include "shell/clipboard_image.h"

namespace corvel::shell {
namespace {

// An owner hands a large image over in many pieces; one that has not finished by then is stuck.
constexpr std::chrono::seconds kClipboardImageBudget{3};

// Reads the arguments of one operation; the first bad one becomes the operation's error.
class Arguments {
 public:
  // Only a reference is kept, so the request must outlive this object.
  Arguments(const BridgeRequest& request) : request_(request) {}

  // The fallback stands in for a missing or null argument, not for one of the wrong type: a title
  // of 5 is an error even where an empty title is the default. Without a fallback the argument is
  // required. The other readers with a fallback follow the same rule.
  std::string text(const char* key, std::optional<std::string> fallback = std::nullopt) {
    const Json* value = find(key);
    if (!value && fallback) return *fallback;
    if (!value || !value->is_string()) return bad(key, "expected a string"), std::string();
    return value->get<std::string>();
  }
  int integer(const char* key, std::optional<int> fallback = std::nullopt) {
    const Json* value = find(key);
    if (!value && fallback) return *fallback;
    if (!value || !value->is_number_integer()) return bad(key, "expected an integer"), 0;
    const auto number = value->get<std::int64_t>();
    // The number is read as 64 bits first so that the range can be checked: 3000000000 is refused
    // here, where a direct cast to int would have changed its value.
    if (number < INT32_MIN || number > INT32_MAX) return bad(key, "out of range"), 0;
    return static_cast<int>(number);
  }
  bool flag(const char* key, std::optional<bool> fallback = std::nullopt) {
    const Json* value = find(key);
    if (!value && fallback) return *fallback;
    if (!value || !value->is_boolean()) return bad(key, "expected a boolean"), false;
    return value->get<bool>();
  }
  // A missing argument gives an empty list without an error. One malformed item fails the whole
  // argument; the items read before it are still returned, but error() is set by then and the
  // caller drops them.
  std::vector<FileFilter> filters(const char* key) {
    const Json* value = find(key);
    std::vector<FileFilter> list;
    if (!value) return list;
    constexpr const char* kShape = "expected an array of {name, extensions}";
    if (!value->is_array()) return bad(key, kShape), list;
    for (const Json& item : *value) {
      // For an item that is no object both iterators are its end(), so the single test below
      // covers a wrong item type, a missing member and a member of the wrong type.
      const auto name = item.is_object() ? item.find("name") : item.end();
      const auto extensions = item.is_object() ? item.find("extensions") : item.end();
      if (name == item.end() || !name->is_string() || extensions == item.end() || !extensions->is_array()) {
        return bad(key, kShape), list;
      }
      FileFilter filter{name->get<std::string>(), {}};
      for (const Json& extension : *extensions) {
        if (!extension.is_string()) return bad(key, kShape), list;
        filter.extensions.push_back(extension.get<std::string>());
      }
      list.push_back(std::move(filter));
    }
    return list;
  }
  // Listener ids start at 1, so the 0 returned on an error matches no listener.
  std::uint64_t id(const char* key) {
    const Json* value = find(key);
    if (!value || !value->is_number_unsigned()) return bad(key, "expected a listener id"), 0;
    return value->get<std::uint64_t>();
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  // Null counts as absent, so a page may pass null for an optional argument.
  const Json* find(const char* key) const {
    const auto found = request_.arguments.find(key);
    return found == request_.arguments.end() || found->is_null() ? nullptr : &*found;
  }
  void bad(const char* key, const char* reason) {
    // Later errors are ignored, so the page is told about the first bad argument in reading order.
    if (!error_) {
      error_ = fail("invalid args `" + std::string(key) + "` for command `" + request_.name + "`: " + reason);
    }
  }

  const BridgeRequest& request_;
  std::optional<Error> error_;
};

// Turns an outcome without a value into a bridge answer: null on success, the same error on
// failure.
Result<Json> done(Result<void> result) {
  if (!result) return std::move(result).take_error();
  return Json(nullptr);
}

// Only the label is required. Reading goes on after a bad argument, so the returned options may
// hold filler values until the caller has checked error().
WindowOptions window_options(Arguments& args) {
  WindowOptions options;
  options.label = args.text("label");
  options.page = args.text("page", std::string("index.html"));
  options.title = args.text("title", std::string());
  options.width = args.integer("width", options.width);
  options.height = args.integer("height", options.height);
  options.resizable = args.flag("resizable", true);
  options.minimizable = args.flag("minimizable", true);
  options.maximizable = args.flag("maximizable", true);
  options.closable = args.flag("closable", true);
  options.decorations = args.flag("decorations", true);
  options.transparent = args.flag("transparent", false);
  options.always_on_top = args.flag("alwaysOnTop", false);
  options.skip_taskbar = args.flag("skipTaskbar", false);
  options.focus = args.flag("focus", true);
  options.visible = args.flag("visible", true);
  return options;
}

// Operations that answer at once.
Result<Json> run_now(FrameworkHost& host, const std::string& window, const std::string& name, Arguments& args) {
  AppHandle& app = host.app();
  if (name == "plugin:event|listen") {
    const std::string event = args.text("event");
    if (args.error()) return *args.error();
    return Json(host.listeners().add(window, event));
  }
  if (name == "plugin:event|unlisten") {
    const std::string event = args.text("event");
    const std::uint64_t id = args.id("id");
    if (args.error()) return *args.error();
    // The result is ignored on purpose of the answer: removing an id that is already gone still
    // answers null.
    host.listeners().remove(window, event, id);
    return Json(nullptr);
  }
  if (name == "plugin:event|deliver_again") {
    const std::string event = args.text("event");
    if (args.error()) return *args.error();
    // The payload travels as an event through the host; the answer to this call is null whether or
    // not one was held.
    host.deliver_again(window, event);
    return Json(nullptr);
  }
  if (name == "plugin:window|create") {
    const WindowOptions options = window_options(args);
    if (args.error()) return *args.error();
    return done(app.create_window(options));
  }
  if (name == "plugin:window|start_dragging") return done(host.start_dragging(window));
  // The remaining operations name their target window, which may differ from the calling one.
  // open_url has no label, and reading it would record an error that refuses the call. An unknown
  // name also passes here, but it reaches the last line without a look at error() and so is
  // reported as not found.
  const std::string label = name == "plugin:opener|open_url" ? std::string() : args.text("label");
  if (name == "plugin:window|close") return args.error() ? Result<Json>(*args.error()) : done(app.close_window(label));
  if (name == "plugin:window|show") return args.error() ? Result<Json>(*args.error()) : done(app.show_window(label));
  if (name == "plugin:window|hide") return args.error() ? Result<Json>(*args.error()) : done(app.hide_window(label));
  if (name == "plugin:window|set_size") {
    const int width = args.integer("width"), height = args.integer("height");
    if (args.error()) return *args.error();
    return done(app.set_window_size(label, width, height));
  }
  if (name == "plugin:window|set_position") {
    const int x = args.integer("x"), y = args.integer("y");
    if (args.error()) return *args.error();
    return done(app.set_window_position(label, x, y));
  }
  if (name == "plugin:window|set_always_on_top") {
    const bool on_top = args.flag("onTop");
    if (args.error()) return *args.error();
    return done(app.set_always_on_top(label, on_top));
  }
  if (name == "plugin:opener|open_url") {
    const std::string url = args.text("url");
    if (args.error()) return *args.error();
    return done(app.open_url(url));
  }
  return fail("Command " + name + " not found");
}

}  // namespace

void run_framework_operation(FrameworkHost& host, const std::string& window, const BridgeRequest& request,
                             DialogDone reply) {
  Arguments args(request);
  if (request.name == "plugin:dialog|open") {
    // Braced initialisers are evaluated from left to right, so with a bad title and bad filters
    // the error names the title.
    FileDialogOptions options{args.text("title", std::string()), args.flag("multiple", false), args.filters("filters")};
    if (args.error()) return reply(*args.error());
    return host.open_file_dialog(window, options, std::move(reply));
  }
  if (request.name == "plugin:dialog|message") {
    MessageDialogOptions options{args.text("message"), args.text("title", std::string()),
                                 args.text("kind", std::string("info"))};
    if (args.error()) return reply(*args.error());
    return host.message_dialog(window, options, std::move(reply));
  }
  // This operation takes no arguments, so there is no error to check before the reply is handed
  // over.
  if (request.name == "plugin:clipboard|read_image") {
    return read_clipboard_image(kClipboardImageBudget, language_model::kMaxImageBytes, std::move(reply));
  }
  reply(run_now(host, window, request.name, args));
}

}  // namespace corvel::shell
