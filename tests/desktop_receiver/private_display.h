#pragma once
// An X server of the test's own (Xvfb, no window manager) on a display number it chooses, for
// tests that need a display whose every window and root property they alone make.
#include <sys/types.h>

#include <string>
#include <vector>

namespace corvel::testing {

class PrivateDisplay {
 public:
  // Starts Xvfb with these further arguments; display() is empty when it did not start.
  explicit PrivateDisplay(const std::vector<std::string>& arguments = {});
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":<number>"
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace corvel::testing
