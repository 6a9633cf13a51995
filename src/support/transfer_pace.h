#pragma once
// How slowly a download from a host we do not control may arrive, and the window that holds it
// to its minimum rate.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "support/http_client.h"

namespace corvel::support {

// A limit on connecting, one on a transfer that stalls (no byte for this long), and a minimum
// rate over each window. With a size ceiling the rate bounds the whole download.
struct TransferPace {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::seconds stall_timeout{30};
  std::chrono::milliseconds rate_window{std::chrono::seconds(30)};
  std::uint64_t min_bytes_per_second = 16 * 1024;

  // Puts the limits on connecting and on a stall on `request`.
  void apply_to(HttpRequest& request) const;
};

// Ends a download whose bytes arrive slower than the pace's minimum over a whole window.
class RateWindow {
 public:
  explicit RateWindow(const TransferPace& pace);

  // The first window opens with the response head: connecting has its own limit.
  void open();
  // False once a window has ended with fewer bytes than the minimum.
  bool admit(std::size_t bytes);

 private:
  std::chrono::milliseconds window_;
  std::uint64_t minimum_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::uint64_t bytes_ = 0;
};

}  // namespace corvel::support
