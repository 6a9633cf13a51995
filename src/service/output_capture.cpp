/*
 * Two background tasks turn the server's output pipes into log entries and a bounded buffer. Bytes
 * read from a descriptor are cut into lines, cleaned, logged and appended, while callers take
 * copies of the buffer or wait for the tasks to finish. The lines and the task handles have a
 * mutex each, and the two are not held together, so a reader can append while another thread
 * restarts or waits.
 */
#include "service/output_capture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "service/line_buffer.h"
#include "support/log.h"
#include "support/utf8.h"

namespace corvel::service {

namespace {

constexpr std::size_t kReadSize = 4096;

std::string without_carriage_return(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Reads `fd` to its end, handing each line (a last one without a line feed included) to `output`.
void read_lines(int fd, std::string_view stream, OutputCapture& output) {
  const auto deliver = [&](std::string raw) {
    std::string line = utf8::sanitize(without_carriage_return(std::move(raw)));
    log::info(log::target::kService, "[mlx-audio {}] {}", stream, line);
    output.append(std::move(line));
  };
  LineBuffer buffer;
  char chunk[kReadSize];
  for (;;) {
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt the read without ending the stream, so it is tried again; a zero
    // count or another error ends the loop.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    buffer.append(std::string_view(chunk, static_cast<std::size_t>(count)));
    while (auto line = buffer.next_line()) deliver(std::move(*line));
  }
  if (auto rest = buffer.take_rest()) deliver(std::move(*rest));
}

runtime::TaskHandle start_reader(std::shared_ptr<OutputCapture> output, runtime::UniqueFd fd,
                                 std::string stream) {
  // The closure co-owns the descriptor and the capture, so both stay alive for the whole read loop
  // even if the caller drops its own references.
  auto shared_fd = std::make_shared<runtime::UniqueFd>(std::move(fd));
  return runtime::spawn("mlx-audio " + stream,
                        [output = std::move(output), shared_fd, stream](std::stop_token) {
                          if (shared_fd->valid()) read_lines(shared_fd->get(), stream, *output);
                        });
}

std::string join(std::vector<std::string>::const_iterator first,
                 std::vector<std::string>::const_iterator last) {
  std::string joined;
  for (auto line = first; line != last; ++line) {
    if (line != first) joined.push_back('\n');
    joined.append(*line);
  }
  return joined;
}

}  // namespace

void OutputCapture::restart(runtime::UniqueFd standard_output, runtime::UniqueFd standard_error) {
  {
    std::lock_guard<std::mutex> guard(lines_mutex_);
    lines_.clear();
  }
  std::lock_guard<std::mutex> guard(readers_mutex_);
  // Without this the list would grow by two handles at each restart. Readers still draining an
  // earlier server's pipes stay listed and are waited for as well.
  std::erase_if(readers_, [](const runtime::TaskHandle& reader) { return reader.is_finished(); });
  readers_.push_back(start_reader(shared_from_this(), std::move(standard_output), "stdout"));
  readers_.push_back(start_reader(shared_from_this(), std::move(standard_error), "stderr"));
}

void OutputCapture::append(std::string line) {
  std::lock_guard<std::mutex> guard(lines_mutex_);
  while (lines_.size() >= kMaxLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> OutputCapture::lines() const {
  std::lock_guard<std::mutex> guard(lines_mutex_);
  return {lines_.begin(), lines_.end()};
}

void OutputCapture::wait_for_readers(std::chrono::milliseconds limit) {
  std::vector<runtime::TaskHandle> readers;
  {
    std::lock_guard<std::mutex> guard(readers_mutex_);
    // Waiting on copies leaves the mutex free, so a restart is not blocked for the length of the
    // wait.
    readers = readers_;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& reader : readers) {
    // The limit is shared: with 500 ms and a first reader that takes 200, the second gets about
    // 300. Once the deadline has passed, the wait is clamped to zero.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    reader.join_for(std::max(left, std::chrono::milliseconds(0)));
  }
}

OutputSummary summarize_output(const std::vector<std::string>& lines) {
  OutputSummary output;
  if (!lines.empty()) output.all_lines = join(lines.begin(), lines.end());
  // Five lines start the tail at index 2; with three or fewer, stepping back from the end could
  // pass the beginning.
  const auto tail_start = lines.size() > 3 ? lines.end() - 3 : lines.begin();
  output.last_three = join(tail_start, lines.end());
  return output;
}

}  // namespace corvel::service
