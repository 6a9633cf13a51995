/*
 * Repairs, measures and cuts PCM WAV files by locating their chunks first and touching sample
 * bytes second. Range reads, segment cuts, durations and range copies share walk_layout, whose
 * Layout gives the format and the place of the data; times then become byte offsets into the data,
 * clamped before the read or copy. The header repair and the sound test run walks of their own,
 * because one writes during the walk and the other needs the file left at the samples. Steps
 * within a call share one file position, so the order of seeks, walks and reads matters.
 */
#include "streaming/wav_helpers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "streaming/wav_file.h"
#include "support/log.h"

namespace corvel::streaming {

namespace {

// An even size, so that a 16-bit sample never straddles two blocks: 32,768 bytes are 16,384
// samples, or 1.024 s at 16 kHz.
constexpr std::size_t kSilenceBlockBytes = 32'768;  // about 1 s of 16 kHz mono 16-bit sound
// In raw 16-bit units, where full scale is 32,768; 10 is about 0.03 % of that.
constexpr double kSilenceRms = 10.0;

using wav::File;
using wav::Format;

Error prefixed(const char* what, const std::string& cause) { return fail(what + cause); }

// Opens `path` and checks "RIFF"/"WAVE", with each helper's own texts.
struct OpenTexts {
  const char* open;
  const char* read;
};

// The 12 bytes are the "RIFF" tag, a 4-byte size and the "WAVE" tag. The size is not compared with
// the file, since a recording that is still growing states an outdated one.
Result<File> open_riff(const std::filesystem::path& path, OpenTexts texts) {
  auto file = File::open_read(path);
  if (!file.ok()) return prefixed(texts.open, file.error());
  std::array<char, 12> header{};
  if (const auto read = file->read_exact(header); !read.ok()) {
    return prefixed(texts.read, read.error());
  }
  if (!wav::is_riff_wave(header)) return fail("Not a valid WAV file");
  return file;
}

// What the walk found: the last "fmt " chunk it read and the first "data" chunk.
struct Layout {
  std::optional<Format> format;  // from a body of 16 bytes or more
  // The raw bytes, kept so that extract_wav_segment can repeat the chunk unchanged, including
  // whatever follows the 16 bytes that parse_format needs.
  std::string format_body;
  std::uint32_t byte_rate = 0;  // as the "fmt " chunk states it
  bool has_format = false;      // a "fmt " chunk was read, whatever its size
  bool has_data = false;
  std::uint64_t data_offset = 0;  // of the data's first byte
  std::uint32_t data_size = 0;    // 0 in a recording that is still growing
};

// Headers may claim any size up to 4 GiB: nothing is allocated for bytes the file does not
// hold. The text is the one a short read gives.
Result<void> check_within_file(const File& file, std::uint64_t offset, std::uint64_t length) {
  const auto size = file.size();
  if (!size.ok()) return fail(size.error());
  // Testing the offset first keeps the unsigned subtraction from wrapping, and subtracting instead
  // of adding keeps a huge length from overflowing. With a size of 100 and an offset of 90, a
  // length of 10 passes and 11 fails.
  if (offset > *size || length > *size - offset) return fail("unexpected end of file");
  return success();
}

// The body of the chunk whose header is at `offset`.
Result<std::string> read_body(File& file, std::uint64_t offset, std::uint32_t size) {
  // The 8 bytes skipped are the chunk's 4-byte id and 4-byte size. There is no seek here, so the
  // file must already stand just past that header, as it does when called from a chunk visitor.
  if (auto within = check_within_file(file, offset + 8, size); !within.ok()) {
    return std::move(within).take_error();
  }
  std::string body(size, '\0');
  if (auto read = file.read_exact(body); !read.ok()) return std::move(read).take_error();
  return body;
}

// The one walk of a file's layout, after its RIFF header: it stops once a "fmt " chunk and the
// first "data" chunk are known (so it never reads a growing recording's samples as chunks), or
// after `most_chunks`. The error is the system's, from reading a "fmt " body.
Result<Layout> walk_layout(File& file, int most_chunks = std::numeric_limits<int>::max()) {
  // Not finding a chunk is no error: the walk then returns a Layout with has_format or has_data
  // still false, and callers must test those fields before they use the rest.
  Layout layout;
  int walked = 0;
  auto found = wav::walk_chunks(
      file, [&](std::uint64_t offset, const wav::ChunkHeader& header) -> Result<wav::Step> {
        if (header.is("fmt ")) {
          auto body = read_body(file, offset, header.size);
          if (!body.ok()) return std::move(body).take_error();
          layout.format = wav::parse_format(*body);
          // The byte rate sits at offset 8 of the body, after the format tag, channel count and
          // sample rate (2 + 2 + 4 bytes). A parsed format proves that the body is long enough to
          // read it; a shorter body leaves 0.
          layout.byte_rate = layout.format ? wav::read_u32(*body, 8) : 0;
          // Moved last, because the two reads above still need the body.
          layout.format_body = std::move(*body);
          layout.has_format = true;
        } else if (header.is("data") && !layout.has_data) {
          layout.has_data = true;
          layout.data_offset = offset + 8;
          layout.data_size = header.size;
        }
        const bool known = layout.has_format && layout.has_data;
        // A chunk is counted only while something is still missing. With a limit of 64, the walk
        // ends after the 64th chunk even if neither kind has turned up.
        return known || ++walked == most_chunks ? wav::Step::stop : wav::Step::next;
      });
  if (!found.ok()) return std::move(found).take_error();
  return layout;
}

// --- fix_wav_header -----------------------------------------------------------------------

Result<void> write_u32_at(File& file, std::uint64_t offset, std::uint32_t value,
                          const char* seek_text, const char* write_text) {
  // Both the seek and the write move the file position, so a caller that reads on afterwards has
  // to seek again.
  if (auto sought = file.seek(offset); !sought.ok()) return prefixed(seek_text, sought.error());
  std::string bytes;
  wav::append_u32(bytes, value);
  if (auto written = file.write_all(bytes); !written.ok()) {
    return prefixed(write_text, written.error());
  }
  return success();
}

Result<void> fix_data_size(File& file, std::uint64_t file_size) {
  // Needed because fix_wav_header has just written the RIFF size, which left the position at byte
  // 8, inside the RIFF header.
  if (auto sought = file.seek(wav::kFirstChunkOffset); !sought.ok()) {
    return prefixed("Failed to seek to chunks: ", sought.error());
  }
  auto walked = wav::walk_chunks(
      file,
      [&](std::uint64_t offset, const wav::ChunkHeader& header) -> Result<wav::Step> {
        if (!header.is("data")) return wav::Step::next;
        // Everything after the chunk's 8-byte header counts as data, up to the end of the file.
        // With the chunk at offset 36 in a file of 32,044 bytes, this gives 32,044 - 36 - 8 =
        // 32,000.
        const auto correct = static_cast<std::uint32_t>(file_size - offset - 8);
        if (header.size == correct) return wav::Step::stop;
        log::info(log::target::kStreaming, "Fixing data chunk size: {} -> {}", header.size,
                  correct);
        // The size field follows the 4-byte id, hence offset + 4. The walk must stop after this
        // write, since the position no longer is where the walk left it.
        auto written = write_u32_at(file, offset + 4, correct,
                                    "Failed to seek to data size: ", "Failed to write data size: ");
        if (!written.ok()) return std::move(written).take_error();
        return wav::Step::stop;
      },
      file_size);
  if (!walked.ok()) return std::move(walked).take_error();
  return success();
}

// --- read_wav_samples_range ---------------------------------------------------------------

std::vector<float> frames_to_mono(const std::string& bytes, const Format& format) {
  // The frame size must not be 0, as it divides here and advances the loop below;
  // read_wav_samples_range rejects such formats first. Samples are read as 2 bytes per channel, so
  // the format must also be 16-bit.
  const std::size_t frame = format.frame_size();
  std::vector<float> samples;
  samples.reserve(bytes.size() / frame);
  // An incomplete frame at the end is left out.
  for (std::size_t at = 0; at + frame <= bytes.size(); at += frame) {
    float sum = 0;
    for (std::size_t channel = 0; channel < format.channels; ++channel) {
      sum += static_cast<float>(static_cast<std::int16_t>(wav::read_u16(bytes, at + 2 * channel)));
    }
    // The mean is taken before scaling: a stereo frame of 16,384 and 0 gives 8,192, then 0.25.
    // Dividing by 32,768 maps the lowest sample to exactly -1 and the highest to just under 1.
    samples.push_back(sum / static_cast<float>(format.channels) / 32768.0f);
  }
  return samples;
}

// --- extract_wav_segment ------------------------------------------------------------------

std::string segment_file(const std::string& format_body, const std::string& segment) {
  std::string out = "RIFF";
  // The RIFF size leaves out its own tag and size field. The 20 bytes are "WAVE" (4) and the two
  // chunk headers (8 each): a 16-byte format body with 32,000 bytes of sound states 32,036, in a
  // file of 32,044.
  wav::append_u32(out, static_cast<std::uint32_t>(format_body.size() + segment.size() + 20));
  out += "WAVEfmt ";
  wav::append_u32(out, static_cast<std::uint32_t>(format_body.size()));
  out += format_body;
  out += "data";
  wav::append_u32(out, static_cast<std::uint32_t>(segment.size()));
  out += segment;
  return out;
}

// --- wav_stated_duration ------------------------------------------------------------------

constexpr int kMostChunksWalked = 64;

// --- wav_has_audio ------------------------------------------------------------------------

struct AudioData {
  // Stays at 16 when no "fmt " chunk of at least 16 bytes comes before the data.
  std::uint16_t bits_per_sample = 16;
  std::uint32_t size = 0;
};

// The sample size and the "data" chunk's size, leaving the file at the chunk's first byte.
std::optional<AudioData> find_audio(File& file) {
  std::array<char, 12> riff{};
  if (!file.read_exact(riff).ok()) return std::nullopt;
  AudioData audio;
  auto walked = wav::walk_chunks(
      file, [&](std::uint64_t offset, const wav::ChunkHeader& header) -> Result<wav::Step> {
        if (header.is("data")) {
          audio.size = header.size;
          // Stopping before the body is touched is what leaves the samples next in line for
          // data_has_audio, which does no seek.
          return wav::Step::stop;
        }
        if (header.is("fmt ") && header.size >= 16) {
          auto body = read_body(file, offset, header.size);
          if (!body.ok()) return std::move(body).take_error();
          // The size test above guarantees a body of 16 bytes or more, so the parsed format can be
          // dereferenced unchecked.
          audio.bits_per_sample = wav::parse_format(*body)->bits_per_sample;
        }
        return wav::Step::next;
      });
  if (!walked.ok() || !*walked) return std::nullopt;
  return audio;
}

// RMS of the block's whole 16-bit samples (an odd last byte is left out); nothing without any.
std::optional<double> block_rms(const std::string& block) {
  const std::size_t count = block.size() / 2;
  if (count == 0) return std::nullopt;
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double sample = static_cast<std::int16_t>(wav::read_u16(block, 2 * i));
    // Samples 3 and -4 give (9 + 16) / 2 = 12.5, whose root is about 3.54.
    sum += sample * sample;
  }
  return std::sqrt(sum / static_cast<double>(count));
}

// The whole data is judged, block by block, so speech after a quiet first second still counts.
bool data_has_audio(File& file, const AudioData& audio) {
  double loudest = 0;
  std::uint64_t remaining = audio.size;
  bool first = true;
  // The body runs at least once, so empty data reaches the first-block test below instead of
  // skipping the loop.
  do {
    // Memory stays at one block, however large a size the header claims.
    std::string block(std::min<std::uint64_t>(remaining, kSilenceBlockBytes), '\0');
    if (!file.read_exact(block).ok()) return false;
    if (first && audio.bits_per_sample != 16) return true;
    const auto rms = block_rms(block);
    // Fewer than 2 bytes of data hold no sample. A later block may be that short, as the second
    // one of 32,769 bytes is, and then merely counts as 0.
    if (first && !rms) return false;
    first = false;
    loudest = std::max(loudest, rms.value_or(0));
    // One loud block decides the answer, so the blocks after it are not read.
    if (loudest > kSilenceRms) break;
    remaining -= block.size();
  } while (remaining > 0);
  const bool has_audio = loudest > kSilenceRms;
  log::debug(log::target::kStreaming, "[wav_has_audio] RMS={:.1}, has_audio={}", loudest,
             has_audio);
  return has_audio;
}

}  // namespace

Result<void> fix_wav_header(const std::filesystem::path& path) {
  auto file = File::open_read_write(path);
  if (!file.ok()) return prefixed("Failed to open WAV file: ", file.error());
  const auto size = file->size();
  if (!size.ok()) return prefixed("Failed to get file metadata: ", size.error());
  // 44 bytes is the smallest usual layout: 12 for the RIFF header, 8 + 16 for "fmt " and 8 for the
  // header of "data".
  if (*size <= 43) return fail("File too small to be a valid WAV");
  std::array<char, 12> header{};
  if (auto read = file->read_exact(header); !read.ok()) {
    return prefixed("Failed to read header: ", read.error());
  }
  // Checked before the first write, so a file of another kind is left unchanged.
  if (!wav::is_riff_wave(header)) return fail("Not a valid WAV file");
  if (auto written = write_u32_at(*file, 4, static_cast<std::uint32_t>(*size - 8),
                                  "Failed to seek: ", "Failed to write RIFF size: ");
      !written.ok()) {
    return written;
  }
  return fix_data_size(*file, *size);
}

Result<std::vector<float>> read_wav_samples_range(const std::filesystem::path& path,
                                                  float start_seconds, float end_seconds) {
  auto file = open_riff(path, {"Failed to open WAV: ", "Failed to read RIFF header: "});
  if (!file.ok()) return std::move(file).take_error();
  auto layout = walk_layout(*file);
  if (!layout.ok()) return prefixed("Read fmt: ", layout.error());
  // A data size of 0 is refused here, so a copy of a growing recording needs fix_wav_header first.
  if (!layout->format || layout->format->sample_rate == 0 || layout->data_size == 0) {
    return fail("Invalid WAV: missing fmt or data chunk");
  }
  const Format& format = *layout->format;
  if (format.frame_size() == 0) return fail("Invalid WAV: frame size is 0");

  const std::uint64_t start = wav::time_to_offset(start_seconds, format);
  const std::uint64_t end =
      std::min<std::uint64_t>(wav::time_to_offset(end_seconds, format), layout->data_size);
  // Offsets count from the first data byte. With 96,000 bytes of data, an end of 128,000 is cut to
  // 96,000, and a start of 96,000 gives the empty list, whatever the sample size.
  if (start >= end) return std::vector<float>{};
  if (auto sought = file->seek(layout->data_offset + start); !sought.ok()) {
    return prefixed("Seek to data: ", sought.error());
  }
  if (auto within = check_within_file(*file, layout->data_offset + start, end - start);
      !within.ok()) {
    return prefixed("Read data: ", within.error());
  }
  std::string bytes(end - start, '\0');
  if (auto read = file->read_exact(bytes); !read.ok()) return prefixed("Read data: ", read.error());
  if (format.bits_per_sample != 16) {
    return fail("Unsupported bits_per_sample: " + std::to_string(format.bits_per_sample));
  }
  return frames_to_mono(bytes, format);
}

Result<void> extract_wav_segment(const std::filesystem::path& source,
                                 const std::filesystem::path& destination, float start_seconds,
                                 std::optional<float> end_seconds) {
  auto file = open_riff(source, {"Failed to open source WAV: ", "Failed to read RIFF header: "});
  if (!file.ok()) return std::move(file).take_error();
  auto layout = walk_layout(*file);
  if (!layout.ok()) return prefixed("Failed to read fmt chunk: ", layout.error());
  // A "fmt " chunk below 16 bytes passes this test but leaves the format empty; a default Format
  // then takes its place and goes through the rate check.
  if (!layout->has_format) return fail("No fmt chunk found in WAV");
  if (layout->data_size == 0) return fail("No data chunk found in WAV");
  const Format format = layout->format.value_or(Format{});
  const std::uint64_t bytes_per_second = format.bytes_per_second();
  if (bytes_per_second == 0) {
    return fail(fmt::format(
        "Invalid WAV format: sample_rate={}, channels={}, bits_per_sample={}, bytes_per_second=0",
        format.sample_rate, format.channels, format.bits_per_sample));
  }
  log::debug(log::target::kStreaming, "WAV format: {} channels, {}Hz, {} bits, {} bytes/sec",
             format.channels, format.sample_rate, format.bits_per_sample, bytes_per_second);

  const std::uint64_t start = wav::time_to_offset(start_seconds, format);
  const std::uint64_t end = std::min<std::uint64_t>(
      end_seconds ? wav::time_to_offset(*end_seconds, format) : layout->data_size,
      layout->data_size);
  // Unlike read_wav_samples_range, an empty range is an error here, and the destination is not
  // created.
  if (start >= end) return fail("Segment size is 0");
  if (auto sought = file->seek(layout->data_offset + start); !sought.ok()) {
    return prefixed("Failed to seek to segment: ", sought.error());
  }
  if (auto within = check_within_file(*file, layout->data_offset + start, end - start);
      !within.ok()) {
    return prefixed("Failed to read segment data: ", within.error());
  }
  std::string segment(end - start, '\0');
  if (auto read = file->read_exact(segment); !read.ok()) {
    return prefixed("Failed to read segment data: ", read.error());
  }

  // The destination is created once the whole segment is in memory, so a failed read does not
  // truncate a file already there.
  auto output = File::create(destination);
  if (!output.ok()) return prefixed("Failed to create output WAV: ", output.error());
  if (auto written = output->write_all(segment_file(layout->format_body, segment)); !written.ok()) {
    return prefixed("Write error: ", written.error());
  }
  // Used for the log line alone. It shows the requested end even where the segment was cut at the
  // end of the data.
  const double shown_end =
      end_seconds ? *end_seconds
                  : static_cast<double>(layout->data_size) / static_cast<double>(bytes_per_second);
  log::info(log::target::kStreaming, "Extracted WAV segment: {:.1}s - {:.1}s ({} bytes)",
            start_seconds, shown_end, segment.size());
  return success();
}

std::optional<double> wav_stated_duration(const std::filesystem::path& path) {
  auto file = open_riff(path, {"", ""});
  if (!file.ok()) return std::nullopt;
  const auto stated = walk_layout(*file, kMostChunksWalked);
  const auto size = file->size();
  // A byte rate of 0 stands for a missing, short or zero-rate format, and would divide by zero
  // below. The last test keeps the subtraction of the data offset from wrapping.
  if (!stated.ok() || stated->byte_rate == 0 || !stated->has_data || !size.ok() || *size < stated->data_offset) {
    return std::nullopt;
  }
  // A size of 0 is what a recording that was never closed leaves: its data runs to the end.
  const std::uint64_t rest = *size - stated->data_offset;
  // With 64,000 bytes stated but 48,000 present, at 32,000 bytes per second, the answer is 1.5 s.
  const std::uint64_t data = stated->data_size == 0 ? rest : std::min<std::uint64_t>(stated->data_size, rest);
  return static_cast<double>(data) / stated->byte_rate;
}

bool wav_has_audio(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file.ok()) return false;
  const auto audio = find_audio(*file);
  return audio && data_has_audio(*file, *audio);
}

Result<void> copy_wav_for_range(const std::filesystem::path& source,
                                const std::filesystem::path& destination, float start_seconds,
                                std::optional<float> end_seconds) {
  auto from = File::open_read(source);
  if (!from.ok()) return std::move(from).take_error();
  const auto length = from->size();
  if (!length.ok()) return fail(length.error());
  auto to = File::create(destination);
  if (!to.ok()) return std::move(to).take_error();
  // Setting the length first turns the whole copy into a hole that reads as zeros; the copies
  // below fill parts of it at their original offsets, so times mean the same in both files. The
  // length is taken once, and bytes recorded later are ignored.
  if (auto sized = to->set_length(*length); !sized.ok()) return sized;

  // Without a layout to go by, everything is copied.
  const auto layout = walk_layout(*from);
  if (!layout.ok() || !layout->has_data || !layout->format || layout->format->frame_size() == 0) {
    return to->copy_range_from(*from, 0, *length);
  }
  const std::uint64_t start =
      layout->data_offset + wav::time_to_offset(start_seconds, *layout->format);
  // Bounded by the file's length and not the stated data size, which may be 0 or outdated while
  // the recording grows.
  const std::uint64_t end = std::min(
      *length, end_seconds
                   ? layout->data_offset + wav::time_to_offset(*end_seconds, *layout->format)
                   : *length);
  if (auto header = to->copy_range_from(*from, 0, layout->data_offset); !header.ok()) {
    return header;
  }
  // An empty range still succeeds, with the header in place and a hole behind it.
  if (start >= end) return success();
  return to->copy_range_from(*from, start, end - start);
}

}  // namespace corvel::streaming
