#pragma once
// What the local and the remote transcription loops (and the tail re-transcription) share: the
// waits for the server and for the next pass, the repetition filters on a transcribed text, the
// alignment of a chunk into timed segments, and the conversion to Traditional characters.
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/notify.h"
#include "service/protocol_records.h"
#include "streaming/streaming_config.h"
#include "streaming/streaming_session.h"

namespace corvel::service {
class ServiceManager;
}
namespace corvel::shell {
class AppHandle;
}

namespace corvel::streaming {

// A loop's two signals: the stop wakes it for its final pass, it answers when it has ended. A
// fresh pair per recording, so a loop left over from an earlier stop cannot answer for this one.
struct LoopSignals {
  std::shared_ptr<runtime::Notify> wake = std::make_shared<runtime::Notify>();
  std::shared_ptr<runtime::Notify> done = std::make_shared<runtime::Notify>();
};

struct LoopContext {
  SessionRef session;
  std::shared_ptr<service::ServiceManager> service;
  shell::AppHandle* app;
  LoopSignals signals;
  Timing timing;
};

// Gives a loop's done signal, and logs `line`, however the loop ends.
class DoneOnExit {
 public:
  DoneOnExit(std::shared_ptr<runtime::Notify> done, const char* line)
      : done_(std::move(done)), line_(line) {}
  ~DoneOnExit();
  DoneOnExit(const DoneOnExit&) = delete;
  DoneOnExit& operator=(const DoneOnExit&) = delete;

 private:
  std::shared_ptr<runtime::Notify> done_;
  const char* line_;
};

// The server runs and has its model loaded.
bool service_ready(service::ServiceManager& service);

struct ServiceWaitLines {
  const char* ready;      // info
  const char* stopped;    // info: the recording stopped first
  const char* timed_out;  // warning
};

// Until the server is ready, the recording stops or the limit passes (each logged).
void wait_for_service_at_start(LoopContext& loop, const ServiceWaitLines& lines,
                               std::stop_token stop);
// Until the server is ready or the limit passes, silently (the final pass).
void wait_for_service_quietly(LoopContext& loop, std::stop_token stop);

enum class Tick { Pass, End };

// The wait between two passes: at once when the recording has stopped with its final length in
// `final_length`, else the interval or the wake signal (logging `woken_line`). End when the
// recording neither runs nor has a final length, was replaced, or the task is asked to stop.
Tick wait_for_tick(LoopContext& loop, std::optional<float> StreamingSession::*final_length,
                   const char* woken_line, std::stop_token stop);

struct FilterLines {
  const char* hallucination;  // warning with the first 60 characters
  const char* word_repeat;    // warning with the first 60 characters before and after
};

// A trimmed transcription without hallucinated repetitions: empty when a short pattern repeats
// itself, word repetitions cleaned.
std::string filter_repetitions(std::string text, const FilterLines& lines);

// The chunk's timed segments: the aligner's, given the transcribed text and shifted by `offset`;
// one segment from `offset` to `fallback_end` holding the whole text when the alignment fails
// (logged with `failure_line`). Every segment gets `speaker`.
std::vector<service::AlignmentSegment> align_chunk(service::ServiceManager& service,
                                                   const std::filesystem::path& chunk,
                                                   const std::string& text,
                                                   const std::optional<std::string>& language,
                                                   double offset, double fallback_end,
                                                   const std::optional<std::string>& speaker,
                                                   const char* failure_line);

// The text and every segment's text in Traditional characters when the language asks for it.
void convert_for_language(std::string_view language, std::string& text,
                          std::vector<service::AlignmentSegment>& segments);
// The same for segments alone, whose joined texts then are the converted transcript.
void convert_segments_for_language(std::string_view language,
                                   std::vector<service::AlignmentSegment>& segments);

// The work file beside `recording`: its name with the last extension replaced by `extension`.
std::filesystem::path work_file(const std::filesystem::path& recording,
                                std::string_view extension);
// Deletes a work file; a missing one is no error.
void remove_work_file(const std::filesystem::path& path);

}  // namespace corvel::streaming
