#include "support/log.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "support/log_file_sink.h"
#include "support/private_files.h"

namespace corvel::log {

namespace {

constexpr std::chrono::seconds kFlushInterval{1};

// spdlog's own level names are lower case and say "warning".
class LevelWord final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& message, const std::tm&,
              spdlog::memory_buf_t& out) override {
    const std::string_view word = word_of(message.level);
    out.append(word.data(), word.data() + word.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelWord>();
  }

 private:
  static std::string_view word_of(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::err: return "ERROR";
      case spdlog::level::warn: return "WARN";
      case spdlog::level::debug: return "DEBUG";
      default: return "INFO";
    }
  }
};

// The record's target travels as spdlog's logger name.
std::unique_ptr<spdlog::formatter> line_formatter() {
  spdlog::pattern_formatter::custom_flags flags;
  flags['*'] = std::make_unique<LevelWord>();
  return std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d][%H:%M:%S][%n][%*] %v",
                                                     spdlog::pattern_time_type::utc, "\n",
                                                     std::move(flags));
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// The installed sinks and the thread that flushes the file about once a second.
class ProcessSink {
 public:
  ProcessSink(std::shared_ptr<LogFileSink> file, bool to_stdout) : file_(std::move(file)) {
    sinks_.push_back(file_);
    if (to_stdout) sinks_.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    for (const auto& sink : sinks_) sink->set_formatter(line_formatter());
    flusher_ = std::jthread([this](std::stop_token stop) { flush_until(stop); });
  }
  ProcessSink(const ProcessSink&) = delete;
  ProcessSink& operator=(const ProcessSink&) = delete;

  void write(const spdlog::details::log_msg& message) {
    for (const auto& sink : sinks_) sink->log(message);
  }
  void flush() { file_->flush(); }

 private:
  void flush_until(std::stop_token stop) {
    std::unique_lock lock(wait_mutex_);
    while (!wake_.wait_for(lock, stop, kFlushInterval, [&stop] { return stop.stop_requested(); })) {
      file_->flush();
    }
  }

  std::shared_ptr<LogFileSink> file_;
  std::vector<spdlog::sink_ptr> sinks_;
  std::mutex wait_mutex_;  // only for the flusher's timed wait
  std::condition_variable_any wake_;
  std::jthread flusher_;  // declared last: stopped and joined before the sinks go
};

// Records written while no sink is installed, such as a temporary folder refused at start: the
// next install writes them first, so the log the user sends holds them too. A process that never
// installs one keeps only the first few.
struct EarlyRecord {
  Level level;
  std::string target;
  std::string message;
  spdlog::log_clock::time_point time;
};
constexpr std::size_t kMaxEarlyRecords = 256;

std::mutex installed_mutex;  // guards `installed` and `early`, not the writes
std::shared_ptr<ProcessSink> installed;
std::vector<EarlyRecord> early;

Result<void> create_folder_of(const std::filesystem::path& file) {
  const auto folder = file.parent_path();
  if (folder.empty()) return success();
  if (auto made = support::create_private_folders(folder); !made) {
    return fail(fmt::format("Failed to create log folder {}: {}", folder.string(), made.error()));
  }
  return success();
}

std::shared_ptr<ProcessSink> current() {
  std::lock_guard lock(installed_mutex);
  return installed;
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
  if (level < Level::Info) return;
  std::shared_ptr<ProcessSink> sink;
  {
    std::lock_guard lock(installed_mutex);
    if (!installed) {
      if (early.size() < kMaxEarlyRecords) {
        early.push_back({level, std::string(target), std::string(message), spdlog::log_clock::now()});
      }
      return;
    }
    sink = installed;
  }
  sink->write(spdlog::details::log_msg(target, to_spdlog(level), message));
}

Result<void> install_log_sink(const SinkOptions& options) {
  std::lock_guard lock(installed_mutex);
  if (installed) return fail("Log sink already installed");
  if (auto created = create_folder_of(options.file); !created) return created;
  auto file = LogFileSink::open(options.file, options.max_bytes);
  if (!file) return std::move(file).take_error();
  installed = std::make_shared<ProcessSink>(std::move(*file), options.to_stdout);
  for (const EarlyRecord& record : early) {
    installed->write(spdlog::details::log_msg(record.time, spdlog::source_loc{}, record.target,
                                              to_spdlog(record.level), record.message));
  }
  early = {};
  return success();
}

void flush() {
  if (const auto sink = current()) sink->flush();
}

void uninstall_log_sink() {
  std::shared_ptr<ProcessSink> removed;
  {
    std::lock_guard lock(installed_mutex);
    removed.swap(installed);
  }
  // Destroyed here, or by a writer still holding it when that one is done; the file sink writes
  // what is buffered as it goes.
}

}  // namespace corvel::log
