#include "support/log_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace corvel::log {

namespace {

// Lines wait at most this many bytes for the next timed flush, so a burst cannot hold the memory
// or bypass the size test with one oversized write.
constexpr std::size_t kBufferCapacity = 64 * 1024;

int open_for_append(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);  // a log written by an older version was 0644
  return fd;
}

bool write_all(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::uint64_t size_of(int descriptor) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// The log cannot report its own failures; standard error is the last place left.
void report(std::string_view what, const std::filesystem::path& file) {
  fmt::print(stderr, "{} {}: {}\n", what, file.string(), std::strerror(errno));
}

}  // namespace

Result<std::shared_ptr<LogFileSink>> LogFileSink::open(const std::filesystem::path& file,
                                                       std::uint64_t max_bytes) {
  const int descriptor = open_for_append(file);
  if (descriptor < 0) {
    return fail(fmt::format("Failed to open log file {}: {}", file.string(), std::strerror(errno)));
  }
  return std::shared_ptr<LogFileSink>(new LogFileSink(file, max_bytes, descriptor));
}

LogFileSink::LogFileSink(std::filesystem::path file, std::uint64_t max_bytes, int descriptor)
    : file_(std::move(file)), max_bytes_(max_bytes), descriptor_(descriptor) {}

LogFileSink::~LogFileSink() {
  std::lock_guard lock(mutex_);
  write_pending();
  if (descriptor_ >= 0) ::close(descriptor_);
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& message) {
  spdlog::memory_buf_t line;
  formatter_->format(message, line);
  if (pending_.size() + line.size() > kBufferCapacity) write_pending();
  pending_.append(line.data(), line.size());
}

void LogFileSink::flush_() { write_pending(); }

void LogFileSink::write_pending() {
  if (pending_.empty()) return;
  if (descriptor_ < 0) descriptor_ = open_for_append(file_);  // a restart that failed before
  if (descriptor_ >= 0) {
    const std::uint64_t size = size_of(descriptor_);
    if (size > 0 && size + pending_.size() > max_bytes_) restart_file();
  }
  if (descriptor_ < 0 || !write_all(descriptor_, pending_)) report("Failed to write log file", file_);
  pending_.clear();
}

void LogFileSink::restart_file() {
  ::close(descriptor_);
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) report("Failed to delete log file", file_);
  descriptor_ = open_for_append(file_);
}

}  // namespace corvel::log
