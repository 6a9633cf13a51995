/*
 * Times drawing by when its damage events are read and checks the result by reading pixels back. A
 * DamageWatch opens its own connection, watch() subscribes a drawable, and wait_for() empties the
 * event queue in batches, asking the caller after each relevant one whether the drawing is
 * complete. Call drain() before provoking a change, or events left from earlier drawing can count
 * towards it.
 */
#include "x_damage.h"

#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace corvel::bench {

std::optional<Pixels> read_pixels(Display* display, Drawable drawable, int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  XImage* image = XGetImage(display, drawable, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  // A failed request yields null here only because the constructor's process-wide error handler
  // returns; Xlib's default handler would end the process.
  if (!image) return std::nullopt;
  Pixels pixels{width, height, {}};
  pixels.rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      // Keeps the low 24 bits, so a 32-bit pixel 0xff336699 is stored as 0x336699.
      pixels.rgb.push_back(static_cast<std::uint32_t>(XGetPixel(image, column, row) & 0xffffff));
    }
  }
  XDestroyImage(image);
  return pixels;
}

DamageWatch::DamageWatch() : display_(XOpenDisplay(nullptr)) {
  int error_base = 0;
  if (!display_ || !XDamageQueryExtension(display_, &event_base_, &error_base)) {
    std::fprintf(stderr, "no X display with the damage extension\n");
    std::exit(2);
  }
  // A window watched from outside may go away between an event and a request about it: the
  // request then fails, which only means there is nothing left to see.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

// The damage objects go with the connection, or earlier with their windows.
DamageWatch::~DamageWatch() { XCloseDisplay(display_); }

void DamageWatch::watch(Drawable drawable) {
  XDamageCreate(display_, drawable, XDamageReportRawRectangles);
  // The round trip makes the server process the subscription before this returns, so drawing that
  // starts afterwards is reported.
  XSync(display_, False);
}

const XDamageNotifyEvent* DamageWatch::damage(const XEvent& event) const {
  // Extension event numbers are assigned at run time, hence the offset from event_base_. The
  // result points into `event` and lives no longer than it.
  return event.type == event_base_ + XDamageNotify ? reinterpret_cast<const XDamageNotifyEvent*>(&event) : nullptr;
}

std::optional<DamageWatch::Clock::time_point> DamageWatch::wait_for(Clock::duration limit,
                                                                    const std::function<bool(const XEvent&)>& counts,
                                                                    const std::function<bool()>& shows,
                                                                    const std::function<bool()>& abandon) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end && !(abandon && abandon())) {
    bool touched = false;
    Clock::time_point seen{};
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (!counts(event)) continue;
      // Stamped before shows() runs, so slow pixel reading does not inflate the time. With damage
      // read at 10 and 12 ms in one batch, success returns 10; if shows() refuses and a later
      // batch at 20 ms succeeds, 20.
      if (!touched) seen = Clock::now();
      touched = true;
    }
    if (touched && shows()) return seen;
    if (!touched) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

void DamageWatch::drain() {
  // Brings in events the server has already generated; False keeps them queued for the loop to
  // discard.
  XSync(display_, False);
  while (XPending(display_)) {
    XEvent event;
    XNextEvent(display_, &event);
  }
}

}  // namespace corvel::bench
