/*
 * Each connection owns a heap copy of its callable: GLib passes it back as user data on every
 * emission and has it deleted once the closure is finalized.
 */
#include "shell/signal_connect.h"

namespace corvel::shell {
namespace {

void trampoline(gpointer /*instance*/, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

void destroy(gpointer data, GClosure* /*closure*/) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

gulong connect_signal(gpointer instance, const char* signal, std::function<void()> work) {
  return g_signal_connect_data(instance, signal, G_CALLBACK(trampoline),
                               new std::function<void()>(std::move(work)), destroy, GConnectFlags{});
}

}  // namespace corvel::shell
