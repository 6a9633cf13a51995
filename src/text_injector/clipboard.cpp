/*
 * Offers text on an X selection and later restores what was there. begin_snapshot starts a task
 * that reads the old forms into a shared Snapshot; set_text takes the selection and returns a
 * Handover, marked once the text is asked for; put_back waits for the Snapshot, then offers its
 * forms again or clears the selection. Work on the GTK clipboard goes through on_main, while the
 * snapshot task reads through its own SelectionReader. Nothing here makes set_text wait for that
 * reading, so the caller orders the two.
 */
#include "text_injector/clipboard.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <future>

#include <fmt/format.h>

#include "runtime/task.h"
#include "shell/main_thread.h"
#include "support/log.h"

namespace corvel::text_injector::clipboard {

namespace {

// Runs `work` on the GTK main thread and waits for its answer.
template <class R>
R on_main(std::function<R()> work) {
  // Posting from the main thread and then waiting would block the very loop that has to run the
  // work.
  if (shell::main_thread::is_current()) return work();
  if (!shell::main_thread::is_marked()) return fail("The clipboard needs the GTK main loop");
  std::promise<R> answer;
  auto future = answer.get_future();
  // Capturing by reference works because this frame stays blocked in future.get() until the answer
  // is set. An exception travels through the promise to the waiting caller instead of unwinding
  // into the main loop.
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

bool is_text_target(const std::string& name) {
  return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
         name.starts_with("text/plain");
}

const char* name_of(Selection selection) {
  return selection == Selection::Primary ? "PRIMARY" : "CLIPBOARD";
}

// Reads the snapshot on the calling thread, keeping to its deadlines and bounds.
void read_snapshot(Selection selection, SnapshotBounds bounds, Snapshot& snapshot) {
  using Clock = x11::SelectionReader::Clock;
  const auto overall = Clock::now() + bounds.overall;
  // Evaluated anew for each request. With 1 s per form and 5 s overall, a read starting at 4.5 s
  // gets only the remaining 0.5 s.
  const auto form_deadline = [&] { return std::min(Clock::now() + bounds.per_form, overall); };
  auto reader = x11::SelectionReader::open(name_of(selection));
  // Each return path calls finish, since Snapshot::wait has no time limit and would otherwise not
  // end.
  if (!reader) return snapshot.finish({}, false);
  auto offered = reader->targets(form_deadline());
  if (!offered) {
    log::warn(log::target::kTextInjector, "The {} owner did not name its forms in time: none kept",
              name_of(selection));
    // An owner that did not answer still counts as content, so put_back won't mistake this for an
    // empty selection and clear it.
    return snapshot.finish({}, reader->has_owner());
  }
  std::vector<std::string> targets;
  for (auto& target : *offered)
    if (!is_meta_target(target)) targets.push_back(std::move(target));
  std::vector<std::pair<std::size_t, Form>> kept;  // with its place among the targets
  std::size_t kept_bytes = 0, left_forms = 0, left_bytes = 0;
  // Text forms are read first, so when time or space runs out it is the other forms that tend to
  // be lost.
  for (const std::string& target : reading_order(targets)) {
    // With 10 MB allowed in total, 4 MB per form and 7 MB already kept, the next form may take 3
    // MB.
    const std::size_t room = std::min(bounds.max_form_bytes, bounds.max_bytes - kept_bytes);
    if (kept.size() >= bounds.max_forms || room == 0 || Clock::now() >= overall) {
      // Goes on through the list instead of stopping, so that the warning below counts each form
      // left out.
      ++left_forms;
      continue;
    }
    x11::SelectionRead read = reader->read(target, form_deadline(), room);
    if (read.outcome == x11::ReadOutcome::Read) {
      kept_bytes += read.form->bytes.size();
      // Remembers the place in the owner's own list, which reading_order has changed.
      const auto place = std::find(targets.begin(), targets.end(), target) - targets.begin();
      kept.emplace_back(static_cast<std::size_t>(place), std::move(*read.form));
    } else if (read.outcome != x11::ReadOutcome::Refused) {
      // A refused form is not counted as left out; other failed reads are, with the bytes seen
      // before they ended.
      ++left_forms;
      left_bytes += read.bytes_seen;
    }
  }
  if (left_forms > 0) {
    log::warn(log::target::kTextInjector,
              "Kept {} of the {} forms the {} selection offered ({} bytes); left out {} forms, "
              "{} bytes of them announced or sent",
              kept.size(), targets.size(), name_of(selection), kept_bytes, left_forms, left_bytes);
  }
  // Restores the order in which the owner listed its forms.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Form> forms;
  for (auto& entry : kept) forms.push_back(std::move(entry.second));
  snapshot.finish(std::move(forms), !targets.empty());
}

// Runs the main loop until `done` holds or the deadline passes.
template <class Done>
void serve_until(Done done, std::chrono::steady_clock::time_point deadline) {
  // The iteration does not block, and the short sleep applies only when nothing was ready. Any
  // ready main loop source may run in here, so callers on the main thread must expect other
  // callbacks before this returns.
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The dictated text as offered on a selection.
struct OfferedText {
  std::string text;
  std::shared_ptr<Handover> handover;
};

// GTK calls this for each request, and gtk_selection_data_set_text encodes the text for the target
// asked for. The handover is marked only after the data is set.
void serve_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer owner) {
  auto* offered = static_cast<OfferedText*>(owner);
  gtk_selection_data_set_text(data, offered->text.data(), static_cast<gint>(offered->text.size()));
  offered->handover->taken();
}

// GTK calls this when the offer is replaced or cleared. The Handover is shared, so a caller still
// waiting on it keeps it alive.
void forget_text(GtkClipboard*, gpointer owner) { delete static_cast<OfferedText*>(owner); }

void serve_form(GtkClipboard*, GtkSelectionData* data, guint index, gpointer owner) {
  // The index is the number offer_forms stored in the target entry: the form's position in the
  // vector.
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
  // Requests arrive long after the caller's vector may be gone, so the offer owns a copy, which
  // forget_forms deletes.
  auto* owned = new std::vector<Form>(forms);
  // GTK copies the target names before this returns, so the entries may point into `forms`.
  if (!gtk_clipboard_set_with_data(clipboard, entries.data(), static_cast<guint>(entries.size()),
                                   serve_form, forget_forms, owned)) {
    // GTK does not call the clear function when setting fails, so the copy is released here.
    delete owned;
    return fail("Failed to put the previous clipboard content back");
  }
  gdk_display_sync(gdk_display_get_default());
  return success();
}

}  // namespace

// Two passes keep the order within each group: image/png, UTF8_STRING, text/html, STRING becomes
// UTF8_STRING, STRING, image/png, text/html.
std::vector<std::string> reading_order(const std::vector<std::string>& targets) {
  std::vector<std::string> order;
  for (const auto& target : targets)
    if (is_text_target(target)) order.push_back(target);
  for (const auto& target : targets)
    if (!is_text_target(target)) order.push_back(target);
  return order;
}

void Snapshot::finish(std::vector<Form> forms, bool had_content) {
  std::lock_guard lock(mutex_);
  forms_ = std::move(forms);
  had_content_ = had_content;
  done_ = true;
  changed_.notify_all();
}

void Snapshot::wait() {
  if (shell::main_thread::is_current()) {
    // The owner may be this application, served by this thread's main loop: keep it running.
    serve_until([&] { return std::lock_guard(mutex_), done_; }, std::chrono::steady_clock::time_point::max());
    return;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return done_; });
}

std::vector<Form> Snapshot::settle() {
  wait();
  std::lock_guard lock(mutex_);
  // Returns a copy, so the snapshot can be settled again.
  return forms_;
}

bool Snapshot::had_content() {
  wait();
  std::lock_guard lock(mutex_);
  return had_content_;
}

void Handover::taken() {
  std::lock_guard lock(mutex_);
  taken_ = true;
  changed_.notify_all();
}

bool Handover::wait_taken(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (shell::main_thread::is_current()) {
    // GTK serves the text from this thread's main loop, so a plain wait here would keep the
    // request from being answered.
    serve_until([&] { return std::lock_guard(mutex_), taken_; }, deadline);
  } else {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return taken_; });
  }
  // The flag decides the answer, not the way the wait ended, so a request at the last moment still
  // counts.
  std::lock_guard lock(mutex_);
  return taken_;
}

// On the main thread the returned lock is not held, and owns_lock() is false there.
std::unique_lock<std::mutex> lock() {
  static std::mutex operations;
  // The main thread never waits for the lock: a worker holding it may be waiting for the main
  // thread to run its clipboard work.
  if (shell::main_thread::is_current()) return std::unique_lock(operations, std::defer_lock);
  return std::unique_lock(operations);
}

Result<std::shared_ptr<Handover>> set_text(Selection selection, std::string_view text) {
  using Answer = Result<std::shared_ptr<Handover>>;
  // The view is captured without copying; on_main returns only after the work has copied it into
  // OfferedText.
  return on_main<Answer>([selection, text]() -> Answer {
    auto clipboard = clipboard_of(selection);
    if (!clipboard) return std::move(clipboard).take_error();
    // GTK fills the list with its standard text targets, each with info 0, because serve_text
    // handles them alike.
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto handover = std::make_shared<Handover>();
    auto* offered = new OfferedText{std::string(text), handover};
    const bool owned = gtk_clipboard_set_with_data(*clipboard, entries, static_cast<guint>(count),
                                                   serve_text, forget_text, offered);
    gtk_target_table_free(entries, count);
    if (!owned) {
      delete offered;
      return fail(fmt::format("Failed to put the text on the {} selection", name_of(selection)));
    }
    // The paste keystroke travels on another connection; the ownership must reach the server first.
    gdk_display_sync(gdk_display_get_default());
    return handover;
  });
}

// The task and the caller share the snapshot, so either may let go of it first.
std::shared_ptr<Snapshot> begin_snapshot(Selection selection, SnapshotBounds bounds) {
  auto snapshot = std::make_shared<Snapshot>();
  runtime::spawn("clipboard-save", [selection, bounds, snapshot](std::stop_token) {
    read_snapshot(selection, bounds, *snapshot);
  });
  return snapshot;
}

Result<void> put_back(Selection selection, Snapshot& snapshot) {
  // Waits before entering on_main, which leaves the main loop free to serve the reader if this
  // application owns the selection.
  const std::vector<Form> forms = snapshot.settle();
  if (forms.empty() && snapshot.had_content()) {
    log::warn(log::target::kTextInjector,
              "None of the previous {} content could be kept: the dictated text stays there",
              name_of(selection));
    return success();
  }
  return on_main<Result<void>>([selection, &forms]() -> Result<void> {
    auto clipboard = clipboard_of(selection);
    if (!clipboard) return std::move(clipboard).take_error();
    // The selection held nothing before, so clearing it restores that state.
    if (forms.empty()) {
      gtk_clipboard_clear(*clipboard);
      return success();
    }
    return offer_forms(*clipboard, forms);
  });
}

}  // namespace corvel::text_injector::clipboard
