/*
 * Reads a whole WAV file into one string and turns it into mono floats. The chunk walk checks the
 * RIFF header, takes the sample format from the "fmt " chunk and stops at "data", handing back a
 * view into the string instead of a copy. Mixing then decodes each sample by that format and
 * averages the channels of each frame. The steps rely on the format having been validated first,
 * since the sample width and channel count are used as divisors.
 */
#include "diarization/embedding_audio.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvel::diarization {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// The cast to unsigned char keeps a byte such as 0xFF from being sign-extended over the higher
// bits. The caller guarantees that at + width lies within the view.
std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

struct Format {
  std::uint16_t tag = 0;  // PCM or float; an extensible header gives its sub-format's
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
};

struct Chunks {
  std::optional<Format> format;
  std::string_view data;  // what the file holds of the "data" chunk
};

// 16 bytes are needed because the bit depth sits in bytes 14 and 15; the extensible form needs 26
// for the sub-format tag at 24. Accepting just these widths and at least one channel keeps the
// later divisions and the frame loop's step from being zero.
Result<Format> parse_format(std::string_view body) {
  if (body.size() < 16) return fail("fmt chunk too short");
  Format format{static_cast<std::uint16_t>(little_endian(body, 0, 2)),
                static_cast<std::uint16_t>(little_endian(body, 2, 2)), little_endian(body, 4, 4),
                static_cast<std::uint16_t>(little_endian(body, 14, 2))};
  if (format.tag == kFormatExtensible) {
    if (body.size() < 26) return fail("extensible fmt chunk too short");
    format.tag = static_cast<std::uint16_t>(little_endian(body, 24, 2));
  }
  const std::uint16_t bits = format.bits_per_sample;
  const bool integer =
      format.tag == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool floating = format.tag == kFormatFloat && bits == 32;
  if (!integer && !floating) {
    return fail("unsupported sample format " + std::to_string(format.tag) + " with " +
                std::to_string(bits) + " bits");
  }
  if (format.channels == 0) return fail("no channels");
  return format;
}

Result<Chunks> walk(std::string_view file) {
  if (file.size() < 12 || file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WAVE") {
    return fail("not a RIFF/WAVE file");
  }
  Chunks chunks;
  for (std::size_t offset = 12; offset + 8 <= file.size();) {
    const std::string_view id = file.substr(offset, 4);
    const std::uint32_t size = little_endian(file, offset + 4, 4);
    // substr cuts the body at the end of the file, so a chunk that claims more than is there
    // yields what is left.
    const std::string_view body = file.substr(offset + 8, size);
    if (id == "fmt ") {
      auto format = parse_format(body);
      if (!format.ok()) return std::move(format).take_error();
      chunks.format = *format;
    } else if (id == "data") {
      if (!chunks.format) return fail("data chunk before the fmt chunk");
      chunks.data = body;
      return chunks;
    }
    // Chunks are padded to an even length: a 5-byte body moves the offset on by 8 + 5 + 1 = 14.
    offset += 8 + static_cast<std::size_t>(size) + size % 2;
  }
  return fail(chunks.format ? "no data chunk" : "no fmt chunk");
}

float sample_at(std::string_view data, std::size_t at, const Format& format) {
  if (format.tag == kFormatFloat) {
    const std::uint32_t bits = little_endian(data, at, 4);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  const std::size_t width = format.bits_per_sample / 8u;
  // For the wider integers, flipping the sign bit and subtracting its weight extends the sign:
  // 24-bit 0xFFFFFF becomes 0x7FFFFF - 0x800000 = -1.
  const std::uint32_t raw = little_endian(data, at, width);
  // 8-bit WAV samples are unsigned around 128; the wider ones are two's complement.
  const std::int64_t value = width == 1 ? static_cast<std::int64_t>(raw) - 128
                                        : static_cast<std::int64_t>(raw ^ (1u << (8 * width - 1))) -
                                              (std::int64_t{1} << (8 * width - 1));
  return static_cast<float>(static_cast<double>(value) /
                            static_cast<double>(std::int64_t{1} << (format.bits_per_sample - 1)));
}

std::vector<float> mix_down(std::string_view data, const Format& format) {
  const std::size_t width = format.bits_per_sample / 8u;
  const std::size_t whole_samples = data.size() / width;
  std::vector<float> out;
  // The extra slot is for a last, incomplete frame: five stereo samples give 5 / 2 + 1 = 3
  // outputs.
  out.reserve(whole_samples / format.channels + 1);
  for (std::size_t first = 0; first < whole_samples; first += format.channels) {
    float sum = 0;
    for (std::size_t i = first; i < std::min(first + format.channels, whole_samples); ++i) {
      sum += sample_at(data, i * width, format);
    }
    out.push_back(sum / static_cast<float>(format.channels));
  }
  return out;
}

}  // namespace

Result<WavSamples> read_wav_samples(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  if (!input) {
    return fail("Failed to open WAV file: " + std::generic_category().message(errno));
  }
  // The chunks' data view points into this string, so it has to stay alive and unchanged until the
  // mix is done.
  const std::string file(std::istreambuf_iterator<char>(input), {});
  auto chunks = walk(file);
  if (!chunks.ok()) return fail("Failed to open WAV file: " + chunks.error());
  return WavSamples{mix_down(chunks->data, *chunks->format), chunks->format->sample_rate};
}

}  // namespace corvel::diarization
