/*
 * Gives each sentence a speaker label by comparing its embedding with the registered voices.
 * create() finds the model and builds the extractor, and with_extractor() pairs it with a manager
 * of the same dimension. identify() then computes an embedding and either registers the first
 * voice or passes it to match_registered(), which picks a known voice or calls register_new(). The
 * voices and `speaker_count_` carry over between calls, so the labels depend on the order of the
 * sentences.
 */
#include "diarization/speaker_tracker.h"

#include <fmt/format.h>

#include "diarization/speaker_models.h"
#include "support/log.h"

namespace corvel::diarization {

namespace {

std::string label_for(std::int32_t number) { return fmt::format("Speaker {}", number); }

}  // namespace

Result<SpeakerTracker> SpeakerTracker::create(const std::filesystem::path& models_dir) {
  const auto model = get_embedding_model_path(models_dir);
  if (!model) {
    return fail(
        "Embedding model not found. Download 3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx "
        "to ~/.corvel-voice/models/");
  }
  auto extractor = create_embedding_extractor(*model);
  if (!extractor.ok()) return std::move(extractor).take_error();
  return with_extractor(std::move(*extractor));
}

Result<SpeakerTracker> SpeakerTracker::with_extractor(
    std::unique_ptr<EmbeddingExtractor> extractor) {
  // Read before the extractor is moved into the tracker. The manager is created for exactly this
  // size, so both must come from the same model.
  const std::size_t embedding_size = extractor->dimension();
  auto manager = EmbeddingManager::create(embedding_size);
  if (!manager.ok()) return std::move(manager).take_error();
  log::info(log::target::kDiarization, "SpeakerTracker initialized: embedding_size={}",
            embedding_size);
  return SpeakerTracker(std::move(extractor), std::move(*manager));
}

std::optional<std::string> SpeakerTracker::identify(std::span<const float> samples,
                                                    std::uint32_t sample_rate) {
  // The limit counts samples, not time: 16,000 is one second at 16 kHz but a third of a second at
  // 48 kHz.
  if (samples.size() < kMinSamples) {
    log::debug(log::target::kDiarization,
               "SpeakerTracker: skipping short segment ({} samples < {})", samples.size(),
               kMinSamples);
    return std::nullopt;
  }
  const auto embedding = extractor_->compute(samples, sample_rate);
  if (!embedding.ok()) {
    log::warn(log::target::kDiarization, "SpeakerTracker: failed to compute embedding: {}",
              embedding.error());
    return std::nullopt;
  }
  if (speaker_count_ == 0) {
    speaker_count_ = 1;
    const std::string label = label_for(1);
    if (!manager_.add(label, *embedding)) {
      log::warn(log::target::kDiarization, "SpeakerTracker: failed to register speaker: {}", label);
      return std::nullopt;
    }
    log::info(log::target::kDiarization, "SpeakerTracker: registered first {}", label);
    return label;
  }
  return match_registered(*embedding);
}

std::optional<std::string> SpeakerTracker::match_registered(std::span<const float> embedding) {
  if (const auto match = manager_.best_match(embedding, kMatchThreshold)) {
    // Only a confident match adds to the stored voice, so a doubtful sentence cannot shift what
    // later ones are compared with. A score of 0.45 gives the label and extends the voice; 0.3
    // gives the label alone.
    if (match->score >= kConfidentScore) {
      manager_.add_more(match->label, embedding);  // a failure only leaves the voice as it was
      log::debug(log::target::kDiarization, "SpeakerTracker: confident match {} (score={:.3})",
                 match->label, match->score);
    } else {
      log::debug(log::target::kDiarization, "SpeakerTracker: weak match {} (score={:.3})",
                 match->label, match->score);
    }
    return match->label;
  }
  // A best score of 0.1 registers a new voice while numbers remain. Once all eight are used, the
  // second search accepts it for the closest voice.
  if (speaker_count_ < kMaxSpeakers) return register_new(embedding);
  const auto forced = manager_.best_match(embedding, kForcedMatchThreshold);
  if (!forced) return std::nullopt;
  log::info(log::target::kDiarization,
            "SpeakerTracker: max speakers reached, forcing to {} (score={:.3})", forced->label,
            forced->score);
  return forced->label;
}

std::optional<std::string> SpeakerTracker::register_new(std::span<const float> embedding) {
  // The number is taken before add() and not given back: if "Speaker 3" cannot be registered, the
  // next new voice becomes "Speaker 4".
  speaker_count_ += 1;
  const std::string label = label_for(speaker_count_);
  if (!manager_.add(label, embedding)) {
    log::warn(log::target::kDiarization, "SpeakerTracker: failed to register speaker: {}", label);
    return std::nullopt;
  }
  log::info(log::target::kDiarization, "SpeakerTracker: registered new {} (total: {})", label,
            speaker_count_);
  return label;
}

}  // namespace corvel::diarization
