#pragma once
// The registry of voices: the toolkit's speaker-embedding manager, one entry per label. One
// thread at a time (the tracker lives under its session's lock).
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sherpa/handles.h"
#include "support/result.h"

namespace corvel::diarization {

struct SpeakerMatch {
  std::string label;
  float score = 0;  // the toolkit's cosine similarity
};

class EmbeddingManager {
 public:
  static Result<EmbeddingManager> create(std::size_t dimension);

  // Registers a new voice. False when the label is taken, the embedding has another length, or
  // the toolkit fails.
  bool add(const std::string& label, std::span<const float> embedding);
  // Registers one more embedding of a voice that is already registered. The toolkit keeps one
  // embedding per label and refuses a label twice, so the voice is registered anew with the mean
  // of all its embeddings (as the toolkit's own list registration does).
  bool add_more(const std::string& label, std::span<const float> embedding);
  // The registered voice closest to `embedding`, when it scores at least `threshold`.
  std::optional<SpeakerMatch> best_match(std::span<const float> embedding, float threshold) const;

 private:
  EmbeddingManager(sherpa::ManagerHandle handle, std::size_t dimension)
      : handle_(std::move(handle)), dimension_(dimension) {}
  bool register_voice(const std::string& label, const std::vector<float>& embedding);

  sherpa::ManagerHandle handle_;
  std::size_t dimension_;
  std::map<std::string, std::vector<float>> sums_;  // per label: its embeddings added up
};

}  // namespace corvel::diarization
