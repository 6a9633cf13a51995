#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>

namespace corvel::shell {

// Whether the machine has a GPU render node (a renderD* device under `dri`). Without one, every
// GL context a web process gets is a software one.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

// Accelerated compositing for `view` only where the machine has a GPU render node.
void composite_where_a_gpu_is(WebKitWebView* view);

}  // namespace corvel::shell
