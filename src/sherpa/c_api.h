#pragma once
// Our declarations of the part of the speech toolkit's C API that the core calls. The toolkit
// ships as libsherpa-onnx-c-api.so without a header, so every struct here must match version
// 1.13.8 field by field: the sizes are pinned below and the ABI test has the library print back
// what it received. Call nothing here before sherpa::ensure_library() has succeeded.
#include <cstdint>

extern "C" {

const char* SherpaOnnxGetVersionStr();

// ---- Voice activity -----------------------------------------------------------------------

struct SherpaOnnxSileroVadModelConfig {
  const char* model;
  float threshold;             // speech probability above which a window is speech
  float min_silence_duration;  // seconds
  float min_speech_duration;   // seconds
  int32_t window_size;         // samples
  float max_speech_duration;   // seconds
};

struct SherpaOnnxTenVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};

struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  SherpaOnnxTenVadModelConfig ten_vad;
};

struct SherpaOnnxSpeechSegment {
  int32_t start;  // index of the first sample, counted from the detector's creation
  float* samples;
  int32_t n;
};

struct SherpaOnnxVoiceActivityDetector;

const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(
    const SherpaOnnxVadModelConfig* config, float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* detector);
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector* detector,
                                                   const float* samples, int32_t n);
int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector* detector);
void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector* detector);
const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(
    const SherpaOnnxVoiceActivityDetector* detector);
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* segment);
void SherpaOnnxVoiceActivityDetectorFlush(const SherpaOnnxVoiceActivityDetector* detector);

// ---- Speaker embeddings -------------------------------------------------------------------

struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};

struct SherpaOnnxSpeakerEmbeddingExtractor;
struct SherpaOnnxOnlineStream;

const SherpaOnnxSpeakerEmbeddingExtractor* SherpaOnnxCreateSpeakerEmbeddingExtractor(
    const SherpaOnnxSpeakerEmbeddingExtractorConfig* config);
void SherpaOnnxDestroySpeakerEmbeddingExtractor(const SherpaOnnxSpeakerEmbeddingExtractor* p);
int32_t SherpaOnnxSpeakerEmbeddingExtractorDim(const SherpaOnnxSpeakerEmbeddingExtractor* p);
const SherpaOnnxOnlineStream* SherpaOnnxSpeakerEmbeddingExtractorCreateStream(
    const SherpaOnnxSpeakerEmbeddingExtractor* p);
int32_t SherpaOnnxSpeakerEmbeddingExtractorIsReady(const SherpaOnnxSpeakerEmbeddingExtractor* p,
                                                   const SherpaOnnxOnlineStream* stream);
// An array of Dim() floats, released with ...DestroyEmbedding.
const float* SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(
    const SherpaOnnxSpeakerEmbeddingExtractor* p, const SherpaOnnxOnlineStream* stream);
void SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(const float* embedding);

void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream* stream, int32_t sample_rate,
                                          const float* samples, int32_t n);
void SherpaOnnxOnlineStreamInputFinished(const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream* stream);

struct SherpaOnnxSpeakerEmbeddingManager;

struct SherpaOnnxSpeakerEmbeddingManagerSpeakerMatch {
  float score;
  const char* name;
};

struct SherpaOnnxSpeakerEmbeddingManagerBestMatchesResult {
  const SherpaOnnxSpeakerEmbeddingManagerSpeakerMatch* matches;
  int32_t count;
};

const SherpaOnnxSpeakerEmbeddingManager* SherpaOnnxCreateSpeakerEmbeddingManager(int32_t dim);
void SherpaOnnxDestroySpeakerEmbeddingManager(const SherpaOnnxSpeakerEmbeddingManager* p);
// 1 when added; 0 when the name is taken already.
int32_t SherpaOnnxSpeakerEmbeddingManagerAdd(const SherpaOnnxSpeakerEmbeddingManager* p,
                                             const char* name, const float* embedding);
int32_t SherpaOnnxSpeakerEmbeddingManagerRemove(const SherpaOnnxSpeakerEmbeddingManager* p,
                                                const char* name);
// Null when no registered voice scores at least `threshold`.
const SherpaOnnxSpeakerEmbeddingManagerBestMatchesResult*
SherpaOnnxSpeakerEmbeddingManagerGetBestMatches(const SherpaOnnxSpeakerEmbeddingManager* p,
                                                const float* embedding, float threshold, int32_t n);
void SherpaOnnxSpeakerEmbeddingManagerFreeBestMatches(
    const SherpaOnnxSpeakerEmbeddingManagerBestMatchesResult* result);

// ---- Offline speaker diarization ----------------------------------------------------------

struct SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig {
  const char* model;
  float window_shift_ratio;  // of the window size; 0 takes the toolkit's default
};

struct SherpaOnnxOfflineSpeakerSegmentationModelConfig {
  SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig pyannote;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};

struct SherpaOnnxFastClusteringConfig {
  int32_t num_clusters;  // > 0 overrides the threshold
  float threshold;
  int32_t compute_confidence;
};

struct SherpaOnnxOfflineSpeakerDiarizationConfig {
  SherpaOnnxOfflineSpeakerSegmentationModelConfig segmentation;
  SherpaOnnxSpeakerEmbeddingExtractorConfig embedding;
  SherpaOnnxFastClusteringConfig clustering;
  float min_duration_on;   // seconds
  float min_duration_off;  // seconds
};

struct SherpaOnnxOfflineSpeakerDiarization;

const SherpaOnnxOfflineSpeakerDiarization* SherpaOnnxCreateOfflineSpeakerDiarization(
    const SherpaOnnxOfflineSpeakerDiarizationConfig* config);
void SherpaOnnxDestroyOfflineSpeakerDiarization(const SherpaOnnxOfflineSpeakerDiarization* sd);
int32_t SherpaOnnxOfflineSpeakerDiarizationGetSampleRate(
    const SherpaOnnxOfflineSpeakerDiarization* sd);

// One speaker turn of a result, in seconds from the start of the samples.
struct SherpaOnnxOfflineSpeakerDiarizationSegment {
  float start;
  float end;
  int32_t speaker;
  float confidence;  // 0 unless the clustering computes confidences
};

struct SherpaOnnxOfflineSpeakerDiarizationResult;

// Called between chunks; a non-zero answer stops the run.
typedef int32_t (*SherpaOnnxOfflineSpeakerDiarizationProgressCallback)(
    int32_t num_processed_chunks, int32_t num_total_chunks, void* arg);

const SherpaOnnxOfflineSpeakerDiarizationResult*
SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback(
    const SherpaOnnxOfflineSpeakerDiarization* sd, const float* samples, int32_t n,
    SherpaOnnxOfflineSpeakerDiarizationProgressCallback callback, void* arg);
int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSpeakers(
    const SherpaOnnxOfflineSpeakerDiarizationResult* r);
int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(
    const SherpaOnnxOfflineSpeakerDiarizationResult* r);
// An array of GetNumSegments() turns sorted by start, released with ...DestroySegment.
const SherpaOnnxOfflineSpeakerDiarizationSegment*
SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(
    const SherpaOnnxOfflineSpeakerDiarizationResult* r);
void SherpaOnnxOfflineSpeakerDiarizationDestroySegment(
    const SherpaOnnxOfflineSpeakerDiarizationSegment* s);
void SherpaOnnxOfflineSpeakerDiarizationDestroyResult(
    const SherpaOnnxOfflineSpeakerDiarizationResult* r);

}  // extern "C"

// The layouts of 1.13.8 on x86_64.
static_assert(sizeof(SherpaOnnxSileroVadModelConfig) == 32);
static_assert(sizeof(SherpaOnnxTenVadModelConfig) == 32);
static_assert(sizeof(SherpaOnnxVadModelConfig) == 88);
static_assert(sizeof(SherpaOnnxSpeechSegment) == 24);
static_assert(sizeof(SherpaOnnxSpeakerEmbeddingExtractorConfig) == 24);
static_assert(sizeof(SherpaOnnxSpeakerEmbeddingManagerSpeakerMatch) == 16);
static_assert(sizeof(SherpaOnnxSpeakerEmbeddingManagerBestMatchesResult) == 16);
static_assert(sizeof(SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig) == 16);
static_assert(sizeof(SherpaOnnxOfflineSpeakerSegmentationModelConfig) == 32);
static_assert(sizeof(SherpaOnnxFastClusteringConfig) == 12);
static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationConfig) == 80);
static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationSegment) == 16);
