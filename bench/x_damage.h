#pragma once
// Drawing as the X server has it, watched from a connection of its own through the damage
// extension: what reached the screen, not what a program believes it drew.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace corvel::bench {

// Pixels as 0xRRGGBB, row by row.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgb;
};

// The pixels of a rectangle of `drawable`; none when the server cannot give them (a window that
// went away or is not viewable).
std::optional<Pixels> read_pixels(Display* display, Drawable drawable, int x, int y, int width, int height);

class DamageWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Exits with status 2 when there is no display with the damage extension.
  DamageWatch();
  ~DamageWatch();
  DamageWatch(const DamageWatch&) = delete;
  DamageWatch& operator=(const DamageWatch&) = delete;

  Display* display() const { return display_; }

  // Reports drawing on `drawable` and its inferiors from now on, rectangle by rectangle.
  void watch(Drawable drawable);

  // The damage an event reports; none when it is another event.
  const XDamageNotifyEvent* damage(const XEvent& event) const;

  // Hands every event to `counts`, which tells whether it is damage that matters. After each batch
  // of events with such damage, `shows` tells whether the drawing now shows what is waited for;
  // when it does, the moment the batch's first damage that mattered arrived. None once `limit`
  // passed or `abandon` says so.
  std::optional<Clock::time_point> wait_for(Clock::duration limit, const std::function<bool(const XEvent&)>& counts,
                                            const std::function<bool()>& shows,
                                            const std::function<bool()>& abandon = nullptr);

  // Forgets the events so far.
  void drain();

 private:
  Display* display_;
  int event_base_ = 0;
};

}  // namespace corvel::bench
