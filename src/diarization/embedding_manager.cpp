/*
 * Keeps the toolkit's voice registry and a local map of embedding sums in step, label by label. A
 * new voice goes into the toolkit first and into the map once accepted; a further embedding
 * replaces the toolkit's entry with one made from the new sum. Matching asks the toolkit alone and
 * leaves both unchanged.
 */
#include "diarization/embedding_manager.h"

#include <algorithm>
#include <climits>

#include "sherpa/c_api.h"
#include "sherpa/library.h"

namespace corvel::diarization {

Result<EmbeddingManager> EmbeddingManager::create(std::size_t dimension) {
  if (auto library = sherpa::ensure_library(); !library.ok())
    return std::move(library).take_error();
  if (dimension == 0 || dimension > INT32_MAX) return fail("Invalid embedding size");
  return sherpa::guarded([&]() -> Result<EmbeddingManager> {
    sherpa::ManagerHandle handle(
        SherpaOnnxCreateSpeakerEmbeddingManager(static_cast<int32_t>(dimension)));
    if (!handle) return fail("Failed to create speaker embedding manager");
    return EmbeddingManager(std::move(handle), dimension);
  });
}

// The toolkit gets a bare pointer, so callers must have checked that the embedding has dimension_
// values. Success needs both the guarded call to go through and the toolkit to answer non-zero.
bool EmbeddingManager::register_voice(const std::string& label,
                                      const std::vector<float>& embedding) {
  const auto added = sherpa::guarded([&] {
    return SherpaOnnxSpeakerEmbeddingManagerAdd(handle_.get(), label.c_str(), embedding.data());
  });
  return added.ok() && *added != 0;
}

bool EmbeddingManager::add(const std::string& label, std::span<const float> embedding) {
  if (embedding.size() != dimension_ || sums_.contains(label)) return false;
  std::vector<float> copy(embedding.begin(), embedding.end());
  if (!register_voice(label, copy)) return false;
  // Stored after the toolkit has accepted the voice, so a refused label leaves no sum behind and
  // can be added again.
  sums_.emplace(label, std::move(copy));
  return true;
}

bool EmbeddingManager::add_more(const std::string& label, std::span<const float> embedding) {
  const auto found = sums_.find(label);
  if (embedding.size() != dimension_ || found == sums_.end()) return false;
  // Works on a copy, so the stored sum stays available for putting the old voice back. With {1, 0}
  // stored and {0, 1} added, the sum {1, 1} points the same way as the mean {0.5, 0.5}.
  std::vector<float> sum = found->second;
  std::transform(sum.begin(), sum.end(), embedding.begin(), sum.begin(), std::plus<>());
  // The toolkit scales every registered embedding to length 1, so the sum stands for the mean.
  const auto removed = sherpa::guarded(
      [&] { return SherpaOnnxSpeakerEmbeddingManagerRemove(handle_.get(), label.c_str()); });
  if (!removed.ok() || *removed == 0) return false;
  if (register_voice(label, sum)) {
    found->second = std::move(sum);
    return true;
  }
  // Put the voice back as it was, so a failure loses nothing.
  register_voice(label, found->second);
  return false;
}

std::optional<SpeakerMatch> EmbeddingManager::best_match(std::span<const float> embedding,
                                                         float threshold) const {
  // A wrong length, a toolkit failure and no voice reaching the threshold all give the same empty
  // answer.
  if (embedding.size() != dimension_) return std::nullopt;
  const auto matched = sherpa::guarded([&]() -> std::optional<SpeakerMatch> {
    const sherpa::BestMatchesHandle matches(SherpaOnnxSpeakerEmbeddingManagerGetBestMatches(
        handle_.get(), embedding.data(), threshold, 1));
    if (!matches || matches->count < 1 || matches->matches == nullptr) return std::nullopt;
    const auto& best = matches->matches[0];
    // The name is copied into the label here, while the handle still holds the match list.
    return SpeakerMatch{best.name == nullptr ? "" : best.name, best.score};
  });
  return matched.ok() ? *matched : std::nullopt;
}

}  // namespace corvel::diarization
