#pragma once
// Reads what a selection's owner offers as a requestor of its own: on a connection and a window of
// its own, so that a slow or huge answer can be given up at any moment. Giving up destroys the
// window, which ends the owner's transfer; nothing that comes after is read. One thread at a time.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "x11/x11_connection.h"

namespace corvel::x11 {

// One form as the owner handed it over. Items of format 32 are kept as Xlib hands them (longs),
// which is how GTK and Xlib take them back when the form is offered again.
struct SelectionForm {
  std::string target;
  std::string type;
  int format = 8;
  std::string bytes;
};

enum class ReadOutcome {
  Read,      // the form is in `form`
  Refused,   // the owner does not give this form, or there is no owner
  TimedOut,  // no whole answer by the deadline
  TooLarge,  // the owner announced or sent more than the bound
};

struct SelectionRead {
  ReadOutcome outcome = ReadOutcome::Refused;
  std::optional<SelectionForm> form;
  std::size_t bytes_seen = 0;  // what the owner announced or sent, when it was given up
};

class SelectionReader {
 public:
  using Clock = std::chrono::steady_clock;
  // A reader of "CLIPBOARD" or "PRIMARY"; null when there is no display.
  static std::unique_ptr<SelectionReader> open(const char* selection);
  ~SelectionReader();
  SelectionReader(const SelectionReader&) = delete;
  SelectionReader& operator=(const SelectionReader&) = delete;

  // Whether anyone owns the selection now.
  bool has_owner();
  // The targets the owner names, in its order; none when it gave no answer by the deadline.
  std::optional<std::vector<std::string>> targets(Clock::time_point deadline);
  // One form, at most `max_bytes` of it.
  SelectionRead read(const std::string& target, Clock::time_point deadline, std::size_t max_bytes);

 private:
  SelectionReader(DisplayPtr display, Atom selection);
  void renew_window();  // gives up whatever the current window still receives
  // Waits for the next event of the current window that `wanted` accepts; false at the deadline.
  template <class Wanted>
  bool next_event(XEvent& event, Clock::time_point deadline, Wanted wanted);

  DisplayPtr display_;
  Atom selection_, property_, incr_, targets_;
  Window window_ = 0;
};

}  // namespace corvel::x11
