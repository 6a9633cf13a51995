#pragma once
// Reading, repairing and cutting the recorders' WAV files (RIFF/WAVE PCM, 16 kHz mono 16-bit,
// growing while a recording runs). The loops work on copies of a growing recording: repair the
// copy's header, read a time range for the voice-activity detector, cut a chunk for the server,
// test the chunk for sound. Synchronous, stateless, any thread; each call opens its own handle.
// Failures are English texts ending in the system's description; nothing throws.
#include <filesystem>
#include <optional>
#include <vector>

#include "support/result.h"

namespace corvel::streaming {

// Makes a copied, still growing recording's header agree with the copy's length: the RIFF size
// and the "data" chunk's size. A file without a "data" chunk only gets its RIFF size.
Result<void> fix_wav_header(const std::filesystem::path& path);

// Samples from `start_seconds` to `end_seconds` (cut at the end of the data), mono floats in
// [-1, 1): each frame is the mean of its channels. Only 16-bit PCM; a range starting at or past
// the end of the data gives an empty list.
Result<std::vector<float>> read_wav_samples_range(const std::filesystem::path& path,
                                                  float start_seconds, float end_seconds);

// Writes `destination` (created or truncated): a WAV of the source's "fmt " chunk and its audio
// from `start_seconds` to `end_seconds`, or to the end of the data when no end is given.
Result<void> extract_wav_segment(const std::filesystem::path& source,
                                 const std::filesystem::path& destination, float start_seconds,
                                 std::optional<float> end_seconds);

// The length in seconds a WAV's header states: its "data" size (cut at the file's end) over the
// byte rate of its "fmt " chunk. Reads chunk headers and 16 bytes of "fmt " only, from at most
// the first 64 chunks, never the samples; nothing when the file is no WAV or states no length.
std::optional<double> wav_stated_duration(const std::filesystem::path& path);

// Whether any stretch of the file's audio is louder than near-silence: the RMS of some block of
// 32,768 bytes of 16-bit samples is above 10. Other sample sizes count as sound. Never fails:
// an unreadable or truncated file answers false.
bool wav_has_audio(const std::filesystem::path& path);

// A work copy of a growing recording for a pass that reads only [start_seconds, end_seconds) of
// it (to the end without an end): a sparse file of the source's length holding the header and
// that byte range, the rest a hole, so a pass costs the same at minute 120 as at minute 1.
// The helpers above read such a copy exactly as they read a full one.
Result<void> copy_wav_for_range(const std::filesystem::path& source,
                                const std::filesystem::path& destination, float start_seconds,
                                std::optional<float> end_seconds);

}  // namespace corvel::streaming
