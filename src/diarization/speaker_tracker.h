#pragma once
// The live speaker tracker of one real-time session: it turns a sentence's audio into a speaker
// embedding, compares it with the voices heard so far and answers "Speaker 1" ... "Speaker 8",
// numbered in the order the voices were first registered. It has no lock of its own: the
// session uses it under its own lock, one identify() at a time, on the calling thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "diarization/embedding_extractor.h"
#include "diarization/embedding_manager.h"
#include "support/result.h"

namespace corvel::diarization {

class SpeakerTracker {
 public:
  static constexpr std::size_t kMinSamples = 16'000;
  static constexpr float kMatchThreshold = 0.25f;
  static constexpr float kConfidentScore = 0.4f;
  static constexpr std::int32_t kMaxSpeakers = 8;
  static constexpr float kForcedMatchThreshold = 0.0f;

  // With the toolkit's extractor on the embedding model in `models_dir`. Fails with
  // "Embedding model not found. Download ... to ~/.corvel-voice/models/" when the file is
  // missing and "Failed to create embedding extractor: {}" when the toolkit refuses it.
  static Result<SpeakerTracker> create(const std::filesystem::path& models_dir);
  // With any extractor (tests choose the embeddings).
  static Result<SpeakerTracker> with_extractor(std::unique_ptr<EmbeddingExtractor> extractor);

  // The label of the voice in `samples` (mono floats at `sample_rate` Hz), registering a new
  // voice when it matches none. Never fails: every problem is logged and gives no label.
  std::optional<std::string> identify(std::span<const float> samples, std::uint32_t sample_rate);

 private:
  SpeakerTracker(std::unique_ptr<EmbeddingExtractor> extractor, EmbeddingManager manager)
      : extractor_(std::move(extractor)), manager_(std::move(manager)) {}

  std::optional<std::string> register_new(std::span<const float> embedding);
  std::optional<std::string> match_registered(std::span<const float> embedding);

  std::unique_ptr<EmbeddingExtractor> extractor_;
  EmbeddingManager manager_;
  std::int32_t speaker_count_ = 0;  // numbers handed out so far, at most kMaxSpeakers
};

}  // namespace corvel::diarization
