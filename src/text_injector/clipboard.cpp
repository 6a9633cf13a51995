#include "text_injector/clipboard.h"

#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <thread>

#include "shell/main_thread.h"

namespace corvel::text_injector::clipboard {

namespace {

// Runs `work` on the GTK main thread and waits for its answer.
template <class R>
R on_main(std::function<R()> work) {
  if (shell::main_thread::is_current()) return work();
  if (!shell::main_thread::is_marked()) return fail("The clipboard needs the GTK main loop");
  std::promise<R> answer;
  auto future = answer.get_future();
  shell::main_thread::post([&] {
    try {
      answer.set_value(work());
    } catch (...) {
      answer.set_exception(std::current_exception());
    }
  });
  return future.get();
}

Result<GtkClipboard*> general_clipboard() {
  if (!gdk_display_get_default()) return fail("Failed to get the clipboard: no display");
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return fail("Failed to get the clipboard");
  return clipboard;
}

// Targets that describe the selection rather than hold its content.
bool is_meta_target(const std::string& name) {
  static constexpr std::array<std::string_view, 6> kMeta = {
      "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION"};
  for (auto meta : kMeta)
    if (name == meta) return true;
  return false;
}

std::string atom_name(GdkAtom atom) {
  gchar* name = gdk_atom_name(atom);
  std::string copy = name ? name : "";
  g_free(name);
  return copy;
}

std::vector<Form> read_forms(GtkClipboard* clipboard, GdkAtom* targets, gint count) {
  std::vector<Form> forms;
  for (gint i = 0; i < count; ++i) {
    std::string target = atom_name(targets[i]);
    if (is_meta_target(target)) continue;
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, targets[i]);
    if (!data) continue;
    gint length = gtk_selection_data_get_length(data);
    if (length >= 0) {
      const guchar* bytes = gtk_selection_data_get_data(data);
      forms.push_back(Form{target, atom_name(gtk_selection_data_get_data_type(data)),
                           gtk_selection_data_get_format(data),
                           std::string(reinterpret_cast<const char*>(bytes), length)});
    }
    gtk_selection_data_free(data);
  }
  return forms;
}

Snapshot read_snapshot(GtkClipboard* clipboard) {
  Snapshot snapshot;
  GdkAtom* targets = nullptr;
  gint count = 0;
  if (!gtk_clipboard_wait_for_targets(clipboard, &targets, &count)) return snapshot;
  if (gtk_targets_include_text(targets, count)) {
    if (gchar* text = gtk_clipboard_wait_for_text(clipboard)) {
      snapshot.kind = Snapshot::Kind::Text;
      snapshot.text = text;
      g_free(text);
    }
  } else {
    snapshot.forms = read_forms(clipboard, targets, count);
    if (!snapshot.forms.empty()) snapshot.kind = Snapshot::Kind::Other;
  }
  g_free(targets);
  return snapshot;
}

void place_text(GtkClipboard* clipboard, std::string_view text) {
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // The paste keystroke travels on another connection; the ownership must reach the server first.
  gdk_display_sync(gdk_display_get_default());
}

void serve_form(GtkClipboard*, GtkSelectionData* data, guint index, gpointer owner) {
  const auto& forms = static_cast<Snapshot*>(owner)->forms;
  if (index >= forms.size()) return;
  const Form& form = forms[index];
  gtk_selection_data_set(data, gdk_atom_intern(form.type.c_str(), FALSE), form.format,
                         reinterpret_cast<const guchar*>(form.bytes.data()),
                         static_cast<gint>(form.bytes.size()));
}

void forget_forms(GtkClipboard*, gpointer owner) { delete static_cast<Snapshot*>(owner); }

Result<void> offer_forms(GtkClipboard* clipboard, const Snapshot& snapshot) {
  std::vector<GtkTargetEntry> entries;
  for (std::size_t i = 0; i < snapshot.forms.size(); ++i)
    entries.push_back(GtkTargetEntry{const_cast<gchar*>(snapshot.forms[i].target.c_str()), 0,
                                     static_cast<guint>(i)});
  auto* owned = new Snapshot(snapshot);
  // GTK copies the target names before this returns, so the entries may point into `snapshot`.
  if (!gtk_clipboard_set_with_data(clipboard, entries.data(), static_cast<guint>(entries.size()),
                                   serve_form, forget_forms, owned)) {
    delete owned;
    return fail("Failed to put the previous clipboard content back");
  }
  gdk_display_sync(gdk_display_get_default());
  return success();
}

}  // namespace

std::unique_lock<std::mutex> lock() {
  static std::mutex operations;
  // The main thread never waits for the lock: a worker holding it may be waiting for the main
  // thread to run its clipboard work.
  if (shell::main_thread::is_current()) return std::unique_lock(operations, std::defer_lock);
  return std::unique_lock(operations);
}

Result<void> set_text(std::string_view text) {
  return on_main<Result<void>>([text]() -> Result<void> {
    auto clipboard = general_clipboard();
    if (!clipboard) return std::move(clipboard).take_error();
    place_text(*clipboard, text);
    return success();
  });
}

Result<Snapshot> swap_in_text(std::string_view text) {
  return on_main<Result<Snapshot>>([text]() -> Result<Snapshot> {
    auto clipboard = general_clipboard();
    if (!clipboard) return std::move(clipboard).take_error();
    Snapshot previous = read_snapshot(*clipboard);
    place_text(*clipboard, text);
    return previous;
  });
}

Result<void> put_back(const Snapshot& snapshot) {
  return on_main<Result<void>>([&snapshot]() -> Result<void> {
    auto clipboard = general_clipboard();
    if (!clipboard) return std::move(clipboard).take_error();
    switch (snapshot.kind) {
      case Snapshot::Kind::Text:
        place_text(*clipboard, snapshot.text);
        break;
      case Snapshot::Kind::Other:
        return offer_forms(*clipboard, snapshot);
      case Snapshot::Kind::Empty:
        gtk_clipboard_clear(*clipboard);
        break;
    }
    return success();
  });
}

void pause_serving(int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  if (!shell::main_thread::is_current()) return std::this_thread::sleep_until(deadline);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace corvel::text_injector::clipboard
