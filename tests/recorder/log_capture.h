/*
 * Installs a log sink that writes into a temporary folder and removes it on destruction, so a test
 * can read back the lines logged meanwhile.
 */
#pragma once
// The log written to a file of a test's own while the object lives, and read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_folder.h"
#include "support/log.h"

namespace corvel::recorder::testing {

class LogCapture {
 public:
  LogCapture() {
    auto installed = log::install_log_sink({folder_.path() / "test.log", 5'000'000, false});
    EXPECT_TRUE(installed.ok()) << installed.error();
  }
  // Runs before folder_ is destroyed, so the sink is gone before its file is.
  ~LogCapture() { log::uninstall_log_sink(); }

  std::vector<std::string> lines() const {
    // Lines still held by the logger would otherwise be absent from the file.
    log::flush();
    std::ifstream in(folder_.path() / "test.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<std::string> lines_containing(std::string_view text) const {
    std::vector<std::string> found;
    for (std::string& line : lines()) {
      if (line.find(text) != std::string::npos) found.push_back(std::move(line));
    }
    return found;
  }

 private:
  test::TempFolder folder_;
};

}  // namespace corvel::recorder::testing
