/*
 * Wraps the speech toolkit's speaker-embedding model behind the EmbeddingExtractor interface.
 * Creation makes sure the library is there, loads the model and asks it for its embedding length,
 * which the extractor keeps for its whole life. Each computation feeds a fresh stream, so no audio
 * carries over from one call to the next. Toolkit calls run inside sherpa::guarded, and failures
 * come back as a Result.
 */
#include "diarization/embedding_extractor.h"

#include <climits>
#include <string>

#include "sherpa/c_api.h"
#include "sherpa/handles.h"
#include "sherpa/library.h"
#include "support/utf8.h"

namespace corvel::diarization {

namespace {

class SherpaEmbeddingExtractor final : public EmbeddingExtractor {
 public:
  SherpaEmbeddingExtractor(sherpa::ExtractorHandle handle, std::size_t dimension)
      : handle_(std::move(handle)), dimension_(dimension) {}

  std::size_t dimension() const override { return dimension_; }

  Result<std::vector<float>> compute(std::span<const float> samples,
                                     std::uint32_t sample_rate) override {
    // The toolkit takes both numbers as int32_t, so larger ones are refused before the casts below
    // could change them.
    if (samples.size() > INT32_MAX || sample_rate > INT32_MAX) {
      return fail("too many samples for the speech toolkit");
    }
    return sherpa::guarded([&]() -> Result<std::vector<float>> {
      const sherpa::StreamHandle stream(
          SherpaOnnxSpeakerEmbeddingExtractorCreateStream(handle_.get()));
      if (!stream) return fail("the stream could not be made");
      SherpaOnnxOnlineStreamAcceptWaveform(stream.get(), static_cast<int32_t>(sample_rate),
                                           samples.data(), static_cast<int32_t>(samples.size()));
      // The end of input has to be signalled after the samples and before the readiness check, as
      // the stream would otherwise still expect more audio.
      SherpaOnnxOnlineStreamInputFinished(stream.get());
      if (SherpaOnnxSpeakerEmbeddingExtractorIsReady(handle_.get(), stream.get()) == 0) {
        return fail("the extractor is not ready");
      }
      const sherpa::EmbeddingHandle embedding(
          SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(handle_.get(), stream.get()));
      if (!embedding) return fail("no embedding came back");
      // The values are copied out because the toolkit's array belongs to the embedding handle,
      // which ends with this scope. The array carries no length, so dimension_ has to be the
      // model's own.
      return std::vector<float>(embedding.get(), embedding.get() + dimension_);
    });
  }

 private:
  sherpa::ExtractorHandle handle_;
  std::size_t dimension_;
};

Result<std::unique_ptr<EmbeddingExtractor>> make_extractor(
    const std::filesystem::path& model_path) {
  if (auto library = sherpa::ensure_library(); !library.ok())
    return std::move(library).take_error();
  // The config keeps just a pointer to this text, so the string must outlive the creation call.
  const std::string model = utf8::sanitize(model_path.string());
  const SherpaOnnxSpeakerEmbeddingExtractorConfig config{model.c_str(), 1, 0, "cpu"};
  return sherpa::guarded([&]() -> Result<std::unique_ptr<EmbeddingExtractor>> {
    sherpa::ExtractorHandle handle(SherpaOnnxCreateSpeakerEmbeddingExtractor(&config));
    if (!handle) return fail("the speech toolkit did not accept the model");
    const int32_t dimension = SherpaOnnxSpeakerEmbeddingExtractorDim(handle.get());
    // Checked before the cast to size_t, where -1 would turn into a huge length.
    if (dimension <= 0) return fail("the model gives embeddings of no length");
    return std::unique_ptr<EmbeddingExtractor>(std::make_unique<SherpaEmbeddingExtractor>(
        std::move(handle), static_cast<std::size_t>(dimension)));
  });
}

}  // namespace

Result<std::unique_ptr<EmbeddingExtractor>> create_embedding_extractor(
    const std::filesystem::path& model_path) {
  auto extractor = make_extractor(model_path);
  if (!extractor.ok()) return fail("Failed to create embedding extractor: " + extractor.error());
  return extractor;
}

}  // namespace corvel::diarization
