#pragma once
// Connects a C++ callable to a GObject signal whose handler takes only the instance; the
// callable lives as long as the connection.
#include <functional>

#include <glib-object.h>

namespace corvel::shell {

gulong connect_signal(gpointer instance, const char* signal, std::function<void()> work);

}  // namespace corvel::shell
