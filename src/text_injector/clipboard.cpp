#include "text_injector/clipboard.h"

#include <gtk/gtk.h>

#include <array>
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

Result<GtkClipboard*> clipboard_of(Selection selection) {
  if (!gdk_display_get_default()) return fail("Failed to get the clipboard: no display");
  GtkClipboard* clipboard = gtk_clipboard_get(selection == Selection::Primary ? GDK_SELECTION_PRIMARY
                                                                              : GDK_SELECTION_CLIPBOARD);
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

// One outstanding request: GTK calls back once for each, however late.
struct FormRequest {
  std::shared_ptr<Snapshot> snapshot;
  std::size_t index;
  std::string target;
};

void on_form(GtkClipboard*, GtkSelectionData* data, gpointer user_data) {
  std::unique_ptr<FormRequest> request(static_cast<FormRequest*>(user_data));
  std::optional<Form> form;
  if (data && gtk_selection_data_get_length(data) >= 0) {
    const guchar* bytes = gtk_selection_data_get_data(data);
    form = Form{request->target, atom_name(gtk_selection_data_get_data_type(data)),
                gtk_selection_data_get_format(data),
                std::string(reinterpret_cast<const char*>(bytes), gtk_selection_data_get_length(data))};
  }
  request->snapshot->form_arrived(request->index, std::move(form));
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer user_data) {
  std::unique_ptr<std::shared_ptr<Snapshot>> snapshot(static_cast<std::shared_ptr<Snapshot>*>(user_data));
  std::vector<GdkAtom> wanted;
  for (gint i = 0; atoms && i < count; ++i)
    if (!is_meta_target(atom_name(atoms[i]))) wanted.push_back(atoms[i]);
  (*snapshot)->targets_arrived(wanted.size());
  // Asked once this answer is done with: until then GTK's own clipboard widget is still busy
  // with it and would refuse the first request. Every form is asked for at once, so a slow or
  // silent one costs its own budget only.
  shell::main_thread::post([clipboard, wanted, snapshot = *snapshot] {
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      gtk_clipboard_request_contents(clipboard, wanted[i], on_form,
                                     new FormRequest{snapshot, i, atom_name(wanted[i])});
    }
  });
}

void place_text(GtkClipboard* clipboard, std::string_view text) {
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // The paste keystroke travels on another connection; the ownership must reach the server first.
  gdk_display_sync(gdk_display_get_default());
}

void serve_form(GtkClipboard*, GtkSelectionData* data, guint index, gpointer owner) {
  const auto& forms = *static_cast<std::vector<Form>*>(owner);
  if (index >= forms.size()) return;
  const Form& form = forms[index];
  gtk_selection_data_set(data, gdk_atom_intern(form.type.c_str(), FALSE), form.format,
                         reinterpret_cast<const guchar*>(form.bytes.data()),
                         static_cast<gint>(form.bytes.size()));
}

void forget_forms(GtkClipboard*, gpointer owner) { delete static_cast<std::vector<Form>*>(owner); }

Result<void> offer_forms(GtkClipboard* clipboard, const std::vector<Form>& forms) {
  std::vector<GtkTargetEntry> entries;
  for (std::size_t i = 0; i < forms.size(); ++i)
    entries.push_back(GtkTargetEntry{const_cast<gchar*>(forms[i].target.c_str()), 0, static_cast<guint>(i)});
  auto* owned = new std::vector<Form>(forms);
  // GTK copies the target names before this returns, so the entries may point into `forms`.
  if (!gtk_clipboard_set_with_data(clipboard, entries.data(), static_cast<guint>(entries.size()),
                                   serve_form, forget_forms, owned)) {
    delete owned;
    return fail("Failed to put the previous clipboard content back");
  }
  gdk_display_sync(gdk_display_get_default());
  return success();
}

}  // namespace

void Snapshot::targets_arrived(std::size_t count) {
  std::lock_guard lock(mutex_);
  if (!open()) return;
  targets_done_ = true;
  forms_.resize(count);
  outstanding_ = count;
  forms_deadline_ = Clock::now() + budget_;
  changed_.notify_all();
}

void Snapshot::form_arrived(std::size_t index, std::optional<Form> form) {
  std::lock_guard lock(mutex_);
  if (!open() || index >= forms_.size() || outstanding_ == 0) return;
  forms_[index] = std::move(form);
  --outstanding_;
  changed_.notify_all();
}

void Snapshot::nothing_offered() { targets_arrived(0); }

bool Snapshot::complete() const { return targets_done_ && outstanding_ == 0; }

bool Snapshot::open() const { return !frozen_; }

std::vector<Form> Snapshot::settle() {
  std::unique_lock lock(mutex_);
  const auto deadline = [&] { return forms_deadline_.value_or(started_ + budget_); };
  if (shell::main_thread::is_current()) {
    // The answers arrive through this thread's main loop: keep it running while waiting.
    while (!complete() && Clock::now() < deadline()) {
      lock.unlock();
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      lock.lock();
    }
  } else {
    changed_.wait_until(lock, started_ + budget_, [&] { return targets_done_; });
    changed_.wait_until(lock, deadline(), [&] { return complete(); });
  }
  frozen_ = true;
  std::vector<Form> forms;
  for (auto& form : forms_)
    if (form) forms.push_back(*form);
  return forms;
}

std::unique_lock<std::mutex> lock() {
  static std::mutex operations;
  // The main thread never waits for the lock: a worker holding it may be waiting for the main
  // thread to run its clipboard work.
  if (shell::main_thread::is_current()) return std::unique_lock(operations, std::defer_lock);
  return std::unique_lock(operations);
}

Result<void> set_text(Selection selection, std::string_view text) {
  return on_main<Result<void>>([selection, text]() -> Result<void> {
    auto clipboard = clipboard_of(selection);
    if (!clipboard) return std::move(clipboard).take_error();
    place_text(*clipboard, text);
    return success();
  });
}

std::shared_ptr<Snapshot> begin_snapshot(Selection selection, std::chrono::milliseconds budget) {
  auto snapshot = std::make_shared<Snapshot>(budget);
  auto request = [selection, snapshot] {
    auto clipboard = clipboard_of(selection);
    if (!clipboard) return snapshot->nothing_offered();
    gtk_clipboard_request_targets(*clipboard, on_targets, new std::shared_ptr<Snapshot>(snapshot));
  };
  if (shell::main_thread::is_current()) {
    request();
  } else if (shell::main_thread::is_marked()) {
    shell::main_thread::post(request);
  } else {
    snapshot->nothing_offered();
  }
  return snapshot;
}

Result<void> put_back(Selection selection, const std::vector<Form>& forms) {
  return on_main<Result<void>>([selection, &forms]() -> Result<void> {
    auto clipboard = clipboard_of(selection);
    if (!clipboard) return std::move(clipboard).take_error();
    if (forms.empty()) {
      gtk_clipboard_clear(*clipboard);
      return success();
    }
    return offer_forms(*clipboard, forms);
  });
}

void pause_serving(std::chrono::milliseconds pause) {
  auto deadline = std::chrono::steady_clock::now() + pause;
  if (!shell::main_thread::is_current()) return std::this_thread::sleep_until(deadline);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace corvel::text_injector::clipboard
