#pragma once
// The GTK clipboard, reached from any thread: the work runs on the GTK main thread and the
// caller waits for it. Callers serialise through lock().
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace corvel::text_injector::clipboard {

// One form the clipboard's owner offered, with its bytes as they were read.
struct Form {
  std::string target;  // e.g. "image/png"
  std::string type;    // the selection data's type
  int format = 8;
  std::string bytes;
};

// What the clipboard held: nothing, a text, or other content in every form it was offered in.
struct Snapshot {
  enum class Kind { Empty, Text, Other } kind = Kind::Empty;
  std::string text;
  std::vector<Form> forms;
};

// Held across one whole clipboard operation so that two from workers never interleave; on the
// main thread it is not taken.
std::unique_lock<std::mutex> lock();

Result<void> set_text(std::string_view text);
// Reads the current content and then replaces it with the text, in one visit to the main thread.
Result<Snapshot> swap_in_text(std::string_view text);
// Puts the snapshot back: its text, its other forms, or an empty clipboard.
Result<void> put_back(const Snapshot& snapshot);

// Waits on the calling thread; on the main thread the main loop keeps running meanwhile, so the
// clipboard stays served.
void pause_serving(int milliseconds);

}  // namespace corvel::text_injector::clipboard
