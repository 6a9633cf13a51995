/*
 * Puts file work around a single HistoryDb call for each command and hands a fatal error back to
 * the caller. Creating a record edits its own by-value copy in steps: audio path, then waveform,
 * then insert, so the stored row already describes the file it points to. The tail command picks
 * one of two database methods and logs the index range they used. Deleting works the other way
 * round, with the database first and the file second.
 */
#include "history/record_commands.h"

#include <filesystem>
#include <limits>

#include "history/audio_files.h"
#include "history/waveform.h"
#include "support/log.h"

namespace corvel::history {
namespace {

Result<void> copy_record_audio(const support::Paths& paths, HistoryRecord& record) {
  log::info(log::target::kLib, "[create_history_record] Copying audio from: {}", record.audio_path);
  auto copy = copy_audio_file(paths, record.audio_path, record.id);
  if (!copy) {
    log::error(log::target::kLib, "[create_history_record] Failed to copy audio: {}", copy.error());
    return std::move(copy).take_error();
  }
  log::info(log::target::kLib, "[create_history_record] Audio copied to: {}", *copy);
  // From here the record points at the copy, so add_waveform reads the copied file and the row
  // stores the new path.
  record.audio_path = std::move(*copy);
  record.audio_copied = true;
  return success();
}

void add_waveform(HistoryRecord& record) {
  // A waveform supplied by the caller is kept. The extension must match exactly, so "a.mp3" gets
  // no waveform and no warning.
  if (record.waveform || std::filesystem::path(record.audio_path).extension() != ".wav") return;
  auto points = generate_waveform_from_wav(record.audio_path);
  if (!points) {
    log::warn(log::target::kLib, "Failed to generate waveform: {}", points.error());
    return;
  }
  log::info(log::target::kLib, "Generated waveform with {} samples", points->size());
  record.waveform = std::move(*points);
}

// Last index of a saved tail, for the log: first 7 with 3 segments gives 7 + 3 - 1 = 9. An empty
// tail gives first itself. The sum is made in 64 bits and capped, as insert_tail caps the indices
// it stores.
std::int32_t last_idx(std::int32_t first, std::size_t count) {
  if (count == 0) return first;
  const auto last = std::int64_t{first} + static_cast<std::int64_t>(count) - 1;
  return static_cast<std::int32_t>(std::min<std::int64_t>(last, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

Result<std::string> create_history_record(HistoryDb& db, const support::Paths& paths,
                                          HistoryRecord record, const std::vector<Segment>& segments,
                                          bool copy_audio) {
  log::info(log::target::kLib,
            "[create_history_record] Called with id={}, audio_path={}, segments={}, copy_audio={}",
            record.id, record.audio_path, segments.size(), copy_audio);
  if (copy_audio) {
    if (auto copied = copy_record_audio(paths, record); !copied) return std::move(copied).take_error();
  } else {
    record.audio_copied = false;
  }
  add_waveform(record);
  if (auto stored = db.create_record(record, segments); !stored) return std::move(stored).take_error();
  return record.id;
}

Result<void> save_tail_segments(HistoryDb& db, const std::string& record_id,
                                const std::optional<std::string>& full_text,
                                const std::vector<TranscriptionSegment>& segments) {
  // Both methods return the index given to the first new segment, so the code below need not know
  // which one ran.
  auto first = full_text ? db.complete_record_tail(record_id, *full_text, segments)
                         : db.append_tail_segments(record_id, segments);
  if (!first) return std::move(first).take_error();
  log::info(
      log::target::kLib,
      "[save_tail_segments] Saved {} segments (idx {}..{}) for record {}, full_text_update={}",
      segments.size(), *first, last_idx(*first, segments.size()), record_id, full_text.has_value());
  return success();
}

Result<void> delete_history_record(HistoryDb& db, const support::Paths& paths,
                                   const std::string& id) {
  if (auto deleted = db.delete_record(id); !deleted) return deleted;
  (void)delete_audio_file(paths, id);  // the row is gone; a leftover file harms nothing
  return success();
}

}  // namespace corvel::history
