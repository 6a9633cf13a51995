#pragma once
// Refinement, summaries and custom directives over a stored record's transcript. The command
// checks its inputs and starts one background task; the model's answer streams to the pages as
// "process-update" events and the finished text is stored with the record.
#include <optional>
#include <string>
#include <vector>

#include "history/records.h"
#include "language_model/llm_events.h"
#include "runtime/task.h"
#include "support/result.h"

namespace corvel::language_model {

struct ProcessRecordArgs {
  std::string record_id;
  std::string mode;  // "refine", "summarize" or "custom", compared exactly
  std::optional<std::string> scenario;
  std::optional<std::string> custom_directive;
};

// Checks the record, its text, a downloaded language model and the mode, in that order, then
// starts the task. Nothing waits for the task; its handle is returned for tests to join. Any
// thread: the call itself reads only the history store and the model folder; the model's
// answer, which may take minutes, streams on the task.
Result<runtime::TaskHandle> process_record(const LlmContext& context, ProcessRecordArgs args);

// The two channels of a meeting record, each the texts of its segments in order with no
// separator; none when no segment has the speaker "remote".
struct MeetingChannels {
  std::string local;
  std::string remote;
};
std::optional<MeetingChannels> meeting_channels(const std::vector<history::Segment>& segments);

// {"local": …, "remote": …} as compact JSON text: what a meeting refine stores.
std::string per_channel_text(const std::string& local, const std::string& remote);

}  // namespace corvel::language_model
