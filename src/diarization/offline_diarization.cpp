/*
 * Finds out who speaks when in a WAV file and puts speaker names on transcript segments. A run
 * locates the two models, checks their metadata, reads the audio as 16 kHz mono, and then hands
 * the samples to the toolkit, whose turns are copied into plain structs. The metadata check must
 * come before the models are loaded. Its answers sit in a process-wide cache behind a mutex, while
 * the rest of a run uses local state. The task wrapper runs the same work on a blocking task and
 * waits for it.
 */
#include "diarization/offline_diarization.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "diarization/resampler.h"
#include "diarization/speaker_models.h"
#include "runtime/task.h"
#include "sherpa/c_api.h"
#include "sherpa/handles.h"
#include "sherpa/library.h"
#include "support/log.h"

namespace corvel::diarization {

namespace {

namespace fs = std::filesystem;

constexpr float kClusteringThreshold = 0.5f;
// An upper bound for one read; the reader trims it to a whole number of frames.
constexpr std::size_t kReadBlockBytes = 1 << 16;

// Metadata names each model must carry. Their presence is checked, not their values.
constexpr std::array<const char*, 7> kSegmentationKeys = {
    "sample_rate",  "window_size",          "receptive_field_size", "receptive_field_shift",
    "num_speakers", "powerset_max_classes", "num_classes"};
constexpr std::array<const char*, 4> kEmbeddingKeys = {"framework", "output_dim", "sample_rate",
                                                       "normalize_samples"};

// The casts to unsigned char matter where char is signed: a low byte of 0x80 would otherwise be
// widened to a negative number and set all the bits of the high byte.
std::uint16_t u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    (static_cast<unsigned char>(p[1]) << 8));
}
std::uint32_t u32(const char* p) {
  return static_cast<std::uint32_t>(u16(p)) | (static_cast<std::uint32_t>(u16(p + 2)) << 16);
}

// data_offset counts from the start of the file, and data_size is already limited to what the file
// holds.
struct WavLayout {
  bool is_float = false;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_size = 0;
};

// Reads errno, so it has to be called straight after the operation that failed, before another
// call can change it.
std::string system_error_text() { return std::strerror(errno); }

// The RIFF walk up to the "data" chunk.
Result<WavLayout> read_layout(std::ifstream& in, const fs::path& path) {
  // The stream belongs to the caller and stays open on success, so the samples can be read through
  // it without opening the file again.
  in.open(path, std::ios::binary);
  if (!in) return fail(system_error_text());
  in.seekg(0, std::ios::end);
  const auto file_size = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  char header[12];
  if (!in.read(header, 12) || std::memcmp(header, "RIFF", 4) != 0 ||
      std::memcmp(header + 8, "WAVE", 4) != 0) {
    return fail("no RIFF tag found");
  }
  WavLayout layout;
  bool have_format = false;
  std::uint64_t offset = 12;
  while (offset + 8 <= file_size) {
    char chunk[8];
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(chunk, 8)) break;
    // Held in 64 bits so that adding a size close to 4 GiB to the offset cannot wrap round and
    // send the walk backwards.
    const std::uint64_t size = u32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return fail("invalid fmt chunk size");
      // 40 bytes is the full extensible layout. A shorter chunk fills the front of the array, and
      // a longer one is read just this far, as the walk goes on from the chunk's offset and not
      // from the read position.
      std::array<char, 40> fmt{};
      if (!in.read(fmt.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(size, 40)))) {
        return fail("unexpected end of file in fmt chunk");
      }
      std::uint16_t format = u16(fmt.data());
      // In an extensible header the real format is the first two bytes of the sub-format at offset
      // 24. If the chunk is too short to hold them, the tag stays 0xFFFE and is refused below as
      // unsupported.
      if (format == 0xFFFE && size >= 26) format = u16(fmt.data() + 24);
      layout.channels = u16(fmt.data() + 2);
      layout.sample_rate = u32(fmt.data() + 4);
      layout.bits = u16(fmt.data() + 14);
      if (format == 3) {
        if (layout.bits != 32) return fail(fmt::format("unsupported float width {}", layout.bits));
        layout.is_float = true;
      } else if (format == 1) {
        if (layout.bits != 8 && layout.bits != 16 && layout.bits != 24 && layout.bits != 32) {
          return fail(fmt::format("unsupported sample width {}", layout.bits));
        }
      } else {
        return fail(fmt::format("unsupported audio format {}", format));
      }
      // The reader divides by the channel count and takes a remainder by the frame size, so
      // neither may be zero.
      if (layout.channels == 0 || layout.sample_rate == 0) return fail("invalid fmt chunk");
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return fail("data chunk before fmt chunk");
      layout.data_offset = offset + 8;
      // A streamed writer may leave the size open: the data then runs to the end of the file.
      layout.data_size = std::min(size, file_size - layout.data_offset);
      return layout;
    }
    // Odd chunks are followed by a pad byte that their size leaves out: a size of 5 moves on by
    // 14.
    offset += 8 + size + (size & 1);
  }
  return fail(have_format ? "no data chunk found" : "no fmt chunk found");
}

// Gives the sample in its own integer range; the caller scales it after mixing. The bit depth must
// be one that read_layout accepts, which is why the default case can take it to be 32.
float integer_sample(const unsigned char* p, std::uint16_t bits) {
  switch (bits) {
    case 8: return static_cast<float>(static_cast<int>(p[0]) - 128);
    case 16: return static_cast<float>(static_cast<std::int16_t>(p[0] | (p[1] << 8)));
    case 24: {
      std::int32_t value = p[0] | (p[1] << 8) | (p[2] << 16);
      // Bit 23 is the sign of a 24-bit sample: 0xFFFFFF is 16777215, and taking away 16777216
      // gives -1.
      if (value & 0x800000) value -= 0x1000000;
      return static_cast<float>(value);
    }
    default:
      return static_cast<float>(static_cast<std::int32_t>(
          static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
          (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24)));
  }
}

// ---- ONNX metadata -------------------------------------------------------------------------

class ProtoReader {
 public:
  // Holds a reference to the stream, which must outlive the reader. The end is the file size and
  // bounds each skip and each block read.
  explicit ProtoReader(std::ifstream& in, std::uint64_t end) : in_(in), end_(end) {}
  std::uint64_t position() { return static_cast<std::uint64_t>(in_.tellg()); }
  bool at_end() { return position() >= end_; }
  // Each byte adds seven bits, lowest first, and its top bit says whether another follows: AC 02
  // gives 44 + (2 << 7) = 300. It fails at the end of the file, or when ten bytes have passed
  // without a last one.
  bool varint(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const int byte = in_.get();
      if (byte == EOF) return false;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool skip(std::uint64_t bytes) {
    // Checked before seeking, because a file stream can be moved past its end without an error.
    // The min keeps the subtraction from wrapping if the position is already beyond the end or
    // could not be told.
    if (bytes > end_ - std::min(end_, position())) return false;
    in_.seekg(static_cast<std::streamoff>(bytes), std::ios::cur);
    return static_cast<bool>(in_);
  }
  bool bytes(std::uint64_t length, std::string& out) {
    // The 1 MiB limit keeps a corrupt length from causing a huge allocation. A metadata entry
    // above it makes the model count as invalid.
    if (length > end_ - std::min(end_, position()) || length > (1u << 20)) return false;
    out.resize(length);
    return static_cast<bool>(in_.read(out.data(), static_cast<std::streamsize>(length)));
  }

 private:
  std::ifstream& in_;
  std::uint64_t end_;
};

// One StringStringEntryProto: key (1) and value (2).
bool read_entry(const std::string& entry, std::string& key) {
  std::size_t at = 0;
  auto varint = [&](std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && at < entry.size(); shift += 7) {
      const auto byte = static_cast<unsigned char>(entry[at++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  while (at < entry.size()) {
    std::uint64_t tag = 0;
    std::uint64_t length = 0;
    // Both fields are length-delimited, so another wire type means a malformed entry. Tag 0x0A,
    // for example, is field 1 (10 >> 3) with wire type 2 (10 & 7). Comparing the length with the
    // bytes left avoids an at + length that could overflow.
    if (!varint(tag) || (tag & 7) != 2 || !varint(length) || length > entry.size() - at) {
      return false;
    }
    if ((tag >> 3) == 1) key = entry.substr(at, length);
    at += length;
  }
  return true;
}

// The metadata keys of a ModelProto, walked field by field without reading the graph.
Result<std::set<std::string>> onnx_metadata_keys(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}: {}", path.string(), system_error_text()));
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  ProtoReader reader(in, size);
  std::set<std::string> keys;
  // Many unrelated files could pass as loose protobuf fields, so a model must also show its IR
  // version (field 1) and its graph (field 7).
  bool has_graph = false;
  bool has_version = false;
  const std::string not_onnx = fmt::format("{} is not an ONNX model", path.string());
  while (!reader.at_end()) {
    std::uint64_t tag = 0;
    // Protobuf has no field number 0, so meeting one means that this is other data, such as a run
    // of zero bytes.
    if (!reader.varint(tag) || (tag >> 3) == 0) return fail(not_onnx);
    const std::uint64_t field = tag >> 3;
    std::uint64_t value = 0;
    // The low three bits of the tag give the wire type, which tells how far to move on even for a
    // field of no interest here. Groups (3 and 4) end in the default case and are refused.
    switch (tag & 7) {
      case 0:
        if (!reader.varint(value)) return fail(not_onnx);
        has_version = has_version || field == 1;
        break;
      case 1:
        if (!reader.skip(8)) return fail(not_onnx);
        break;
      case 5:
        if (!reader.skip(4)) return fail(not_onnx);
        break;
      case 2: {
        if (!reader.varint(value)) return fail(not_onnx);
        // Field 14 holds the metadata entries, one per occurrence. Tag byte 0x72 shows it: 114 >>
        // 3 = 14 and 114 & 7 = 2.
        if (field == 14) {
          std::string entry;
          std::string key;
          if (!reader.bytes(value, entry) || !read_entry(entry, key)) return fail(not_onnx);
          keys.insert(key);
        } else {
          if (!reader.skip(value)) return fail(not_onnx);
          // Set after the skip has succeeded, so a graph that claims to run past the end of the
          // file, as in a partial download, fails the check.
          has_graph = has_graph || field == 7;
        }
        break;
      }
      default: return fail(not_onnx);
    }
  }
  if (!has_graph || !has_version) return fail(not_onnx);
  return keys;
}

// ---- The toolkit run -----------------------------------------------------------------------

int32_t report_progress(int32_t processed, int32_t total, void*) {
  log::info(log::target::kLib, "Diarization progress: {}/{}", processed, total);
  return 0;
}

// The returned config points into the two path strings without copying them, so both must stay
// alive for as long as it is used.
SherpaOnnxOfflineSpeakerDiarizationConfig toolkit_config(
    const std::string& segmentation, const std::string& embedding,
    std::optional<std::int32_t> num_speakers) {
  SherpaOnnxOfflineSpeakerDiarizationConfig config{};
  config.segmentation.pyannote.model = segmentation.c_str();
  config.segmentation.num_threads = 1;
  config.segmentation.debug = 0;
  config.segmentation.provider = "cpu";
  config.embedding.model = embedding.c_str();
  config.embedding.num_threads = 1;
  config.embedding.debug = 0;
  config.embedding.provider = "cpu";
  // Without a count the threshold decides how many speakers there are.
  config.clustering.num_clusters = num_speakers.value_or(-1);
  config.clustering.threshold = kClusteringThreshold;
  // With both minimums at zero, no turn is dropped for being short and no pause is closed for
  // being brief.
  config.min_duration_on = 0;
  config.min_duration_off = 0;
  return config;
}

Result<DiarizeResult> run_toolkit(const std::string& segmentation, const std::string& embedding,
                                  std::optional<std::int32_t> num_speakers,
                                  const std::vector<float>& samples) {
  const auto config = toolkit_config(segmentation, embedding, num_speakers);
  const sherpa::DiarizationHandle diarizer(SherpaOnnxCreateOfflineSpeakerDiarization(&config));
  if (!diarizer) {
    return fail("Failed to create diarizer: Failed to initialize offline speaker diarization");
  }
  log::info(log::target::kLib, "Running diarization...");
  const sherpa::DiarizationResultHandle result(
      SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback(
          diarizer.get(), samples.data(), static_cast<std::int32_t>(samples.size()),
          report_progress, nullptr));
  // A missing result counts as zero segments, so it ends in the same failure as a run that found
  // no speech. Sorting is asked for just when there is something to sort.
  const std::int32_t count =
      result ? SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result.get()) : 0;
  const sherpa::DiarizationSegmentsHandle sorted(
      count >= 1 ? SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result.get())
                 : nullptr);
  if (count < 1 || !sorted) {
    return fail("Diarization failed: No segments found or invalid pointer.");
  }
  DiarizeResult out;
  // Counts the distinct labels in the turns, not the number asked for: labels 0, 2, 2 make two
  // speakers.
  std::set<std::int32_t> speakers;
  out.segments.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    const auto& turn = sorted.get()[i];
    out.segments.push_back({turn.start, turn.end, turn.speaker});
    speakers.insert(turn.speaker);
  }
  out.num_speakers = static_cast<std::uint32_t>(speakers.size());
  log::info(log::target::kLib, "Diarization complete: {} segments, {} speakers",
            out.segments.size(), out.num_speakers);
  return out;
}

}  // namespace

Json to_json(const DiarizeResult& result) {
  Json segments = Json::array();
  for (const auto& turn : result.segments) {
    Json item = Json::object();
    item["start"] = turn.start;
    item["end"] = turn.end;
    item["speaker"] = turn.speaker;
    segments.push_back(std::move(item));
  }
  Json json = Json::object();
  json["segments"] = std::move(segments);
  json["num_speakers"] = result.num_speakers;
  return json;
}

// Streams the file block by block, mixing each frame to one value and passing it to the resampler,
// so the source samples are not all held in memory at once.
Result<MonoAudio> read_wav_mono(const fs::path& path) {
  std::ifstream in;
  auto layout = read_layout(in, path);
  if (!layout) return std::move(layout).take_error();
  const std::size_t width = layout->bits / 8u;
  const std::size_t frame_bytes = width * layout->channels;
  const std::uint64_t whole_samples = layout->data_size / width;  // a cut last sample is skipped
  // Rounds up so that a cut last frame is counted: five stereo samples give (5 + 1) / 2 = 3
  // frames.
  const auto frames =
      static_cast<std::size_t>((whole_samples + layout->channels - 1) / layout->channels);
  Resampler16k resampler(layout->sample_rate, frames);
  // Integers are divided by half their range, 32768 for 16 bits, to bring them to [-1, 1). Floats
  // are taken at their own scale.
  const double scale = layout->is_float ? 1.0 : std::ldexp(1.0, layout->bits - 1);
  in.seekg(static_cast<std::streamoff>(layout->data_offset));
  // Trimmed to whole frames so that none is split between two reads: 24-bit stereo has 6-byte
  // frames, and 65536 - 4 = 65532 bytes hold 10922 of them.
  std::vector<char> block(kReadBlockBytes - kReadBlockBytes % frame_bytes);
  std::uint64_t left = whole_samples * width;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    in.read(block.data(), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    left -= got;
    // A last incomplete frame still counts as a frame of the full channel count.
    for (std::size_t frame = 0; frame < got; frame += frame_bytes) {
      const std::size_t end = std::min(got, frame + frame_bytes);
      double sum = 0;
      for (std::size_t at = frame; at + width <= end; at += width) {
        const char* p = block.data() + at;
        if (layout->is_float) {
          float value;
          std::memcpy(&value, p, sizeof value);
          sum += value;
        } else {
          sum += integer_sample(reinterpret_cast<const unsigned char*>(p), layout->bits);
        }
      }
      // Divides by the full channel count even for a cut frame. For 16-bit stereo, 16384 and 0
      // give 16384 / 2 / 32768 = 0.25.
      resampler.push(static_cast<float>(sum / layout->channels / scale));
    }
    // A short read means that the file ended early; the frames read so far are kept and it is no
    // error.
    if (got < want) break;
  }
  MonoAudio audio;
  audio.source_rate = layout->sample_rate;
  audio.channels = layout->channels;
  // Read before finish, which takes the resampler over as an rvalue.
  audio.source_samples = resampler.pushed();
  audio.samples = std::move(resampler).finish();
  return audio;
}

// Looks at the headers alone, so a file whose sample data is empty or cut short still passes.
bool is_readable_wav(const fs::path& path) {
  std::ifstream in;
  return read_layout(in, path).ok();
}

Result<void> check_onnx_model(const fs::path& path, std::span<const char* const> required) {
  // Answers are kept per path, size and modification time, so a replaced model is examined afresh
  // while an unchanged one is not walked again. Failures are kept in the same way.
  static std::mutex mutex;
  using Key = std::tuple<std::string, std::uintmax_t, fs::file_time_type>;
  static std::map<Key, Result<std::set<std::string>>> answers;
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return fail(fmt::format("cannot read {}: {}", path.string(), error.message()));
  const Key key{path.string(), size, fs::last_write_time(path, error)};
  Result<std::set<std::string>> keys = fail("");
  {
    // The lock covers the walk as well, so two callers asking about the same new file do not both
    // read it. The answer is copied out, and the names are compared after the lock is released.
    std::lock_guard<std::mutex> guard(mutex);
    auto found = answers.find(key);
    if (found == answers.end()) found = answers.emplace(key, onnx_metadata_keys(path)).first;
    keys = found->second;
  }
  if (!keys) return std::move(keys).take_error();
  for (const char* name : required) {
    if (!keys->contains(name)) {
      return fail(fmt::format("{} lacks the metadata \"{}\"", path.string(), name));
    }
  }
  return success();
}

// The cheap checks come first: missing or unusable models are reported before the audio is read
// and resampled. Failures are returned with a prefix that tells which stage stopped.
Result<DiarizeResult> diarize_file(const fs::path& models_dir, const fs::path& path,
                                   std::optional<std::int32_t> num_speakers) {
  const auto segmentation = get_segmentation_model_path(models_dir);
  if (!segmentation) {
    return fail("Segmentation model not found. Download sherpa-onnx-pyannote-segmentation-3-0/"
                "model.onnx to ~/.corvel-voice/models/");
  }
  const auto embedding = get_embedding_model_path(models_dir);
  if (!embedding) {
    return fail("Embedding model not found. Download "
                "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx to ~/.corvel-voice/models/");
  }
  log::info(log::target::kLib, "Diarizing {} with segmentation={}, embedding={}", path.string(),
            segmentation->string(), embedding->string());
  // The toolkit ends the process on a model without its metadata: check before loading.
  if (auto usable = check_onnx_model(*segmentation, kSegmentationKeys); !usable) {
    return fail("Diarization failed: segmentation model unusable: " + usable.error());
  }
  if (auto usable = check_onnx_model(*embedding, kEmbeddingKeys); !usable) {
    return fail("Diarization failed: embedding model unusable: " + usable.error());
  }
  auto audio = read_wav_mono(path);
  if (!audio) return fail("Failed to open WAV file: " + audio.error());
  log::info(log::target::kLib, "Audio: {} samples, {} Hz, {} channels (mixed to mono)",
            audio->source_samples, audio->source_rate, audio->channels);
  if (audio->source_rate != kDiarizationRate) {
    log::info(log::target::kLib, "Resampled from {}Hz to 16000Hz: {} -> {} samples",
              audio->source_rate, audio->source_samples, audio->samples.size());
  }
  if (auto library = sherpa::ensure_library(); !library) {
    return fail("Diarization failed: " + library.error());
  }
  auto ran = sherpa::guarded([&] {
    return run_toolkit(segmentation->string(), embedding->string(), num_speakers, audio->samples);
  });
  // rfind with position 0 tests whether the text starts with the prefix. Messages from run_toolkit
  // already have one and pass unchanged; others, such as those from the guard, get it here, so it
  // does not appear twice.
  if (!ran && ran.error().rfind("Diarization failed: ", 0) != 0 &&
      ran.error().rfind("Failed to create diarizer: ", 0) != 0) {
    return fail("Diarization failed: " + ran.error());
  }
  return ran;
}

// The outer Result tells whether the task delivered an answer, and the inner one is that answer.
// An exception in the work fails the outer; a missing model or unreadable audio fails the inner.
Result<Result<DiarizeResult>> run_diarization_task(const fs::path& models_dir,
                                                   const fs::path& path,
                                                   std::optional<std::int32_t> num_speakers) {
  // The task copies its captures, so the outcome and the error text are shared through pointers to
  // be visible here.
  auto outcome = std::make_shared<std::optional<Result<DiarizeResult>>>();
  auto task_error = std::make_shared<std::string>();
  auto task = runtime::spawn_blocking("diarization", [=] {
    try {
      *outcome = diarize_file(models_dir, path, num_speakers);
    } catch (const std::exception& exception) {
      *task_error = exception.what();
    } catch (...) {
      *task_error = "unknown error";
    }
  });
  // Must come before the outcome is read: it is written on the task without a lock, and joining is
  // what makes the read ordered after the write.
  task.join();
  if (!*outcome) return fail(task_error->empty() ? std::string("task ended early") : *task_error);
  return std::move(**outcome);
}

// Each segment takes the speaker of the single turn that overlaps it longest. A segment from 2 to
// 6 s shares 1 s with a turn from 0 to 3 and 3 s with one from 3 to 8, so the second wins.
// Overlaps are not added up per speaker, and a segment that no turn touches keeps the speaker it
// had.
void assign_speakers_to_segments(std::vector<TranscriptionSegment>& segments,
                                 const std::vector<DiarizeSegment>& turns) {
  if (segments.empty() || turns.empty()) return;
  for (auto& segment : segments) {
    const DiarizeSegment* chosen = nullptr;
    double best = 0;
    for (const auto& turn : turns) {
      const double overlap = std::max(
          0.0, std::min(segment.end, turn.end) - std::max(segment.start, turn.start));
      // The strict comparison keeps the earlier turn in the list on a tie and rules out turns with
      // no overlap, whose value is 0.
      if (overlap > best) {
        best = overlap;
        chosen = &turn;
      }
    }
    if (chosen != nullptr) segment.speaker = fmt::format("Speaker {}", chosen->speaker);
  }
}

}  // namespace corvel::diarization
