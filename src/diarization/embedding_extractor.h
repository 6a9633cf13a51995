#pragma once
// Speaker embeddings of stretches of audio. The tracker takes any extractor, so its rules can be
// tested with chosen embeddings; the toolkit's extractor is the one the application uses.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "support/result.h"

namespace corvel::diarization {

class EmbeddingExtractor {
 public:
  virtual ~EmbeddingExtractor() = default;

  // Length of every embedding.
  virtual std::size_t dimension() const = 0;
  // The embedding of mono samples at `sample_rate` Hz, or why there is none. Runs on the
  // calling thread; one call at a time.
  virtual Result<std::vector<float>> compute(std::span<const float> samples,
                                             std::uint32_t sample_rate) = 0;
};

// The toolkit's extractor for the ONNX model at `model_path` (1 thread, "cpu", no debug output),
// or "Failed to create embedding extractor: {}" with the toolkit's reason.
Result<std::unique_ptr<EmbeddingExtractor>> create_embedding_extractor(
    const std::filesystem::path& model_path);

}  // namespace corvel::diarization
