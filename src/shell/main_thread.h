#pragma once
// The GTK main thread: all GTK and WebKit calls happen on it. Other threads hand work over here.
#include <functional>

namespace corvel::shell::main_thread {

// Marks the calling thread as the main thread (GtkShell::run does this).
void mark_current();
bool is_current();
// Whether a main thread was marked at all (work posted without one would never run).
bool is_marked();

// Queues `work` on the default main context and returns at once, also on the main thread.
void post(std::function<void()> work);

}  // namespace corvel::shell::main_thread
