#pragma once
// A selection owner of the test's own, on a connection and thread of its own, as an image editor
// or an office suite is: it offers many forms, makes each one's bytes only when asked (so that a
// 500 MiB form costs no memory) and hands large ones over in INCR pieces.
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace corvel::testing {

struct OfferedForm {
  std::string target;
  std::string text;      // the exact bytes, when not empty
  std::size_t size = 0;  // otherwise this many bytes of a pattern
};

class SelectionOwner {
 public:
  // Takes the selection ("CLIPBOARD" or "PRIMARY") and serves it until destroyed or until
  // another client takes it. With `honest_size` off, an INCR transfer announces no size.
  SelectionOwner(const char* selection, std::vector<OfferedForm> forms, bool honest_size = true);
  ~SelectionOwner();
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;

  // Whether it took the selection.
  bool owns() const { return owned_; }

 private:
  void serve();
  void serve_on(_XDisplay* display);

  std::vector<OfferedForm> forms_;
  bool honest_size_;
  std::string selection_;
  std::atomic<bool> owned_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> gave_up_{false};  // no display, the selection not taken, or the loop ended
  std::thread thread_;
};

// `count` forms "application/x-corvel-form-{n}" of `size` bytes each, with the text form
// UTF8_STRING holding `text` in the middle of them.
std::vector<OfferedForm> many_forms(std::size_t count, std::size_t size, const std::string& text);

}  // namespace corvel::testing
