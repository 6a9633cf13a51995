#pragma once
// The application icon (PNG), embedded at build time: the about box and the tray show it.
#include <cstdint>
#include <vector>

namespace corvel::app {

const std::vector<std::uint8_t>& app_icon_png();

}  // namespace corvel::app
