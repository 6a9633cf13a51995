#pragma once
// The server's standard output and standard error, read line by line by two reader tasks into one
// buffer of the last 100 lines, interleaved in the order read. Shared (std::shared_ptr) by the
// manager, its readers and its watchdogs; every method is thread-safe.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "runtime/unique_fd.h"

namespace corvel::service {

class OutputCapture : public std::enable_shared_from_this<OutputCapture> {
 public:
  static constexpr std::size_t kMaxLines = 100;

  // Empties the buffer and starts one reader per stream. Readers log each line, replace invalid
  // UTF-8, and drain their stream to its end so the server never blocks on a full pipe.
  void restart(runtime::UniqueFd standard_output, runtime::UniqueFd standard_error);

  void append(std::string line);
  std::vector<std::string> lines() const;

  // Waits, at most `limit` in all, until every reader has reached the end of its stream: after an
  // exit, what the server wrote last is then in the buffer.
  void wait_for_readers(std::chrono::milliseconds limit);

 private:
  mutable std::mutex lines_mutex_;
  std::deque<std::string> lines_;  // guarded by lines_mutex_

  std::mutex readers_mutex_;
  std::vector<runtime::TaskHandle> readers_;  // unfinished ones; guarded by readers_mutex_
};

// The buffered lines as the error events and reports give them.
struct OutputSummary {
  std::optional<std::string> all_lines;  // joined by line feeds; none when the buffer is empty
  std::string last_three;                // the last three (or fewer) joined by line feeds
};
OutputSummary summarize_output(const std::vector<std::string>& lines);

}  // namespace corvel::service
