#pragma once
// Who speaks when in a whole audio file: the file read as WAV, mixed to mono, resampled to
// 16 kHz and handed to the speech toolkit's offline speaker diarization with the segmentation
// and embedding models of the speaker-model folder; and the labelling of transcript segments
// from the turns it finds.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "history/transcription_segment.h"
#include "support/json.h"
#include "support/result.h"

namespace corvel::diarization {

// One speaker turn, in seconds from the start of the file.
struct DiarizeSegment {
  double start = 0;
  double end = 0;
  std::int32_t speaker = 0;  // counted from 0

  bool operator==(const DiarizeSegment&) const = default;
};

struct DiarizeResult {
  std::vector<DiarizeSegment> segments;  // sorted by start
  std::uint32_t num_speakers = 0;        // distinct speaker indexes among the segments
};

// {segments: [{start, end, speaker}], num_speakers}.
Json to_json(const DiarizeResult& result);

// A WAV file's audio as one mono 16 kHz buffer.
struct MonoAudio {
  std::vector<float> samples;      // at 16 kHz
  std::uint32_t source_rate = 0;
  std::uint16_t channels = 0;
  std::size_t source_samples = 0;  // mono samples at the source rate
};

// Reads a PCM (8, 16, 24 or 32-bit integer) or 32-bit float WAV block by block, mixing each
// frame's channels to their mean and resampling to 16 kHz as it reads: only the 16 kHz buffer is
// ever whole, whatever the source's rate.
Result<MonoAudio> read_wav_mono(const std::filesystem::path& path);
// The header of a WAV the reader above accepts.
bool is_readable_wav(const std::filesystem::path& path);

// Whether the file is an ONNX model with every metadata key in `required`: the toolkit ends the
// whole process on a model without them, so nothing is loaded that fails here. Answers are kept
// per file (path, size and modification time), so each file is read once.
Result<void> check_onnx_model(const std::filesystem::path& path,
                              std::span<const char* const> required);

// The whole run on the calling thread (the blocking pool). `num_speakers` fixes the number of
// clusters; without it the toolkit clusters by its threshold.
Result<DiarizeResult> diarize_file(const std::filesystem::path& models_dir,
                                   const std::filesystem::path& path,
                                   std::optional<std::int32_t> num_speakers);

// diarize_file on the blocking pool, awaited. The outer failure is the task's own
// ("Diarization task failed: {}" is the caller's to write); the inner one the diarizer's.
Result<Result<DiarizeResult>> run_diarization_task(const std::filesystem::path& models_dir,
                                                   const std::filesystem::path& path,
                                                   std::optional<std::int32_t> num_speakers);

// Each segment takes "Speaker {}" of the turn that overlaps it most (strictly more than 0 and
// than every earlier turn); a segment no turn overlaps keeps its speaker.
void assign_speakers_to_segments(std::vector<TranscriptionSegment>& segments,
                                 const std::vector<DiarizeSegment>& turns);

}  // namespace corvel::diarization
