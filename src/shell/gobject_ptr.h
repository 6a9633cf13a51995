#pragma once
// Owning handles for GLib objects that outlive a scope: one reference, dropped on destruction.
#include <memory>

#include <glib-object.h>

namespace corvel::shell {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already holds (a `*_new` result).
template <class T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

}  // namespace corvel::shell
