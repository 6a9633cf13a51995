// A small X client that receives what the tests type and paste: one window with a text entry.
// It reports on standard output, one line each:
//   ready <window id>        the window is mapped
//   text <entry text>        the entry changed
//   key <key name>           a key was pressed in the window
//   clip-text <text> | clip-image <bytes> | clip-forms <target>=<bytes>|... | clip-empty | ok
//                           answers to commands
// and takes commands on standard input: clip-text <text>, clip-image <bytes>, clip-image-file
// <type> <path> (the file's bytes offered as that one image type, for real images, whose bytes a
// line cannot carry), clip-files <path> (a file manager's copy: the file list, the path as text
// and a thumbnail), clip-clear, read-clip, primary-text <text> and read-primary (the PRIMARY
// selection, answered as clip-text or clip-empty), focus, quit. Usage: receiver_app <WM_CLASS class>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr const char* kImageTarget = "image/png";

GtkWidget* window = nullptr;
GtkWidget* entry = nullptr;
std::string image_bytes;
std::string image_target = kImageTarget;

void report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void on_changed(GtkEditable*, gpointer) { report(std::string("text ") + gtk_entry_get_text(GTK_ENTRY(entry))); }

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const char* name = gdk_keyval_name(event->keyval);
  report(std::string("key ") + (name ? name : "?"));
  return FALSE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  report("ready " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window))));
  return FALSE;
}

void serve_image(GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
  gtk_selection_data_set(data, gdk_atom_intern(image_target.c_str(), FALSE), 8,
                         reinterpret_cast<const guchar*>(image_bytes.data()),
                         static_cast<gint>(image_bytes.size()));
}

void clear_image(GtkClipboard*, gpointer) {}

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }
GtkClipboard* primary() { return gtk_clipboard_get(GDK_SELECTION_PRIMARY); }

void offer_image(const std::string& target, std::string bytes) {
  image_target = target;
  image_bytes = std::move(bytes);
  GtkTargetEntry entry{const_cast<gchar*>(image_target.c_str()), 0, 0};
  gtk_clipboard_set_with_data(clipboard(), &entry, 1, serve_image, clear_image, nullptr);
}

// The forms a file manager offers for one copied file, in the order read-clip reports them.
constexpr const char* kFileTargets[] = {"UTF8_STRING", "image/png", "text/uri-list",
                                        "x-special/gnome-copied-files"};
std::string copied_file;

std::string file_form(guint index) {
  switch (index) {
    case 0: return copied_file;
    case 1: return "PNG-OF-" + copied_file.substr(copied_file.rfind('/') + 1);
    case 2: return "file://" + copied_file;
    default: return "copy\nfile://" + copied_file;
  }
}

void serve_file(GtkClipboard*, GtkSelectionData* data, guint index, gpointer) {
  const std::string bytes = file_form(index);
  gtk_selection_data_set(data, gdk_atom_intern(kFileTargets[index], FALSE), 8,
                         reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
}

// Every file form the clipboard offers, read back one by one; empty when it offers no file list.
std::string read_file_forms() {
  if (!gtk_clipboard_wait_is_target_available(clipboard(), gdk_atom_intern("text/uri-list", FALSE))) return "";
  std::string line = "clip-forms ";
  for (std::size_t i = 0; i < std::size(kFileTargets); ++i) {
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard(), gdk_atom_intern(kFileTargets[i], FALSE));
    if (i) line += "|";
    line += std::string(kFileTargets[i]) + "=";
    if (data && gtk_selection_data_get_length(data) >= 0) {
      line += std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                          gtk_selection_data_get_length(data));
    }
    if (data) gtk_selection_data_free(data);
  }
  return line;
}

void read_clipboard() {
  if (std::string files = read_file_forms(); !files.empty()) {
    std::string escaped;
    for (char c : files) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    return report(escaped);
  }
  if (gchar* text = gtk_clipboard_wait_for_text(clipboard())) {
    report(std::string("clip-text ") + text);
    g_free(text);
    return;
  }
  GtkSelectionData* data =
      gtk_clipboard_wait_for_contents(clipboard(), gdk_atom_intern(kImageTarget, FALSE));
  if (data && gtk_selection_data_get_length(data) >= 0) {
    report("clip-image " + std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                                       gtk_selection_data_get_length(data)));
  } else {
    report("clip-empty");
  }
  if (data) gtk_selection_data_free(data);
}

void run_command(const std::string& line) {
  auto argument = [&](std::size_t prefix) { return line.size() > prefix ? line.substr(prefix) : ""; };
  if (line.rfind("clip-text ", 0) == 0) {
    std::string text = argument(10);
    gtk_clipboard_set_text(clipboard(), text.c_str(), static_cast<gint>(text.size()));
    report("ok");
  } else if (line.rfind("clip-image ", 0) == 0) {
    offer_image(kImageTarget, argument(11));
    report("ok");
  } else if (line.rfind("clip-image-file ", 0) == 0) {
    const std::string rest = argument(16);
    const std::size_t space = rest.find(' ');
    std::ifstream file(rest.substr(space + 1), std::ios::binary);
    if (!file) return report("no such file");
    offer_image(rest.substr(0, space), std::string(std::istreambuf_iterator<char>(file), {}));
    report("ok");
  } else if (line.rfind("clip-files ", 0) == 0) {
    copied_file = argument(11);
    GtkTargetEntry targets[std::size(kFileTargets)];
    for (guint i = 0; i < std::size(kFileTargets); ++i) targets[i] = {const_cast<gchar*>(kFileTargets[i]), 0, i};
    gtk_clipboard_set_with_data(clipboard(), targets, std::size(kFileTargets), serve_file, clear_image, nullptr);
    report("ok");
  } else if (line.rfind("primary-text ", 0) == 0) {
    std::string text = argument(13);
    gtk_clipboard_set_text(primary(), text.c_str(), static_cast<gint>(text.size()));
    report("ok");
  } else if (line == "read-primary") {
    gchar* text = gtk_clipboard_wait_for_text(primary());
    report(text ? std::string("clip-text ") + text : "clip-empty");
    g_free(text);
  } else if (line == "clip-clear") {
    gtk_clipboard_clear(clipboard());
    report("ok");
  } else if (line == "read-clip") {
    read_clipboard();
  } else if (line == "focus") {
    gtk_window_present_with_time(GTK_WINDOW(window),
                                 gdk_x11_get_server_time(gtk_widget_get_window(window)));
    gtk_widget_grab_focus(entry);
    report("ok");
  } else if (line == "quit") {
    gtk_main_quit();
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer) {
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    gtk_main_quit();
    return FALSE;
  }
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  std::string command(line, length);
  g_free(line);
  while (!command.empty() && command.back() == '\n') command.pop_back();
  run_command(command);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  const char* app_class = argc > 1 ? argv[1] : "CorvelReceiver";
  gtk_init(&argc, &argv);
  gdk_set_program_class(app_class);  // after gtk_init, which sets its own
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), app_class);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 80);
  entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
