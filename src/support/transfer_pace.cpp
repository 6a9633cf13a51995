/*
 * Puts a pace's time limits on a request and measures arriving bytes against its minimum rate, one
 * window after another.
 */
#include "support/transfer_pace.h"

namespace corvel::support {

void TransferPace::apply_to(HttpRequest& request) const {
  request.connect_timeout = connect_timeout;
  request.read_timeout = stall_timeout;
}

// The default pace needs 16384 * 30000 / 1000 = 491520 bytes per window.
RateWindow::RateWindow(const TransferPace& pace)
    : window_(pace.rate_window),
      minimum_(pace.min_bytes_per_second * static_cast<std::uint64_t>(pace.rate_window.count()) / 1000) {}

void RateWindow::open() { started_ = std::chrono::steady_clock::now(); }

bool RateWindow::admit(std::size_t bytes) {
  bytes_ += bytes;
  const auto now = std::chrono::steady_clock::now();
  // The rate is judged only when bytes arrive after the window's end.
  if (now - started_ < window_) return true;
  if (bytes_ < minimum_) return false;
  started_ = now;
  bytes_ = 0;
  return true;
}

}  // namespace corvel::support
