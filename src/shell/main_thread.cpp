/*
 * Remembers one thread's id and queues closures as GLib idle sources, each run once by the default
 * main context and then freed.
 */
#include "shell/main_thread.h"

#include <atomic>
#include <iostream>
#include <thread>

#include <glib.h>

namespace corvel::shell::main_thread {
namespace {

std::atomic<std::thread::id> main_id{};

gboolean run_once(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  // GLib's loop is C code, so a std::exception is logged here instead of unwinding through its
  // frames.
  try {
    (*work)();
  } catch (const std::exception& error) {
    std::cerr << "main-thread work threw: " << error.what() << "\n";
  }
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_current() { main_id = std::this_thread::get_id(); }

bool is_current() { return main_id.load() == std::this_thread::get_id(); }

bool is_marked() { return main_id.load() != std::thread::id{}; }

void post(std::function<void()> work) {
  // The source owns the heap copy; GLib calls destroy when run_once's G_SOURCE_REMOVE ends it.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), destroy);
}

}  // namespace corvel::shell::main_thread
