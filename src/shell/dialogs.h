#pragma once
// Native dialogs for the pages and the About item. Main thread; each dialog answers through
// `done` once the user closes it.
#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "shell/shell.h"

namespace corvel::shell {

using DialogDone = std::function<void(Result<Json>)>;

// Answers null when cancelled, else the chosen path (an array of paths when `multiple`).
void open_file_dialog(GtkWindow* parent, const FileDialogOptions& options, DialogDone done);

struct MessageDialogOptions {
  std::string message;
  std::string title;
  std::string kind = "info";  // "info", "warning" or "error"
};
// Answers null once dismissed.
void message_dialog(GtkWindow* parent, const MessageDialogOptions& options, DialogDone done);

void show_about_dialog(GtkWindow* parent, const AboutMetadata& about);

// The desktop's handler for an https address.
Result<void> open_uri(GtkWindow* parent, std::string_view url);

// A glob matching the extension in both letter cases: "wav" -> "*.[wW][aA][vV]".
std::string extension_pattern(std::string_view extension);

}  // namespace corvel::shell
