#include "shell/render_node.h"

#include <system_error>

namespace corvel::shell {

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(dri, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void composite_where_a_gpu_is(WebKitWebView* view) {
  // Without a GPU, accelerated compositing runs on a software GL whose memory grows all through a
  // long recording (the recording view's process by 20 to 110 MB an hour). Painting without it
  // grows by a few MB an hour, from a quarter of the memory.
  static const bool gpu = has_render_node();
  if (!gpu) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

}  // namespace corvel::shell
