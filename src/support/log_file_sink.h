#pragma once
// The log file: formatted lines are buffered and written at each flush. Before writing, a file that
// already holds bytes and would grow past its limit is deleted and started anew under the same
// name, so only one file is ever kept. Thread-safe (spdlog's sink lock).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "support/result.h"

namespace corvel::log {

class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens the file for appending, creating it when missing (its folder must exist).
  static Result<std::shared_ptr<LogFileSink>> open(const std::filesystem::path& file,
                                                   std::uint64_t max_bytes);
  ~LogFileSink() override;

 private:
  LogFileSink(std::filesystem::path file, std::uint64_t max_bytes, int descriptor);

  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override;

  void write_pending();
  void restart_file();

  const std::filesystem::path file_;
  const std::uint64_t max_bytes_;
  int descriptor_;       // owned; -1 after a restart that could not create the file
  std::string pending_;  // formatted lines not yet in the file
};

}  // namespace corvel::log
