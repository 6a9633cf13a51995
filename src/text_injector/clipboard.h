#pragma once
// The GTK clipboard and the PRIMARY selection, reached from any thread: the work runs on the GTK
// main thread and the caller waits for it (or, for a snapshot, does not). Callers serialise
// through lock().
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace corvel::text_injector::clipboard {

// CLIPBOARD is what Control+V pastes; PRIMARY is the last selected text, which xterm and its kin
// paste with Shift+Insert.
enum class Selection { Clipboard, Primary };

// One form the clipboard's owner offered, with its bytes as they were read.
struct Form {
  std::string target;  // e.g. "image/png", "text/uri-list", "UTF8_STRING"
  std::string type;    // the selection data's type
  int format = 8;
  std::string bytes;
};

// What the clipboard held when the snapshot began, filled on the main thread as its owner answers.
// Each form has until the snapshot's deadline (or until the paste, when that comes later);
// whatever has not come by then is left out.
class Snapshot {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Snapshot(std::chrono::milliseconds budget) : budget_(budget) {}

  // Called on the main thread as answers come.
  void targets_arrived(std::size_t count);
  void form_arrived(std::size_t index, std::optional<Form> form);
  void nothing_offered();

  // Waits at most until the deadline for forms still missing, then freezes: later answers are
  // dropped. The forms in the order they were offered.
  std::vector<Form> settle();

 private:
  bool complete() const;  // guarded by mutex_
  bool open() const;      // answers still accepted; guarded by mutex_

  const std::chrono::milliseconds budget_;
  const Clock::time_point started_ = Clock::now();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> forms_deadline_;  // set when the targets arrived
  bool targets_done_ = false;
  bool frozen_ = false;
  std::vector<std::optional<Form>> forms_;
  std::size_t outstanding_ = 0;
};

// Held across one whole clipboard operation so that two from workers never interleave; on the
// main thread it is not taken.
std::unique_lock<std::mutex> lock();

Result<void> set_text(Selection selection, std::string_view text);
// Starts reading every form the selection offers now (the meta targets aside) and returns at
// once; each request has `budget` to be answered.
std::shared_ptr<Snapshot> begin_snapshot(Selection selection, std::chrono::milliseconds budget);
// Puts the forms back, or empties the selection when there are none.
Result<void> put_back(Selection selection, const std::vector<Form>& forms);

// Waits on the calling thread; on the main thread the main loop keeps running meanwhile, so the
// clipboard stays served.
void pause_serving(std::chrono::milliseconds pause);

}  // namespace corvel::text_injector::clipboard
