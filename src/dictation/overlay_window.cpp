/*
 * Works out where the dictation overlay belongs on the pointer's monitor, and creates, shows,
 * enlarges and hides its window. Between dictations the window is hidden, not destroyed, so show()
 * normally reuses the one built by prepare(). show() stores the rectangle and monitor it used,
 * enlarge() reads them to grow the window in place, and close() clears them. The mutex guards only
 * that stored placement and is released before any window call.
 */
#include "dictation/overlay_window.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "support/log.h"

namespace corvel::dictation {

namespace {

constexpr int kFallbackWidth = 1440;
constexpr int kFallbackHeight = 900;

int clamp_axis(int start, int length, int area_start, int area_length) {
  // The upper limit is applied first, so the area's start wins when the window does not fit. In an
  // area from 0 to 1440 a window of 600 has limit 840: a start of 900 becomes 840 and -20 becomes
  // 0. A window of 1600 has limit -160 and starts at 0.
  const int limit = area_start + area_length - length;
  return std::max(area_start, std::min(start, limit));
}

shell::WindowOptions overlay_options(const Rectangle& place, bool visible) {
  shell::WindowOptions options;
  options.label = kOverlayLabel;
  options.page = kOverlayPage;
  options.title = "";
  options.width = kOverlayWidth;
  options.height = kOverlayHeight;
  options.position = std::make_pair(place.x, place.y);
  options.resizable = false;
  options.decorations = false;
  options.always_on_top = true;
  options.skip_taskbar = true;
  // The text goes to the application in front: the overlay must not take its keyboard focus.
  options.focus = false;
  options.visible = visible;
  return options;
}

}  // namespace

shell::MonitorGeometry placement_monitor(const Result<shell::MonitorGeometry>& under_pointer) {
  // A monitor reported with no width or height is treated like a failed query, since a position
  // computed from it would be meaningless. The fallback is a 1440 by 900 screen at the origin
  // whose work area is the whole screen.
  if (under_pointer && under_pointer->width > 0 && under_pointer->height > 0) return *under_pointer;
  return shell::MonitorGeometry{0, 0, kFallbackWidth, kFallbackHeight,
                                0, 0, kFallbackWidth, kFallbackHeight, 1.0};
}

// Only the position changes; a window larger than the work area keeps its size and sticks out at
// the right or bottom.
Rectangle inside_work_area(Rectangle window, const shell::MonitorGeometry& monitor) {
  window.x = clamp_axis(window.x, window.width, monitor.work_x, monitor.work_width);
  window.y = clamp_axis(window.y, window.height, monitor.work_y, monitor.work_height);
  return window;
}

Rectangle overlay_rectangle(const shell::MonitorGeometry& monitor) {
  const double x = monitor.x + (monitor.width - kOverlayWidth) / 2.0;
  // Measured from the whole monitor, not the work area: a height of 900 starting at 0 gives 750 -
  // 55 = 695. The clamp below then moves the window clear of a taskbar or dock if needed.
  const double y = monitor.y + monitor.height * 5.0 / 6.0 - 55.0;
  const Rectangle wanted{static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
                         kOverlayWidth, kOverlayHeight};
  return inside_work_area(wanted, monitor);
}

Result<void> OverlayWindow::prepare(shell::AppHandle& app) {
  // Makes repeated calls harmless: an existing window, hidden or shown, is left as it is.
  if (app.has_window(kOverlayLabel)) return success();
  // This place is provisional and not stored, because show() computes it again from where the
  // pointer is by then.
  const Rectangle place = overlay_rectangle(placement_monitor(app.monitor_under_pointer()));
  if (auto built = app.create_window(overlay_options(place, false)); !built) {
    return fail("Failed to create overlay window: " + built.error());
  }
  log::info(log::target::kDictation, "Created dictation overlay window at ({}, {})", place.x,
            place.y);
  return success();
}

Result<void> OverlayWindow::show(shell::AppHandle& app) {
  const shell::MonitorGeometry monitor = placement_monitor(app.monitor_under_pointer());
  const Rectangle place = overlay_rectangle(monitor);
  {
    std::lock_guard lock(mutex_);
    // The monitor is stored with the rectangle so that enlarge() clamps to the screen the overlay
    // is on, even if the pointer has moved to another.
    placed_.emplace(place, monitor);
  }
  // A reused window may still have the enlarged size and the position of the last dictation, so
  // both are set again before it is shown.
  if (!app.has_window(kOverlayLabel)) {
    if (auto built = app.create_window(overlay_options(place, true)); built) {
      log::info(log::target::kDictation, "Created dictation overlay window at ({}, {})", place.x,
                place.y);
      return success();
    } else if (!app.has_window(kOverlayLabel)) {
      return fail("Failed to create overlay window: " + built.error());
    }
    // Made again meanwhile, after a close request: shown as always.
  }
  (void)app.set_window_size(kOverlayLabel, kOverlayWidth, kOverlayHeight);
  (void)app.set_window_position(kOverlayLabel, place.x, place.y);
  // Only a failure to show counts as an error; the results of the sizing and positioning calls are
  // ignored.
  if (auto shown = app.show_window(kOverlayLabel); !shown) {
    return fail("Failed to create overlay window: " + shown.error());
  }
  log::info(log::target::kDictation, "Showed dictation overlay window at ({}, {})", place.x,
            place.y);
  return success();
}

// The queued task refers to this object and to `app`, so both must outlive it. It goes through
// prepare(), which builds the window hidden and does nothing if one exists already.
void OverlayWindow::make_again_after_close(shell::AppHandle& app) {
  // The window is destroyed once the request has been answered; the main loop's next turn finds
  // it gone.
  app.run_on_main([this, &app] {
    if (auto made = prepare(app); !made) log::error(log::target::kDictation, "{}", made.error());
  });
}

void OverlayWindow::close(shell::AppHandle& app) {
  {
    std::lock_guard lock(mutex_);
    // Cleared first, so a late enlarge() no longer moves the window.
    placed_.reset();
  }
  if (!app.has_window(kOverlayLabel)) return;
  (void)app.hide_window(kOverlayLabel);
  log::info(log::target::kDictation, "Hid dictation overlay window");
}

void OverlayWindow::enlarge(shell::AppHandle& app) {
  std::optional<std::pair<Rectangle, shell::MonitorGeometry>> placed;
  {
    std::lock_guard lock(mutex_);
    placed = placed_;
  }
  if (placed) {
    // Growth keeps the top left corner. If the enlarged height were 300, a window at y 695 on a
    // work area ending at 900 would spill over, and the clamp would move it up to 600.
    const Rectangle grown{placed->first.x, placed->first.y, kEnlargedWidth, kEnlargedHeight};
    const Rectangle inside = inside_work_area(grown, placed->second);
    // The move comes before the resize, so the larger window does not reach past the work area in
    // between.
    if (inside.x != grown.x || inside.y != grown.y) {
      (void)app.set_window_position(kOverlayLabel, inside.x, inside.y);
    }
  }
  (void)app.set_window_size(kOverlayLabel, kEnlargedWidth, kEnlargedHeight);
}

}  // namespace corvel::dictation
