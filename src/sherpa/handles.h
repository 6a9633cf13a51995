/*
 * Ties each pointer type the toolkit hands out to its release function at compile time, so a raw
 * answer wrapped in its alias is released on each path out, early returns and exceptions included.
 */
#pragma once
// Owning handles of the toolkit's objects: each is released by its own destroy function, in the
// one place where the unique_ptr that holds it goes.
#include <memory>

#include "sherpa/c_api.h"

namespace corvel::sherpa {

// The function is a template argument and not a stored pointer, so the deleter has no state to set
// up.
template <class T, void (*Destroy)(const T*)>
struct Destroyer {
  // unique_ptr calls its deleter only for a non-null pointer, so an empty handle releases nothing.
  void operator()(const T* object) const { Destroy(object); }
};

// The pointee is const because the C API answers pointers to const. This is the single-object form
// without operator[], so arrays such as an embedding are indexed through get().
template <class T, void (*Destroy)(const T*)>
using Handle = std::unique_ptr<const T, Destroyer<T, Destroy>>;

using VadHandle = Handle<SherpaOnnxVoiceActivityDetector, SherpaOnnxDestroyVoiceActivityDetector>;
using SpeechSegmentHandle = Handle<SherpaOnnxSpeechSegment, SherpaOnnxDestroySpeechSegment>;
using ExtractorHandle =
    Handle<SherpaOnnxSpeakerEmbeddingExtractor, SherpaOnnxDestroySpeakerEmbeddingExtractor>;
using StreamHandle = Handle<SherpaOnnxOnlineStream, SherpaOnnxDestroyOnlineStream>;
using EmbeddingHandle = Handle<float, SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding>;
using ManagerHandle =
    Handle<SherpaOnnxSpeakerEmbeddingManager, SherpaOnnxDestroySpeakerEmbeddingManager>;
using BestMatchesHandle = Handle<SherpaOnnxSpeakerEmbeddingManagerBestMatchesResult,
                                 SherpaOnnxSpeakerEmbeddingManagerFreeBestMatches>;
using DiarizationHandle =
    Handle<SherpaOnnxOfflineSpeakerDiarization, SherpaOnnxDestroyOfflineSpeakerDiarization>;
using DiarizationResultHandle = Handle<SherpaOnnxOfflineSpeakerDiarizationResult,
                                       SherpaOnnxOfflineSpeakerDiarizationDestroyResult>;
using DiarizationSegmentsHandle = Handle<SherpaOnnxOfflineSpeakerDiarizationSegment,
                                         SherpaOnnxOfflineSpeakerDiarizationDestroySegment>;

}  // namespace corvel::sherpa
