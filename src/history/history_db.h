#pragma once
// The single handle to the history database: records with their segments and pins, chat
// conversations with their messages, and a full-text index over the records' text. One
// connection behind one lock; every method holds it for its whole run, so any thread may call.
// Errors are the English texts the pages receive.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/chat.h"
#include "history/records.h"
#include "history/transcription_segment.h"
#include "support/result.h"

namespace corvel::support {
struct Paths;
}

namespace corvel::history {

class HistoryDb {
 public:
  // Opens or creates history.db in paths.app_data_dir() (creating the folder), brings its schema
  // up to date and completes the records an earlier run left "processing". Start-up only: a
  // tail still running in this process would lose its status.
  static Result<std::shared_ptr<HistoryDb>> open(const support::Paths& paths);

  ~HistoryDb();
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;

  // Records. None when the id is not stored.
  Result<std::optional<HistoryRecordFull>> get_record(const std::string& id);
  // The same record as the text of its JSON form (json_forms.h), "null" when it is not stored,
  // written straight from the rows; fails as get_record fails.
  Result<std::string> get_record_json(const std::string& id);
  // Newest first; defaults 50 and 0, a negative limit meaning no limit.
  Result<std::vector<HistoryRecordSummary>> list_records(std::optional<std::int32_t> limit = {},
                                                         std::optional<std::int32_t> offset = {});
  // Every blank-separated term of `query` is matched literally (all must occur); best match
  // first, default limit 20. A query without terms finds nothing.
  Result<std::vector<SearchResult>> search_records(const std::string& query,
                                                   std::optional<std::int32_t> limit = {});
  Result<std::int64_t> get_record_count();
  // The record and its segments, all or nothing. The segments' own record ids, row ids and edit
  // marks are not used; summary and summary scenario are not stored.
  Result<void> create_record(const HistoryRecord& record, const std::vector<Segment>& segments);
  Result<void> delete_record(const std::string& id);
  Result<void> update_record_text(const std::string& id, const std::string& text);
  // With `record_text`, the segment's record takes that text as well (marked edited, a refined
  // text outdated) in the same transaction: both change or neither.
  Result<void> update_segment_text(std::int64_t segment_id, const std::string& text,
                                   const std::optional<std::string>& record_text = {});
  Result<void> save_summary(const std::string& id, const std::string& summary,
                            const std::string& scenario);
  Result<void> save_refined_text(const std::string& id, const std::string& refined_text);
  // The highest idx of the record's segments, -1 when it has none.
  Result<std::int32_t> get_max_segment_idx(const std::string& id);

  // A recording's late tail, numbered on from the record's highest idx in the same transaction
  // as its insert, so two tails never share an idx. Both return the first idx given.
  // append_tail_segments leaves the record row as it is; complete_record_tail first sets its
  // text and the status "completed" (and, when that text is not blank, drops the reason why the
  // record had none).
  Result<std::int32_t> append_tail_segments(const std::string& id,
                                            const std::vector<TranscriptionSegment>& tail);
  Result<std::int32_t> complete_record_tail(const std::string& id, const std::string& full_text,
                                            const std::vector<TranscriptionSegment>& tail);

  // Pins. add_pin returns the new pin's id.
  Result<std::int64_t> add_pin(const std::string& record_id, const std::optional<std::string>& label,
                               double time_secs);
  Result<void> remove_pin(std::int64_t pin_id);

  // Whether `path` is, byte for byte, the audio path of a stored record (the local-file
  // protocol's allow-list). False on any failure.
  bool is_record_audio_path(const std::string& path);

  // Chat. A conversation or message id that is not stored is no error for title updates and
  // deletes.
  Result<void> create_conversation(const ChatConversation& conversation);
  // Most recently updated first; defaults 50 and 0.
  Result<std::vector<ChatConversationSummary>> list_conversations(
      std::optional<std::int64_t> limit = {}, std::optional<std::int64_t> offset = {});
  // Messages in the order they were added; a message row that cannot be read is skipped.
  Result<std::optional<ChatConversationFull>> get_conversation(const std::string& id);
  // Stores the message (its id is not used) and moves the conversation's updated-at to the
  // message's created-at, both or neither. Returns the new message's id.
  Result<std::int64_t> add_chat_message(const ChatMessage& message);
  Result<void> update_conversation_title(const std::string& id, const std::string& title);
  // Sets the title only while it is still `current` (one conditional UPDATE, so a rename in
  // between is kept); true when it was set.
  Result<bool> replace_conversation_title(const std::string& id, const std::string& current,
                                          const std::string& title);
  Result<void> delete_conversation(const std::string& id);

  struct State;

 private:
  explicit HistoryDb(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvel::history
