/*
 * Follows a growing recording: each pass feeds the new audio to a speech detector, forms at most
 * one chunk from the closed speech, has the service transcribe it, and appends the aligned and
 * labelled segments to the session. Two marks drive it: fed_until_ is how far the detector has
 * heard, and the session's transcribed_duration is where the next chunk starts. A chunk that is
 * stored, empty, unusable or given up moves the second mark; one kept for an unreachable server
 * does not. The pass that finds the recording stopped flushes the detector and ends the loop.
 */
#include "streaming/local_loop.h"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "chinese/chinese.h"
#include "diarization/embedding_audio.h"
#include "service/service_manager.h"
#include "shell/app_handle.h"
#include "streaming/chunk_refinement.h"
#include "streaming/live_updates.h"
#include "streaming/speaker_labels.h"
#include "streaming/streaming_events.h"
#include "streaming/text_joins.h"
#include "streaming/vad_chunker.h"
#include "streaming/wav_helpers.h"
#include "support/log.h"
#include "support/utf8.h"

namespace corvel::streaming {

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMinRecordingBytes = 64'000;
constexpr float kMinFeedSeconds = 0.1f;
constexpr std::size_t kMinSegmentSamples = 4'000;
constexpr float kForceChunkSeconds = 10.0f;
constexpr double kMinChunkSeconds = 0.1;
constexpr const char* kVadUnavailable =
    "VAD model unavailable. Please check your internet connection and restart.";

constexpr ServiceWaitLines kServiceWait{
    "[transcription_loop] Service ready, starting transcription loop",
    "[transcription_loop] Recording stopped while waiting for service",
    "[transcription_loop] Service not ready after 30s, proceeding anyway"};
constexpr FilterLines kFilterLines{"[vad][hallucination] Repeating pattern, skipping: '{}'",
                                   "[vad][word-repeat] Cleaned: '{}' → '{}'"};

// Taken in one session call, so a whole pass works with the same values. A stop that arrives
// during a pass is seen by the next snapshot, which then makes the final pass.
struct Snapshot {
  bool is_final = false;
  float duration = 0;
  fs::path audio_path;  // through the held work folder, as are the work files beside it
  std::string language;
  std::optional<std::string> prompt;
  std::shared_ptr<const support::HeldFolder> work_folder;  // open for as long as the pass runs
};

// A stretch of the recording in seconds. The count includes a kept or a forced chunk as one, so 0
// means there is nothing to transcribe.
struct Chunk {
  double start = 0;
  double end = 0;
  int speech_segments = 0;
};

// A chunk stored in the session, with what announcing it needs.
struct Published {
  std::optional<shell::PayloadChange> update;  // none: the text did not change
  std::size_t text_bytes = 0;
  std::size_t segments = 0;
  std::optional<std::string> dictation_text;  // the whole text, while a dictation shows it
};

// Carries the marks from pass to pass. The order in run matters: updates_ and vad_ are filled
// before the first pass, which uses both without checking them.
class LocalLoop {
 public:
  LocalLoop(LocalLoopInputs inputs, std::stop_token stop)
      : in_(std::move(inputs)), loop_(in_.loop), stop_(stop) {}

  void run() {
    // Read once for the whole loop; a session that is already gone counts as not being in meeting
    // mode.
    meeting_mode_ =
        loop_.session.with([](StreamingSession& s) { return s.config.meeting_mode; }).value_or(false);
    // Built here and not in the constructor because the options depend on the mode. In meeting
    // mode the "local" speaker means segments are sent with every update; otherwise they wait for
    // the first labelled one.
    updates_.emplace(*loop_.app, LiveUpdates::Options{kTranscriptionUpdateEvent,
                                                      meeting_mode_ ? std::optional<std::string>("local") : std::nullopt,
                                                      true});
    wait_for_service_at_start(loop_, kServiceWait, stop_);
    if (!set_up_detector()) return;
    while (wait_for_tick(loop_, &StreamingSession::final_duration,
                         "[transcription_loop] Woken up early by stop signal", stop_) == Tick::Pass) {
      const bool final_pass = pass();
      if (final_pass) break;
    }
  }

 private:
  // Without a detector no chunk can be formed, so the failure is reported at once and the loop
  // ends before its first pass.
  bool set_up_detector() {
    vad_ = set_up_vad(in_.resources.speaker_models_dir, in_.resources.release_base_url);
    if (vad_) return true;
    log::error(log::target::kStreaming,
               "[vad] VAD unavailable — cannot segment audio for transcription");
    report_failure(0.0f, kVadUnavailable);
    return false;
  }

  // One pass; true when it was the final one (or the recording is gone).
  bool pass() {
    const auto snapshot = take_snapshot();
    if (!snapshot) return true;
    // A recording that is missing or still too small only skips the work; the answer below still
    // ends the loop when this was the final pass.
    if (!snapshot->audio_path.empty() && recording_big_enough(snapshot->audio_path)) {
      feed_detector(*snapshot);
      // Must come before form_chunk: flushing closes speech that was still going on at the stop,
      // so that the drain there can return it.
      if (snapshot->is_final) (void)vad_->flush();
      if (const auto chunk = form_chunk(*snapshot)) transcribe_chunk(*snapshot, *chunk);
    }
    return snapshot->is_final;
  }

  std::optional<Snapshot> take_snapshot() {
    return loop_.session.with([](StreamingSession& s) {
      // The values follow the order of Snapshot's fields. The path and the shared work folder are
      // taken together, so the folder stays open while the path is in use.
      return Snapshot{!s.is_recording, s.current_duration(), s.audio_path ? s.held_path(*s.audio_path) : fs::path(),
                      s.config.language, s.config.prompt, s.work_folder};
    });
  }

  static bool recording_big_enough(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    // A size that cannot be read, as for a file not there yet, counts as too small.
    if (error) return false;
    if (size < kMinRecordingBytes) {
      log::debug(log::target::kStreaming, "[vad] Audio file too small ({} bytes)", size);
      return false;
    }
    return true;
  }

  // The audio recorded since the last pass, through a work copy, into the detector.
  void feed_detector(const Snapshot& snapshot) {
    // With 12.0 s fed and a duration of 12.05 s the pass waits; the mark does not move, so the
    // next feed starts at 12.0 again.
    if (snapshot.duration - fed_until_ <= kMinFeedSeconds) return;
    const fs::path copy = work_file(snapshot.audio_path, snapshot.is_final ? "final.wav" : "full.wav");
    // Each failure here returns without moving fed_until_, so the next pass asks for the same
    // range again.
    if (auto copied = copy_wav_for_range(snapshot.audio_path, copy, fed_until_, snapshot.duration);
        !copied) {
      log::warn(log::target::kStreaming, "[vad] Failed to copy audio file: {}", copied.error());
      remove_work_file(copy);
      return;
    }
    // While the recording is being written its copy gets its header fixed before it is read; the
    // final recording's header is used as it stands.
    if (!snapshot.is_final) {
      if (auto fixed = fix_wav_header(copy); !fixed) {
        log::warn(log::target::kStreaming, "[vad] Failed to fix WAV header: {}", fixed.error());
        remove_work_file(copy);
        return;
      }
    }
    feed_samples(copy, snapshot.duration);
    remove_work_file(copy);
  }

  void feed_samples(const fs::path& copy, float duration) {
    const auto samples = read_wav_samples_range(copy, fed_until_, duration);
    if (!samples) {
      log::warn(log::target::kStreaming, "[vad] Failed to read samples: {}", samples.error());
      return;
    }
    if (samples->empty()) {
      log::debug(log::target::kStreaming, "[vad] No samples in range {:.1f}s-{:.1f}s", fed_until_,
                 duration);
      return;
    }
    // The mark advances by the samples really read and not to `duration`: if 10.0 to 12.0 s was
    // asked for and 1.8 s came back, the next feed starts at 11.8.
    const float seconds = static_cast<float>(samples->size()) / kVadSampleRate;
    log::info(log::target::kStreaming,
              "[vad] Feeding {} samples ({:.1f}s-{:.1f}s, actual {:.2f}s) to VAD", samples->size(),
              fed_until_, duration, seconds);
    (void)vad_->feed(*samples);
    fed_until_ += seconds;
  }

  // Steps 8 to 10: the closed speech segments (and a chunk kept from a pass the server could
  // not take) as one chunk, or a forced one after a long stretch without a closed segment.
  std::optional<Chunk> form_chunk(const Snapshot& snapshot) {
    const auto transcribed =
        loop_.session.with([](StreamingSession& s) { return s.transcribed_duration; });
    if (!transcribed) return std::nullopt;
    // A kept chunk is taken up from the same start. With 20 s transcribed, a kept end of 26 and
    // new speech closing at 31, the chunk becomes 20 to 31; without new speech it is tried again
    // as 20 to 26.
    Chunk chunk{*transcribed, kept_chunk_end_.value_or(*transcribed), kept_chunk_end_ ? 1 : 0};
    add_closed_segments(chunk);
    if (chunk.speech_segments == 0) {
      const float gap = fed_until_ - static_cast<float>(chunk.start);
      // With a start of 20 s, 29 s fed is a gap of 9 and waits, while 31 s fed forces a chunk from
      // 20 to 31. The final pass never forces one, as the flush has already closed whatever speech
      // there was.
      if (snapshot.is_final || gap < kForceChunkSeconds) return std::nullopt;
      chunk.end = fed_until_;
      chunk.speech_segments = 1;
      log::info(log::target::kStreaming,
                "[vad] No VAD segment for {:.1f}s, forcing transcription {:.1f}s - {:.1f}s", gap,
                chunk.start, chunk.end);
    }
    // Also turns away an end that lies before the start, which can happen when a forced chunk has
    // already covered a segment that closes later.
    if (chunk.end <= chunk.start + kMinChunkSeconds) return std::nullopt;
    log::info(log::target::kStreaming,
              "[vad] Transcribing chunk {:.1f}s - {:.1f}s ({} VAD segments)", chunk.start,
              chunk.end, chunk.speech_segments);
    // No pass follows the final one, so it waits for the service now instead of keeping the chunk
    // for later.
    if (snapshot.is_final) wait_for_service_quietly(loop_, stop_);
    return chunk;
  }

  void add_closed_segments(Chunk& chunk) {
    // When draining fails the chunk stays as it was, so a kept chunk still goes out.
    auto closed = vad_->drain();
    if (!closed) return;
    for (const SpeechSegment& segment : *closed) {
      log::info(log::target::kStreaming, "[vad] Speech segment: {:.1f}s - {:.1f}s ({} samples)",
                segment.start_seconds(), segment.end_seconds(), segment.samples.size());
      // A short segment does not extend the chunk, but its audio is still included when a longer
      // one closes after it, because the chunk is one unbroken stretch.
      if (segment.samples.size() < kMinSegmentSamples) {
        log::debug(log::target::kStreaming, "[vad] Skipping short segment ({} samples)",
                   segment.samples.size());
        continue;
      }
      // The last segment sets the end: speech at 3 to 5 s and 7 to 9 s gives a chunk ending at 9,
      // pauses included.
      chunk.end = segment.end_seconds();
      ++chunk.speech_segments;
    }
  }

  // Steps 11 to 15 for one chunk.
  void transcribe_chunk(const Snapshot& snapshot, const Chunk& chunk) {
    const fs::path vad_chunk = work_file(snapshot.audio_path, "vad_chunk.wav");
    // A chunk that cannot be cut and one without sound are treated alike: the mark moves past it,
    // so later passes do not cut it again.
    if (!cut_chunk(snapshot, chunk, vad_chunk)) {
      kept_chunk_end_.reset();
      advance_to(chunk.end);
      log::debug(log::target::kStreaming, "[vad] Chunk {:.1f}s-{:.1f}s not ready or silent",
                 chunk.start, chunk.end);
      remove_work_file(vad_chunk);
      return;
    }
    const auto text = transcribe(snapshot, chunk, vad_chunk);
    // No text means transcribe has already decided about the mark, by keeping the chunk or giving
    // it up. An empty text is a real answer with nothing to store, so the mark is moved here.
    if (!text || text->empty()) {
      remove_work_file(vad_chunk);
      if (text) advance_to(chunk.end);
      return;
    }
    log::info(log::target::kStreaming, "[vad] Transcription ({:.1f}s-{:.1f}s): '{}'", chunk.start,
              chunk.end, utf8::prefix(*text, 100));
    auto segments = align_chunk(*loop_.service, vad_chunk, *text,
                                chinese::model_language(snapshot.language), chunk.start, chunk.end,
                                std::nullopt, "[vad] Alignment failed: {}");
    // Alignment and this read both need the cut file, so it is removed only afterwards. If it
    // cannot be read, the segments are published without labels.
    const auto audio = diarization::read_wav_samples(vad_chunk);
    remove_work_file(vad_chunk);
    if (audio) label_chunk(segments, *audio, chunk);
    publish(snapshot, chunk, std::move(segments));
  }

  // False when the chunk could not be cut or holds no sound.
  static bool cut_chunk(const Snapshot& snapshot, const Chunk& chunk, const fs::path& vad_chunk) {
    // The header fix is applied to a copy, which leaves the recording itself untouched while it is
    // being written.
    const fs::path extract = work_file(snapshot.audio_path, "extract.wav");
    const auto start = static_cast<float>(chunk.start);
    const auto end = static_cast<float>(chunk.end);
    bool cut = false;
    if (auto copied = copy_wav_for_range(snapshot.audio_path, extract, start, end); !copied) {
      log::warn(log::target::kStreaming, "[vad] Failed to copy audio for extraction: {}",
                copied.error());
    } else {
      cut = (snapshot.is_final || fix_wav_header(extract).ok()) &&
            extract_wav_segment(extract, vad_chunk, start, end).ok();
    }
    remove_work_file(extract);
    // The sound check runs only after a successful cut, so it never judges a file this call did
    // not produce.
    return cut && wav_has_audio(vad_chunk);
  }

  // The filtered text (possibly empty); none when the chunk must wait for a server that is not
  // reachable yet, or failed and was reported.
  std::optional<std::string> transcribe(const Snapshot& snapshot, const Chunk& chunk,
                                        const fs::path& vad_chunk) {
    service::TranscribeOptions options;
    // The model gets a mapped language key, while publish passes the session's own key on for the
    // conversion of the script.
    options.language = chinese::model_language(snapshot.language);
    options.prompt = snapshot.prompt;
    auto reply = loop_.service->transcribe(vad_chunk.string(), options);
    if (reply) {
      // Any reply settles the chunk, even one whose text is empty after filtering.
      kept_chunk_end_.reset();
      return filter_repetitions(utf8::trim(reply->text), kFilterLines);
    }
    log::error(log::target::kStreaming, "[vad] Transcription error: {}", reply.error());
    // An error from a server that is ready, or one in the final pass, goes straight to giving up
    // the chunk.
    if (!snapshot.is_final && !service_ready(*loop_.service)) {
      // Not an answer about this chunk: the server is not there yet. The next pass takes it,
      // until the chunk has gathered so much audio that the page must hear why nothing comes
      // (and every pass would re-cut an ever longer chunk).
      if (chunk.end - chunk.start < kept_chunk_limit_) {
        log::warn(log::target::kStreaming,
                  "[vad] Service not reachable, keeping chunk {:.1f}s-{:.1f}s for the next pass",
                  chunk.start, chunk.end);
        // transcribed_duration is left alone, so the next chunk begins at the same start and its
        // length grows until it reaches the limit.
        kept_chunk_end_ = chunk.end;
        return std::nullopt;
      }
      log::warn(log::target::kStreaming,
                "[vad] Service still not reachable, giving up chunk {:.1f}s-{:.1f}s", chunk.start,
                chunk.end);
    }
    // Forgetting the kept end and moving the mark belong together: otherwise the next chunk would
    // start with this audio again.
    kept_chunk_end_.reset();
    advance_to(chunk.end);
    report_failure(snapshot.duration, reply.error());
    return std::nullopt;
  }

  void label_chunk(std::vector<service::AlignmentSegment>& segments,
                   const diarization::WavSamples& audio, const Chunk& chunk) {
    // The tracker belongs to the session, so labelling runs inside its call. Without a tracker the
    // segments keep the speakers they came with.
    loop_.session.with([&](StreamingSession& s) {
      if (s.speaker_tracker && !segments.empty()) {
        label_speakers(*s.speaker_tracker, segments, audio.samples, audio.sample_rate, chunk.start,
                       chunk.end);
      }
    });
  }

  // The session's transcript with the chunk appended, stored and shown. Only the chunk is
  // joined, converted and serialised: what the transcript held stays where it is.
  void publish(const Snapshot& snapshot, const Chunk& chunk,
               std::vector<service::AlignmentSegment> chunk_segments) {
    // The segments, the mark and the change for the pages are made in one session call, so the
    // transcript and its end agree. Sending comes after that call.
    auto published = loop_.session.with([&](StreamingSession& s) {
      const bool changed = updates_->append(s.text, s.segments, std::move(chunk_segments), snapshot.language);
      s.transcribed_duration = static_cast<float>(chunk.end);
      Published out{std::nullopt, s.text.size(), s.segments.size(), std::nullopt};
      if (changed) {
        // Built only when the text changed, since building it moves the point the next change is
        // counted from. The whole text is copied only for a dictation that is still being
        // recorded.
        out.update = updates_->update(s.text, s.segments, snapshot.duration);
        if (!snapshot.is_final && in_.dictation) out.dictation_text = s.text;
      }
      return out;
    });
    if (!published) return;
    if (!snapshot.is_final && !meeting_mode_) {
      // Runs after the chunk is stored, because the refinement picks its segments from the
      // session.
      start_chunk_refinement(loop_.session, loop_.service, in_.resources, chunk.end);
    }
    if (published->update) announce(snapshot, std::move(*published));
  }

  void announce(const Snapshot& snapshot, Published published) {
    if (meeting_mode_) {
      log::info(
          log::target::kStreaming,
          "[local_loop] Emitting transcription-update: text_len={}, segments={}, duration={:.1f}s",
          published.text_bytes, published.segments, snapshot.duration);
    }
    // The session may have been replaced since the chunk was stored; its text must not reach pages
    // that now show another one.
    if (!loop_.session.is_current()) return;
    updates_->send(std::move(*published.update));
    if (published.dictation_text) in_.dictation->on_transcription_update(*loop_.app, *published.dictation_text);
  }

  void advance_to(double chunk_end) {
    loop_.session.with(
        [&](StreamingSession& s) { s.transcribed_duration = static_cast<float>(chunk_end); });
  }

  // Shown while recording; kept for the stop, which says why a transcript is empty.
  void report_failure(float duration, const std::string& error) {
    // Nothing is emitted when the session is gone.
    if (!loop_.session.with([&](StreamingSession& s) { s.transcription_error = error; })) return;
    loop_.app->emit(kStatusEvent, to_json(StreamingStatus{true, duration, error}));
  }

  // Declared before loop_, because members are initialised in this order and loop_ refers into it.
  // A copied or moved LocalLoop would still refer to the inputs of its source.
  LocalLoopInputs in_;
  LoopContext& loop_;
  std::stop_token stop_;
  bool meeting_mode_ = false;
  std::optional<LiveUpdates> updates_;
  std::optional<VoiceActivityDetector> vad_;
  float fed_until_ = 0;                   // seconds of the recording handed to the detector
  std::optional<double> kept_chunk_end_;  // a chunk the server could not take yet
  // Held as seconds in a double so that it compares directly with a chunk's length.
  const double kept_chunk_limit_ =
      std::chrono::duration<double>(loop_.timing.kept_chunk_limit).count();
};

}  // namespace

void transcription_loop(LocalLoopInputs inputs, std::stop_token stop) {
  // Built before the inputs are moved away, since it takes their done signal. It is destroyed
  // after the LocalLoop temporary, also when an exception leaves run.
  const DoneOnExit done(inputs.loop.signals.done, "[transcription_loop] Exited, notified loop_done");
  LocalLoop(std::move(inputs), stop).run();
}

}  // namespace corvel::streaming
