/*
 * Turns a WAV file into a short list of loudness points. The RIFF header is checked first, then
 * the chunks are walked to learn the sample format and where the audio lies, and only then is the
 * audio loaded whole into memory and averaged stretch by stretch. The steps share one FILE handle
 * and its position, so each either seeks first or relies on where the previous read stopped.
 * Failures travel up as error texts.
 */
#include "history/waveform.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "support/log.h"

namespace corvel::history {
namespace {

constexpr const char* kEndOfFile = "unexpected end of file";

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// Zero means "not found yet": walk_chunks keeps going while channels or data_size is zero, and
// generate_waveform_from_wav turns a zero that remains into an error.
struct WavLayout {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_size = 0;  // as the header claims
};

// Built from single bytes, so the result does not depend on the host's byte order: 0x34 0x12 gives
// 0x1234.
std::uint16_t le16(const unsigned char* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24 would
// not fit a signed int.
std::uint32_t le32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// Must be called right after the failing call, before anything else can change errno.
std::string os_error() { return std::strerror(errno); }

// The cause of a short read: the system's error, or the end of the file.
std::string read_failure(std::FILE* file) { return std::ferror(file) ? os_error() : kEndOfFile; }

bool seek(std::FILE* file, std::uint64_t offset) {
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// Leaves the position at the end of the file, so the next reader has to seek; walk_chunks does so
// before each chunk header.
Result<std::uint64_t> file_size(std::FILE* file) {
  if (fseeko(file, 0, SEEK_END) != 0) return fail(os_error());
  const off_t size = ftello(file);
  if (size < 0) return fail(os_error());
  return static_cast<std::uint64_t>(size);
}

Result<void> read_riff_header(std::FILE* file) {
  unsigned char header[12];
  if (std::fread(header, 1, sizeof header, file) != sizeof header) {
    return fail("Failed to read RIFF header: " + read_failure(file));
  }
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
    return fail("Not a valid WAV file");
  }
  return success();
}

Result<void> read_fmt_chunk(std::FILE* file, std::uint64_t chunk_size, std::uint64_t end_of_file,
                            WavLayout& layout) {
  // Only the first 16 bytes are used, but the whole chunk must be there.
  const auto here = ftello(file);
  // The position is just past the 8-byte chunk header here, so adding chunk_size gives the end of
  // the chunk.
  if (here < 0 || static_cast<std::uint64_t>(here) + chunk_size > end_of_file) {
    return fail(std::string("Failed to read fmt chunk: ") + kEndOfFile);
  }
  // Too short to hold the fields: the layout stays untouched, and the walk goes on looking for
  // another format chunk.
  if (chunk_size < 16) return success();
  unsigned char fmt[16];
  if (std::fread(fmt, 1, sizeof fmt, file) != sizeof fmt) {
    return fail("Failed to read fmt chunk: " + read_failure(file));
  }
  layout.channels = le16(fmt + 2);
  layout.sample_rate = le32(fmt + 4);
  layout.bits_per_sample = le16(fmt + 14);
  return success();
}

// Walks the chunks from byte 12 until the format and a non-empty data chunk are known.
Result<WavLayout> walk_chunks(std::FILE* file, std::uint64_t end_of_file) {
  WavLayout layout;
  std::uint64_t position = 12;
  // The two chunks may come in either order, and an empty data chunk does not end the search.
  while (layout.channels == 0 || layout.data_size == 0) {
    if (!seek(file, position)) return fail("Failed to seek to chunk: " + os_error());
    unsigned char header[8];
    // Running out of chunks is no error here; the caller sees from the layout what was not found.
    if (std::fread(header, 1, sizeof header, file) != sizeof header) break;
    const std::uint32_t size = le32(header + 4);
    if (std::memcmp(header, "fmt ", 4) == 0) {
      if (auto read = read_fmt_chunk(file, size, end_of_file, layout); !read) {
        return std::move(read).take_error();
      }
    } else if (std::memcmp(header, "data", 4) == 0) {
      layout.data_size = size;
      layout.data_offset = position + 8;
    }
    // Widened to 64 bits so that a size near 4 GiB cannot wrap. The position grows by at least 8
    // each time, so the walk ends. A 17-byte chunk at 12 leads to 12 + 8 + 17 = 37, padded to 38.
    position += 8 + std::uint64_t{size};
    if (position % 2 == 1) ++position;  // the pad byte of an odd-sized chunk
  }
  return layout;
}

float sample_magnitude(const unsigned char* sample, std::uint32_t bytes_per_sample) {
  if (bytes_per_sample == 2) {
    // Dividing by 32768 maps the most negative sample, -32768, to exactly 1.
    return std::abs(static_cast<float>(static_cast<std::int16_t>(le16(sample))) / 32768.0f);
  }
  if (bytes_per_sample == 4) {
    const std::uint32_t bits = le32(sample);
    float value;
    // Copying the bits reinterprets them as a float without breaking the aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return std::abs(value);
  }
  return 0.0f;
}

// Neither bytes_per_sample nor channels may be zero, as their product is a divisor; the caller
// checks both. With 48000 frames the step is 240 and each of the 200 points averages 240 frames.
// With 450 frames the step is 2, and the points cover the first 400. With 50 frames the step is
// raised to 1 and 50 points come out.
std::vector<float> points_of(const std::vector<unsigned char>& data, std::uint32_t bytes_per_sample,
                             std::uint32_t channels) {
  const std::uint64_t frame_bytes = std::uint64_t{bytes_per_sample} * channels;
  const std::uint64_t frames = data.size() / frame_bytes;
  const std::uint64_t step = std::max<std::uint64_t>(frames / kWaveformPoints, 1);
  std::vector<float> points;
  float loudest = 0.0f;
  for (std::uint64_t k = 0; k < kWaveformPoints; ++k) {
    const std::uint64_t first = k * step;
    // Ends the list early for short audio, and also guarantees that end is greater than first, so
    // the average below never divides by zero.
    if (first >= frames) break;
    const std::uint64_t end = std::min((k + 1) * step, frames);
    double sum = 0.0;
    for (std::uint64_t frame = first; frame < end; ++frame) {
      // The start of a frame is its first channel's sample; the other channels are stepped over.
      sum += sample_magnitude(data.data() + frame * frame_bytes, bytes_per_sample);
    }
    const auto point = static_cast<float>(sum / static_cast<double>(end - first));
    loudest = std::max(loudest, point);
    points.push_back(point);
  }
  // Silent audio has no peak to scale by, and dividing by it would turn the zeros into NaN.
  if (loudest > 0.0f) {
    for (float& point : points) point /= loudest;
  }
  return points;
}

}  // namespace

Result<std::vector<float>> generate_waveform_from_wav(const std::string& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail("Failed to open audio file: " + os_error());
  if (auto header = read_riff_header(file.get()); !header) return std::move(header).take_error();
  auto end_of_file = file_size(file.get());
  if (!end_of_file) return fail("Failed to seek to chunk: " + end_of_file.error());

  auto layout = walk_chunks(file.get(), *end_of_file);
  if (!layout) return std::move(layout).take_error();
  const std::uint32_t bytes_per_sample = layout->bits_per_sample / 8;
  // Fewer than 8 bits would give 0 bytes per sample and a division by zero in points_of.
  if (layout->bits_per_sample < 8 || layout->channels == 0) {
    return fail(fmt::format("Invalid WAV format: channels={}, bits_per_sample={}, bytes_per_sample={}",
                            layout->channels, layout->bits_per_sample, bytes_per_sample));
  }
  if (layout->data_size == 0) return fail("No data chunk found in WAV");
  log::debug(log::target::kHistory, "WAV format: {} channels, {}Hz, {} bits/sample, {} bytes data",
             layout->channels, layout->sample_rate, layout->bits_per_sample, layout->data_size);

  // A header may claim more than was ever written (a recording cut short).
  const std::uint64_t present =
      layout->data_offset < *end_of_file ? *end_of_file - layout->data_offset : 0;
  // When the file stops right after the data header, this is empty, the read of 0 bytes succeeds
  // and the result is an empty list.
  std::vector<unsigned char> data(std::min(layout->data_size, present));
  if (!seek(file.get(), layout->data_offset)) return fail("Failed to seek to data: " + os_error());
  if (std::fread(data.data(), 1, data.size(), file.get()) != data.size()) {
    return fail("Failed to read audio data: " + read_failure(file.get()));
  }
  return points_of(data, bytes_per_sample, layout->channels);
}

}  // namespace corvel::history
