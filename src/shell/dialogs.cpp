/*
 * Shows GTK dialogs without waiting for them, and hands links to the desktop. The file and message
 * dialogs move the caller's DialogDone into heap state that their response handler calls and then
 * frees, so each handler must run only once. Chosen files are recorded through
 * remember_picked_file before their paths reach the caller. open_uri reports its result directly
 * instead.
 */
#include "shell/dialogs.h"

#include <cctype>

#include "shell/gobject_ptr.h"
#include "shell/open_url.h"
#include "shell/picked_files.h"

namespace corvel::shell {
namespace {

// Lives from open_file_dialog to on_file_response, and carries the reference to the chooser that
// the handler gives up.
struct FileDialogState {
  GtkFileChooserNative* chooser;
  bool multiple;
  DialogDone done;
};

// With `multiple` the answer is a list even for one file; otherwise it is the first path, or null
// when there is none.
Json chosen_files(GtkFileChooser* chooser, bool multiple) {
  Json paths = Json::array();
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = names; item; item = item->next) {
    paths.push_back(static_cast<const char*>(item->data));
    remember_picked_file(static_cast<const char*>(item->data));
  }
  // Both the list and the strings in it belong to the caller of GTK's getter.
  g_slist_free_full(names, g_free);
  if (multiple) return paths;
  return paths.empty() ? Json(nullptr) : paths.front();
}

// Every response other than accept, such as cancelling, answers null.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<FileDialogState*>(data);
  Json answer = response == GTK_RESPONSE_ACCEPT ? chosen_files(GTK_FILE_CHOOSER(dialog), state->multiple) : Json(nullptr);
  state->done(std::move(answer));
  // No GTK parent owns a native chooser, so it lives until this unref. The state goes last,
  // because both `done` and the chooser are read from it.
  g_object_unref(state->chooser);
  delete state;
}

GtkMessageType message_type(const std::string& kind) {
  if (kind == "error") return GTK_MESSAGE_ERROR;
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  return GTK_MESSAGE_INFO;
}

// Returns a reference the caller must drop, or null for empty or undecodable data.
GdkPixbuf* pixbuf_from_png(const std::vector<std::uint8_t>& png) {
  if (png.empty()) return nullptr;
  auto loader = adopt(gdk_pixbuf_loader_new());
  if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) ||
      !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    return nullptr;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // The loader owns its pixbuf, so a reference of our own is needed to outlive it.
  return pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

}  // namespace

// Filter patterns are case-sensitive, so each letter becomes a pair: "mp3" gives "*.[mM][pP]3",
// which also matches "A.MP3".
std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  // Unsigned, since the cctype functions are undefined for negative char values.
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // In brackets a wildcard stands for itself.
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

void open_file_dialog(GtkWindow* parent, const FileDialogOptions& options, DialogDone done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
  for (const FileFilter& wanted : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    for (const std::string& extension : wanted.extensions) {
      gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    }
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
  }
  // `multiple` is copied, as `options` may be gone by the time the user responds.
  auto* state = new FileDialogState{chooser, options.multiple, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_file_response), state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void message_dialog(GtkWindow* parent, const MessageDialogOptions& options, DialogDone done) {
  // The message goes in as an argument to "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(options.kind),
                                             GTK_BUTTONS_OK, "%s", options.message.c_str());
  if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  auto* state = new DialogDone(std::move(done));
  // The unary plus turns the lambda into the plain function pointer that G_CALLBACK can cast. The
  // response id is ignored: closing the window answers null just as OK does.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer data) {
                     auto* answer = static_cast<DialogDone*>(data);
                     (*answer)(Json(nullptr));
                     delete answer;
                     gtk_widget_destroy(GTK_WIDGET(self));
                   }),
                   state);
  gtk_widget_show(dialog);
}

void show_about_dialog(GtkWindow* parent, const AboutMetadata& about) {
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* box = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(box, about.name.c_str());
  gtk_about_dialog_set_version(box, about.version.c_str());
  if (!about.notice.empty()) gtk_about_dialog_set_copyright(box, about.notice.c_str());
  if (!about.website.empty()) gtk_about_dialog_set_website(box, about.website.c_str());
  if (GdkPixbuf* icon = pixbuf_from_png(about.icon_png)) {
    gtk_about_dialog_set_logo(box, icon);
    // The dialog holds its own reference to the logo.
    g_object_unref(icon);
  }
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  // The dialog arrives as the handler's first argument, so gtk_widget_destroy can serve directly.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

Result<void> open_uri(GtkWindow* parent, std::string_view url) {
  // Checked first, so a refused address never reaches the desktop's handler.
  if (Result<void> allowed = check_openable_url(url); !allowed) return allowed;
  GError* error = nullptr;
  // A view need not end in a null byte, hence the string copy.
  if (!gtk_show_uri_on_window(parent, std::string(url).c_str(), GDK_CURRENT_TIME, &error)) {
    std::string message = "Failed to open " + std::string(url) + ": " + (error ? error->message : "unknown error");
    g_clear_error(&error);
    return fail(std::move(message));
  }
  return success();
}

}  // namespace corvel::shell
