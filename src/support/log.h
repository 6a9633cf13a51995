#pragma once
// Logging with the target every record carries: the module path of the writing component, for
// example "corvel_voice_lib::service". Records below Info are dropped by the installed sink.
// Records written while no sink is installed are kept (the first 256) and written by the next
// install_log_sink(), before anything newer.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "support/result.h"

namespace corvel::log {

enum class Level { Debug, Info, Warn, Error };

// The targets records carry: the library's own, and its modules' where they have one.
namespace target {
inline constexpr std::string_view kLib = "corvel_voice_lib";
inline constexpr std::string_view kChinese = "corvel_voice_lib::chinese";
inline constexpr std::string_view kDiarization = "corvel_voice_lib::diarization";
inline constexpr std::string_view kDictation = "corvel_voice_lib::dictation";
inline constexpr std::string_view kFnKeyTap = "corvel_voice_lib::fn_key_tap";
inline constexpr std::string_view kHistory = "corvel_voice_lib::history";
inline constexpr std::string_view kPermissions = "corvel_voice_lib::permissions";
inline constexpr std::string_view kRecorder = "corvel_voice_lib::recorder";
inline constexpr std::string_view kPulseAudio = "corvel_voice_lib::recorder::pulse_audio";
inline constexpr std::string_view kScreenCapture = "corvel_voice_lib::screen_capture";
inline constexpr std::string_view kService = "corvel_voice_lib::service";
inline constexpr std::string_view kStreaming = "corvel_voice_lib::streaming";
inline constexpr std::string_view kTextInjector = "corvel_voice_lib::text_injector";
inline constexpr std::string_view kUpdater = "corvel_voice_lib::updater";
}  // namespace target

// Writes one record. Callable from any thread except a real-time audio callback.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

struct SinkOptions {
  std::filesystem::path file;          // the log file, its folder created when missing
  std::uint64_t max_bytes = 5'000'000;  // the file is deleted and restarted past this
  bool to_stdout = true;
};

// Installs the process-wide sink: lines "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC.
// Fails when a sink is installed already or the folder or file cannot be made.
Result<void> install_log_sink(const SinkOptions& options);

// Writes buffered lines to the file now (the sink also flushes on its own, about once a second).
void flush();

// Removes the installed sink (tests); records written after it wait for the next install.
void uninstall_log_sink();

}  // namespace corvel::log
