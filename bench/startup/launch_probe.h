#pragma once
// What the start-up benchmark puts inside each process it launches, before the process's own
// start. A fresh profile would show the first-run page in the main page's place: once a web view
// starts loading the main page, the page is answered as by a user who skipped it, and a process
// where that came too late for the page ends with status 3. And the main page's view tells where
// it lies in its window, as the property below, so that the benchmark judges the page's pixels
// apart from the window's own (a menu bar, the background).
namespace corvel::bench {

// On the view's top-level X window: CARDINAL[4] x, y, width, height in the window's pixels.
inline constexpr const char* kPageAreaProperty = "_CORVEL_STARTUP_PAGE_AREA";

// Call first thing in main, on the main thread, before any web view exists.
void install_launch_probe();

}  // namespace corvel::bench
