#pragma once
// The bodies of the history commands that do more than call one HistoryDb method. They block
// (file copies, database writes): call them off the main thread, except delete_history_record.
#include <optional>
#include <string>
#include <vector>

#include "history/history_db.h"
#include "history/records.h"
#include "history/transcription_segment.h"
#include "support/result.h"

namespace corvel::support {
struct Paths;
}

namespace corvel::history {

// Copies the audio into the audio folder when `copy_audio` (otherwise the record is marked not
// copied), computes a missing waveform from a ".wav" file, stores record and segments, and
// returns the record's id. A failed copy stores nothing; a failed waveform only warns.
Result<std::string> create_history_record(HistoryDb& db, const support::Paths& paths,
                                          HistoryRecord record, const std::vector<Segment>& segments,
                                          bool copy_audio);

// Appends a recording's late tail after the record's highest segment idx; with a full text it
// also replaces the record's text and sets its status "completed".
Result<void> save_tail_segments(HistoryDb& db, const std::string& record_id,
                                const std::optional<std::string>& full_text,
                                const std::vector<TranscriptionSegment>& segments);

// Deletes the record's row, then its copy in the audio folder (whose failure is ignored), so a
// failed row delete keeps the audio.
Result<void> delete_history_record(HistoryDb& db, const support::Paths& paths,
                                   const std::string& id);

}  // namespace corvel::history
