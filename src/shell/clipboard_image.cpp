#include "shell/clipboard_image.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "shell/main_thread.h"

namespace corvel::shell {

namespace {

// One read: answered by the first of the owner's answer and the timer; later ones are dropped.
struct ImageRead {
  DialogDone done;
  guint timer = 0;

  void answer(Result<Json> result) {
    if (!done) return;
    if (timer) g_source_remove(timer);
    timer = 0;
    DialogDone once = std::move(done);
    done = nullptr;
    once(std::move(result));
  }
};

using Shared = std::shared_ptr<ImageRead>;

std::string atom_name(GdkAtom atom) {
  gchar* name = gdk_atom_name(atom);
  std::string copy = name ? name : "";
  g_free(name);
  return copy;
}

void on_image(GtkClipboard*, GtkSelectionData* data, gpointer user_data) {
  std::unique_ptr<Shared> read(static_cast<Shared*>(user_data));
  if (!data || gtk_selection_data_get_length(data) <= 0) return (*read)->answer(Json(nullptr));
  gchar* encoded = g_base64_encode(gtk_selection_data_get_data(data),
                                   static_cast<gsize>(gtk_selection_data_get_length(data)));
  std::string url = "data:" + atom_name(gtk_selection_data_get_target(data)) + ";base64," + encoded;
  g_free(encoded);
  (*read)->answer(Json(std::move(url)));
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer user_data) {
  std::unique_ptr<Shared> read(static_cast<Shared*>(user_data));
  GdkAtom chosen = GDK_NONE;
  for (gint i = 0; atoms && i < count; ++i) {
    const std::string name = atom_name(atoms[i]);
    if (name == "image/png") {
      chosen = atoms[i];
      break;
    }
    if (chosen == GDK_NONE && name.starts_with("image/")) chosen = atoms[i];
  }
  if (chosen == GDK_NONE) return (*read)->answer(Json(nullptr));
  // Asked once this answer is done with: until then GTK's clipboard widget is still busy with it.
  main_thread::post([clipboard, chosen, read = *read] {
    gtk_clipboard_request_contents(clipboard, chosen, on_image, new Shared(read));
  });
}

}  // namespace

void read_clipboard_image(std::chrono::milliseconds budget, DialogDone done) {
  if (!gdk_display_get_default()) return done(fail("Failed to get the clipboard: no display"));
  auto read = std::make_shared<ImageRead>();
  read->done = std::move(done);
  read->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(budget.count()),
      [](gpointer user_data) -> gboolean {
        const Shared& read = *static_cast<Shared*>(user_data);
        read->timer = 0;  // this source ends as it returns
        read->answer(fail("The clipboard's owner did not hand over its image in time"));
        return G_SOURCE_REMOVE;
      },
      new Shared(read), [](gpointer user_data) { delete static_cast<Shared*>(user_data); });
  gtk_clipboard_request_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_targets, new Shared(read));
}

}  // namespace corvel::shell
