#pragma once
// The image on the clipboard, for pages whose paste event the web view hands no image items.
#include <chrono>
#include <cstddef>

#include "shell/dialogs.h"

namespace corvel::shell {

// Why a read gave up on an owner that was too slow.
inline constexpr const char* kImageNotInTime = "The clipboard's owner did not hand over its image in time";

// Asks the clipboard's owner for its image ("image/png" when offered, else its first image type)
// and answers once through `done`, on the main thread: the image as a data URL, null when the
// clipboard holds none, or an error when the owner has not handed it over within `budget` or
// the image is larger than `max_bytes`. The transfer runs on a thread and connection of its own
// and stops at the budget or the bound: nothing beyond them is read or encoded, and the main loop
// never waits. Called on the main thread.
void read_clipboard_image(std::chrono::milliseconds budget, std::size_t max_bytes, DialogDone done);

}  // namespace corvel::shell
