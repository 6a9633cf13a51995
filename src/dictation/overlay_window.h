#pragma once
// The small borderless window that floats above the others while a dictation runs, a little
// below the middle of the monitor under the pointer, showing the overlay page. It never takes
// the keyboard focus from the application the user dictates into. The window is made once and
// only hidden between dictations, so that its page is loaded and listening when the next one
// starts. Window work is handed to the shell, which carries it out on the main thread; these
// functions are called on workers (prepare() also on the main thread, before the loop serves).
#include <mutex>
#include <optional>
#include <utility>

#include "shell/app_handle.h"
#include "support/result.h"

namespace corvel::dictation {

inline constexpr const char* kOverlayLabel = "dictation-overlay";
inline constexpr const char* kOverlayPage = "dictation.html";
inline constexpr int kOverlayWidth = 320;
inline constexpr int kOverlayHeight = 88;
// The countdown and copy mode need room for the whole final text.
inline constexpr int kEnlargedWidth = 340;
inline constexpr int kEnlargedHeight = 280;

struct Rectangle {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rectangle&) const = default;
};

// The monitor to place the overlay on: the one under the pointer, or a 1440 x 900 screen at the
// origin when the shell cannot tell.
shell::MonitorGeometry placement_monitor(const Result<shell::MonitorGeometry>& under_pointer);

// Centred horizontally on the monitor, its top edge 55 px above five sixths of the monitor's
// height; then moved, if needed, to lie inside the monitor's work area.
Rectangle overlay_rectangle(const shell::MonitorGeometry& monitor);

// `window` moved the least distance that puts it inside the work area (its top-left corner
// wins when it is larger than the work area).
Rectangle inside_work_area(Rectangle window, const shell::MonitorGeometry& monitor);

// The overlay's window and where it was placed, so that an enlargement stays on its monitor.
class OverlayWindow {
 public:
  // Builds the overlay hidden, so that its page loads before the first dictation; "Failed to
  // create overlay window: {}" when the build fails. Does nothing when it exists.
  Result<void> prepare(shell::AppHandle& app);
  // Shows the overlay at its small size at overlay_rectangle() of the monitor under the pointer,
  // building it first when it does not exist. "Failed to create overlay window: {}".
  Result<void> show(shell::AppHandle& app);
  // A close request takes the overlay's window as any other's; once it is gone it is made again,
  // hidden, so that the next dictation's overlay shows as quickly as ever. Called on the main
  // thread as the request is answered.
  void make_again_after_close(shell::AppHandle& app);
  // Hides the overlay when it exists; never fails.
  void close(shell::AppHandle& app);
  // 340 x 280, moved only as far as needed to stay inside the work area.
  void enlarge(shell::AppHandle& app);

 private:
  std::mutex mutex_;
  std::optional<std::pair<Rectangle, shell::MonitorGeometry>> placed_;  // guarded by mutex_
};

}  // namespace corvel::dictation
