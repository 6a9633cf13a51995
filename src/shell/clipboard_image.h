#pragma once
// The image on the clipboard, for pages whose paste event the web view hands no image items.
#include <chrono>

#include "shell/dialogs.h"

namespace corvel::shell {

// Asks the clipboard's owner for its image ("image/png" when offered, else its first image type)
// and answers once through `done`: the image as a data URL, null when the clipboard holds none,
// or an error when the owner has not answered within `budget`. Main thread; it never waits.
void read_clipboard_image(std::chrono::milliseconds budget, DialogDone done);

}  // namespace corvel::shell
