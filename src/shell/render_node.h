#pragma once

#include <filesystem>

namespace corvel::shell {

// Whether the machine has a GPU render node (a renderD* device under `dri`). Without one, every
// GL context a web process gets is a software one.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace corvel::shell
