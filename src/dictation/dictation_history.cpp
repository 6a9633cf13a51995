/*
 * Saves a finished dictation as one history record and reports whether its end still needs
 * transcribing. The save first copies the audio under a new id, then draws the waveform from
 * whichever file the record will point to, regroups the segments into sentence rows and inserts
 * record and rows together. The outcome of the copy and of the insert decides the rest: the
 * record's status, whether the temporary recording is deleted, and whether the caller gets an
 * audio path for the tail. Failures of these steps are logged or leave a field empty, and the
 * function still returns.
 */
#include "dictation/dictation_history.h"

#include <uuid/uuid.h>

#include <filesystem>
#include <system_error>

#include "history/audio_files.h"
#include "history/history_db.h"
#include "history/waveform.h"
#include "support/log.h"
#include "support/time.h"
#include "support/utf8.h"

namespace corvel::dictation {

namespace {

constexpr float kUntranscribedTail = 1.0f;  // seconds

struct CharEntry {
  std::string character;  // one Unicode scalar value, as UTF-8
  double start = 0;
  double end = 0;
  std::optional<std::string> speaker;
};

bool ends_sentence(const std::string& c) {
  return c == "." || c == "!" || c == "?" || c == "\u3002" || c == "\uFF01" || c == "\uFF1F";
}

std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> result;
  std::string_view rest(text);
  while (!rest.empty()) {
    // The size is in bytes, so a multi-byte character stays whole and can be compared with the
    // sentence marks. It must be at least 1, or the loop would not end.
    const std::size_t size = utf8::prefix(rest, 1).size();
    result.emplace_back(rest.substr(0, size));
    rest.remove_prefix(size);
  }
  return result;
}

// Gives each character an equal share of its segment's time, so a sentence can begin or end inside
// a segment. "Hi. Yo" from 0 to 3 s has six characters and a step of 0.5: the full stop ends at
// 1.5, which makes "Hi." 0 to 1.5 and "Yo" 1.5 to 3.
std::vector<CharEntry> spread(const std::vector<service::AlignmentSegment>& segments) {
  std::vector<CharEntry> entries;
  for (const auto& segment : segments) {
    const auto chars = characters(segment.text);
    const double step = (segment.end_time - segment.start_time) / static_cast<double>(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
      // A lone character takes the segment's own times, with no rounding from the step.
      const bool only = chars.size() == 1;
      entries.push_back({chars[i], only ? segment.start_time : segment.start_time + i * step,
                         only ? segment.end_time : segment.start_time + (i + 1) * step,
                         segment.speaker});
    }
  }
  return entries;
}

void add_sentence(std::vector<service::AlignmentSegment>& out, const std::vector<CharEntry>& entries,
                  std::size_t first, std::size_t last) {
  std::string text;
  for (std::size_t i = first; i <= last; ++i) text += entries[i].character;
  std::string trimmed = utf8::trim(text);
  if (trimmed.empty()) return;
  // The times are those of the untrimmed run, so a leading space still counts towards the
  // sentence's start.
  out.push_back({std::move(trimmed), entries[first].start, entries[last].end, std::nullopt,
                 entries[first].speaker});
}

struct StoredAudio {
  std::string path;  // empty without audio
  bool copied = false;
};

// When the copy fails, the record points to the original recording instead, and `copied` stays
// false so that the save neither deletes that file nor starts a tail on it.
StoredAudio store_audio(const support::Paths& paths, const std::optional<std::string>& audio,
                        const std::string& record_id) {
  if (!audio) return {};
  auto copy = history::copy_audio_file(paths, *audio, record_id);
  if (copy) return {*copy, true};
  log::warn(log::target::kLib, "Failed to copy dictation audio: {}", copy.error());
  return {*audio, false};
}

std::vector<history::Segment> segment_rows(const std::string& record_id,
                                           const std::vector<service::AlignmentSegment>& segments) {
  std::vector<history::Segment> rows;
  for (const auto& sentence : merge_segments_by_sentence(segments)) {
    // The row's index is the count before the push, so sentences are numbered from 0 in spoken
    // order.
    rows.push_back({0, record_id, static_cast<std::int32_t>(rows.size()), sentence.start_time,
                    sentence.end_time, sentence.text, sentence.speaker, false});
  }
  return rows;
}

}  // namespace

std::vector<service::AlignmentSegment> merge_segments_by_sentence(
    const std::vector<service::AlignmentSegment>& segments) {
  const std::vector<CharEntry> entries = spread(segments);
  std::vector<service::AlignmentSegment> sentences;
  // Start of the sentence still open. It carries over from one segment to the next, so a sentence
  // split across segments comes out as one.
  std::size_t first = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!ends_sentence(entries[i].character)) continue;
    add_sentence(sentences, entries, first, i);
    first = i + 1;
  }
  // Text after the last mark becomes a sentence too; speech without punctuation gives a single
  // one.
  if (first < entries.size()) add_sentence(sentences, entries, first, entries.size() - 1);
  return sentences;
}

std::string new_record_id() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // 36 characters and the terminating null.
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

SavedDictation save_dictation_to_history(history::HistoryDb& history, const support::Paths& paths,
                                         const DictationRecording& recording) {
  const std::string id = new_record_id();
  const std::string created_at = support::now_rfc3339();
  const StoredAudio audio = store_audio(paths, recording.audio_path, id);
  std::optional<std::vector<float>> waveform;
  if (!audio.path.empty()) {
    // Without a waveform the record is saved all the same.
    if (auto points = history::generate_waveform_from_wav(audio.path); points) {
      waveform = std::move(*points);
    }
  }
  const std::vector<history::Segment> rows = segment_rows(id, recording.segments);
  // A record waits for its tail only when the tail can run: without the stored copy nothing
  // would ever finish it, and it would show as processing for good.
  const bool untranscribed =
      recording.recorded_duration - recording.transcribed_duration >= kUntranscribedTail;
  // With 12 s recorded and 10.5 s transcribed, 1.5 s are left and the tail runs if the copy
  // exists; with 11.5 s transcribed, the 0.5 s left is under the limit and the record is completed
  // at once.
  const bool tail_runs = untranscribed && audio.copied;
  history::HistoryRecord record;
  record.id = id;
  record.created_at = created_at;
  record.audio_path = audio.path;
  record.audio_copied = audio.copied;
  record.duration_secs = static_cast<double>(recording.recorded_duration);
  record.language = recording.language;
  record.model_id = recording.model_id;
  record.full_text = recording.transcript;
  record.waveform = std::move(waveform);
  record.status = tail_runs ? "processing" : "completed";
  // Left unset when refinement changed nothing; full_text holds the unrefined transcript either
  // way.
  if (recording.final_text != recording.transcript) record.refined_text = recording.final_text;
  record.source = "dictation";
  record.transcription_error = recording.transcription_error;
  const auto inserted = history.create_record(record, rows);
  if (inserted) {
    log::info(log::target::kLib,
              "Dictation saved to history: id={}, {} chars, {} segments, status={}", id,
              recording.transcript.size(), rows.size(), record.status);
  } else {
    log::error(log::target::kLib, "Failed to save dictation to history: {}", inserted.error());
  }
  // The temporary recording is the only audio of a dictation that was not stored.
  if (audio.copied && inserted && recording.audio_path) {
    std::error_code ignored;
    std::filesystem::remove(*recording.audio_path, ignored);
  }
  SavedDictation saved{id, std::nullopt, recording.transcribed_duration,
                       recording.recorded_duration};
  // Set only once the record exists, because the caller starts the tail task on this path with the
  // record's id.
  if (tail_runs && inserted) saved.tail_audio_path = audio.path;
  return saved;
}

}  // namespace corvel::dictation
