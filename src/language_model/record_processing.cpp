/*
 * Runs a language model over a stored transcript and streams the answer as events. process_record
 * makes its checks up front, gathers the inputs into a shared Job and spawns a task, which takes
 * one of two paths: a refine of a record with remote segments goes channel by channel, and
 * everything else is one request over the full text. Both paths read the answer through a
 * callback, clean each piece and count a run as complete only after a line marked done. Failures
 * inside the task reach the pages as a closing event, since process_record has already returned.
 */
#include "language_model/record_processing.h"

#include <utility>

#include "chinese/chinese.h"
#include "history/history_db.h"
#include "models/model_folders.h"
#include "service/llm_output.h"
#include "service/service_manager.h"
#include "shell/app_handle.h"
#include "support/log.h"
#include "support/utf8.h"

namespace corvel::language_model {

namespace {

constexpr const char* kSummarizeSystemPrompt =
    "You are an expert summarizer. Read the transcription below and produce a clear, structured "
    "summary.";
constexpr const char* kConciseSummary = "Provide a concise summary.";
// A stream that ends cleanly but without its closing line is as unfinished as a cut one.
constexpr const char* kUnfinishedStream = "Stream ended before the answer was complete";

// Both are set for a summary, both are empty for a refine, and a custom run has no system prompt
// and passes on the caller's directive, which may itself be missing.
struct Prompts {
  std::optional<std::string> system_prompt;
  std::optional<std::string> directive;
};

// A missing scenario counts as "general", and an unknown one falls through to the concise default
// instead of failing. A custom directive that is present but empty is used as it is, because
// value_or replaces only a missing one.
std::string summary_directive(const std::optional<std::string>& scenario,
                              const std::optional<std::string>& custom_directive) {
  const std::string chosen = scenario.value_or("general");
  if (chosen == "general") {
    return "Provide a concise overview of the main topics discussed, key points, and any "
           "conclusions.";
  }
  if (chosen == "meeting") {
    return "Focus on: decisions made, action items with owners, key discussion points, and next "
           "steps.";
  }
  if (chosen == "lecture") {
    return "Focus on: main topics covered, key concepts explained, examples given, and takeaways.";
  }
  if (chosen == "interview") {
    return "Focus on: candidate's key qualifications, notable responses, interviewer's concerns, "
           "and overall assessment.";
  }
  if (chosen == "custom") return custom_directive.value_or(kConciseSummary);
  return kConciseSummary;
}

// This is where the mode is checked, by exact comparison: "Refine" fails here, so the code that
// runs in the task can rely on one of the three known modes.
Result<Prompts> prompts_for(const ProcessRecordArgs& args) {
  if (args.mode == "summarize") {
    return Prompts{kSummarizeSystemPrompt, summary_directive(args.scenario, args.custom_directive)};
  }
  if (args.mode == "refine") return Prompts{};
  if (args.mode == "custom") return Prompts{std::nullopt, args.custom_directive};
  return fail("Unknown mode: " + args.mode);
}

// Streamed tokens keep their blanks: a leading space is what separates two English words.
class Cleaner {
 public:
  explicit Cleaner(bool traditional) : traditional_(traditional) {}
  std::string token(std::string_view text) const { return script(service::remove_llm_tokens(text)); }
  std::string full_text(std::string_view text) const {
    return script(service::strip_llm_tokens(text));
  }

 private:
  std::string script(std::string text) const {
    return traditional_ ? chinese::to_traditional(text) : text;
  }
  bool traditional_;
};

// Owned by a shared_ptr that the task's lambda captures, so the context, arguments and prompts
// live as long as the task and don't depend on the caller's copies.
struct Job {
  LlmContext context;
  ProcessRecordArgs args;
  Prompts prompts;
  std::string language;
  Cleaner cleaner;

  void emit(ProcessUpdateEvent event) const { context.app->emit(kProcessUpdate, to_json(event)); }
  void emit_closing(std::optional<std::string> full_text) const {
    emit({args.record_id, args.mode, "", true, std::move(full_text), std::nullopt});
  }
  // The page shows why a run gave nothing, in the words of the failure.
  void emit_failure(std::string error) const {
    emit({args.record_id, args.mode, "", true, std::nullopt, std::move(error)});
  }
};

// Only refine and summarize results are stored; a custom answer lives in its events alone. A
// failed save is logged and not reported to the page, which has already been sent the text.
void store_result(const Job& job, const std::string& text) {
  if (job.args.mode == "refine") {
    if (auto saved = job.context.history->save_refined_text(job.args.record_id, text); !saved) {
      log::error(log::target::kLib, "Failed to save refined text: {}", saved.error());
    }
  } else if (job.args.mode == "summarize") {
    auto saved = job.context.history->save_summary(job.args.record_id, text,
                                                   job.args.scenario.value_or("general"));
    if (!saved) log::error(log::target::kLib, "Failed to save summary: {}", saved.error());
  }
}

void run_single_text(const Job& job, const std::string& text) {
  service::ProcessRequest request{text, job.args.mode, job.language, job.prompts.system_prompt,
                                  job.prompts.directive, std::nullopt};
  // Captured by reference below, so the callback may run only while process_streaming has not yet
  // returned.
  bool finished = false;
  auto result = job.context.service->process_streaming(
      request, [&](const service::SummarizeEvent& line) {
        std::optional<std::string> full_text;
        if (line.full_text) full_text = job.cleaner.full_text(*line.full_text);
        job.emit({job.args.record_id, job.args.mode, job.cleaner.token(line.token), line.done,
                  full_text, std::nullopt});
        finished = finished || line.done;
        if (line.done && full_text) store_result(job, *full_text);
      });
  if (result && !finished) result = fail(kUnfinishedStream);
  if (!result) {
    log::error(log::target::kLib, "LLM processing failed (mode={}): {}", job.args.mode,
               result.error());
    job.emit_failure(result.error());
  }
}

// The refined text of one channel, or the failure when the request failed or never finished.
Result<std::string> refine_channel(const Job& job, const std::string& text, const char* channel) {
  service::ProcessRequest request{text, "refine", job.language, std::nullopt, std::nullopt,
                                  std::nullopt};
  bool finished = false;
  std::string refined;
  auto result = job.context.service->process_streaming(
      request, [&](const service::SummarizeEvent& line) {
        // Sent with done false even for the channel's last line: both channels share one record
        // id, and run_per_channel closes the run once after the second.
        job.emit({job.args.record_id, "refine", job.cleaner.token(line.token), false, std::nullopt,
                  std::nullopt});
        // Each full text replaces the one before; a stream that finishes without giving any yields
        // an empty text, not a failure.
        if (line.full_text) refined = job.cleaner.full_text(*line.full_text);
        finished = finished || line.done;
      });
  if (result && !finished) result = fail(kUnfinishedStream);
  if (!result) {
    log::error(log::target::kLib, "[process_record] {} channel refine failed: {}", channel,
               result.error());
    return fail(result.error());
  }
  return refined;
}

void run_per_channel(const Job& job, const MeetingChannels& channels) {
  // Three states per channel: no value when its text was blank and no request was made, a failed
  // Result, or the refined text.
  std::optional<Result<std::string>> local;
  std::optional<Result<std::string>> remote;
  if (!utf8::trim(channels.local).empty()) local = refine_channel(job, channels.local, "Local");
  if (!utf8::trim(channels.remote).empty()) remote = refine_channel(job, channels.remote, "Remote");
  const auto refined_or_empty = [](const std::optional<Result<std::string>>& channel) {
    return channel && *channel ? **channel : std::string();
  };
  const std::string local_text = refined_or_empty(local);
  const std::string remote_text = refined_or_empty(remote);
  log::info(log::target::kLib,
            "[process_record] Meeting refine complete: local={} chars, remote={} chars",
            local_text.size(), remote_text.size());
  // With no channel refined there is nothing new: an earlier refinement stays as it is.
  const bool local_failed = local && !*local;
  const bool remote_failed = remote && !*remote;
  // True when neither channel gave a text. With a blank local channel and a failed remote one, for
  // example, the page gets the remote error; when both failed it gets the local one, and when both
  // were blank a closing event without text.
  if ((!local || local_failed) && (!remote || remote_failed)) {
    if (local_failed) job.emit_failure(local->error());
    else if (remote_failed) job.emit_failure(remote->error());
    else job.emit_closing(std::nullopt);
    return;
  }
  const std::string refined = per_channel_text(local_text, remote_text);
  if (auto saved = job.context.history->save_refined_text(job.args.record_id, refined); !saved) {
    log::error(log::target::kLib, "Failed to save refined text: {}", saved.error());
  }
  // The page receives the same JSON text that goes to the database, not plain prose.
  job.emit_closing(refined);
}

}  // namespace

// Any speaker other than "remote" counts as local. Segments "Hi" (local), "Yes" (remote) and "Bye"
// (local) give local "HiBye" and remote "Yes".
std::optional<MeetingChannels> meeting_channels(const std::vector<history::Segment>& segments) {
  MeetingChannels channels;
  bool has_remote = false;
  for (const auto& segment : segments) {
    const bool remote = segment.speaker == "remote";
    has_remote = has_remote || remote;
    (remote ? channels.remote : channels.local) += segment.text;
  }
  if (!has_remote) return std::nullopt;
  return channels;
}

std::string per_channel_text(const std::string& local, const std::string& remote) {
  Json object = Json::object();
  object["local"] = local;
  object["remote"] = remote;
  return dump_json(object);
}

Result<runtime::TaskHandle> process_record(const LlmContext& context, ProcessRecordArgs args) {
  auto found = context.history->get_record(args.record_id);
  if (!found) return std::move(found).take_error();
  if (!*found) return fail("Record not found: " + args.record_id);
  // Points into found, so it is valid only until this function returns; the task gets copies or
  // moved values instead.
  const history::HistoryRecordFull& record = **found;
  if (utf8::trim(record.record.full_text).empty()) {
    return fail("Record has no transcription text to process");
  }
  if (!models::find_downloaded_llm(context.model_cache_dir)) {
    return fail("No LLM model downloaded. Please download a language model from Settings.");
  }
  // Must come before args is moved into the Job below.
  auto prompts = prompts_for(args);
  if (!prompts) return std::move(prompts).take_error();

  const bool traditional = chinese::needs_traditional_conversion(record.record.language);
  auto job = std::make_shared<Job>(
      Job{context, std::move(args), std::move(*prompts), record.record.language, Cleaner(traditional)});
  std::optional<MeetingChannels> channels;
  if (job->args.mode == "refine") channels = meeting_channels(record.segments);
  if (channels) {
    log::info(log::target::kLib,
              "[process_record] Meeting mode per-channel refine: local={} chars, remote={} chars",
              channels->local.size(), channels->remote.size());
    return runtime::spawn("process-record", [job, channels = std::move(*channels)](std::stop_token) {
      run_per_channel(*job, channels);
    });
  }
  return runtime::spawn("process-record", [job, text = record.record.full_text](std::stop_token) {
    run_single_text(*job, text);
  });
}

}  // namespace corvel::language_model
