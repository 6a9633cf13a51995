#pragma once
// The GTK clipboard and the PRIMARY selection, reached from any thread: the work runs on the GTK
// main thread and the caller waits for it. Snapshots are read on a thread and connection of their
// own, so that neither the main loop nor the caller waits for a slow or huge owner. Callers
// serialise through lock().
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "language_model/chat_images.h"
#include "support/result.h"
#include "x11/selection_reader.h"

namespace corvel::text_injector::clipboard {

// CLIPBOARD is what Control+V pastes; PRIMARY is the last selected text, which xterm and its kin
// paste with Shift+Insert.
enum class Selection { Clipboard, Primary };

// One form the selection's owner offered, with its bytes as they were read.
using Form = x11::SelectionForm;

// How much of a selection a snapshot keeps, and how long it may take.
struct SnapshotBounds {
  std::chrono::milliseconds per_form{300};  // each answer, the list of forms included
  std::chrono::milliseconds overall{1500};  // the whole snapshot, from its start
  std::size_t max_forms = 64;
  std::size_t max_form_bytes = language_model::kMaxImageBytes;
  std::size_t max_bytes = 3 * language_model::kMaxImageBytes;
};

// What a selection held when the snapshot began, read in the background on a connection of its
// own: the text forms first, then the others in the owner's order, each within its own deadline
// and all within the overall budget and the bounds. What does not fit is left out and logged once.
class Snapshot {
 public:
  Snapshot() = default;
  // Called once by the reader.
  void finish(std::vector<Form> forms, bool had_content);

  // Waits for the reader (which keeps to its deadlines); on the main thread the main loop keeps
  // running meanwhile. The forms kept, in the order the owner offered them.
  std::vector<Form> settle();
  // Whether the owner offered any content at all (so that keeping none is a loss).
  bool had_content();

 private:
  void wait();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool had_content_ = false;
  std::vector<Form> forms_;
};

// The order a snapshot reads the forms in: text forms first, then the rest as the owner named them.
std::vector<std::string> reading_order(const std::vector<std::string>& targets);

// Text this application offers on a selection, and whether a requestor has taken it since.
class Handover {
 public:
  void taken();
  // Waits until a requestor has been served or `wait` has passed; serves the main loop meanwhile
  // when called on the main thread. True when served.
  bool wait_taken(std::chrono::milliseconds wait);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool taken_ = false;
};

// Held across one whole clipboard operation so that two from workers never interleave; on the
// main thread it is not taken.
std::unique_lock<std::mutex> lock();

// Offers the text on the selection; the handover tells when a requestor took it.
Result<std::shared_ptr<Handover>> set_text(Selection selection, std::string_view text);
// Starts reading what the selection offers now (the meta targets aside) and returns at once.
std::shared_ptr<Snapshot> begin_snapshot(Selection selection, SnapshotBounds bounds = {});
// Puts the forms back. Without forms the selection is emptied, unless the owner had content that
// none of whose forms could be kept: then what the selection holds now stays.
Result<void> put_back(Selection selection, Snapshot& snapshot);

}  // namespace corvel::text_injector::clipboard
