#pragma once
// Reads back the 16-bit mono WAV files the recorder writes: the header fields as they lie on
// disk and the samples after the 44-byte header.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corvel::recorder::testing {

struct WavFile {
  std::string riff, wave, fmt, data;  // the four chunk tags
  std::uint32_t riff_size = 0;
  std::uint32_t fmt_size = 0;
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
  std::uint32_t data_size = 0;
  std::uint64_t file_size = 0;
  std::vector<std::int16_t> samples;  // every whole sample after the header
};

inline std::vector<char> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline WavFile read_wav(const std::filesystem::path& path) {
  const std::vector<char> bytes = read_bytes(path);
  WavFile wav;
  wav.file_size = bytes.size();
  if (bytes.size() < 44) return wav;
  auto u32 = [&](std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
  };
  auto u16 = [&](std::size_t at) {
    std::uint16_t value;
    std::memcpy(&value, bytes.data() + at, 2);
    return value;
  };
  auto tag = [&](std::size_t at) { return std::string(bytes.data() + at, 4); };
  wav.riff = tag(0);
  wav.riff_size = u32(4);
  wav.wave = tag(8);
  wav.fmt = tag(12);
  wav.fmt_size = u32(16);
  wav.format = u16(20);
  wav.channels = u16(22);
  wav.sample_rate = u32(24);
  wav.byte_rate = u32(28);
  wav.block_align = u16(32);
  wav.bits = u16(34);
  wav.data = tag(36);
  wav.data_size = u32(40);
  wav.samples.resize((bytes.size() - 44) / 2);
  if (!wav.samples.empty()) std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * 2);
  return wav;
}

// A recording still being written: some audio is on disk, and the header's sizes describe it
// but its last second or so (the file stays a valid WAV if the writer dies). The header was read
// before the rest of the file, so what arrived meanwhile may add to the lag: one second more.
inline bool header_follows_the_audio(const WavFile& wav) {
  const std::uint64_t on_disk = wav.file_size - 44;
  return wav.data_size > 0 && wav.riff_size == wav.data_size + 36 && wav.data_size <= on_disk &&
         on_disk - wav.data_size <= 2 * std::uint64_t{wav.byte_rate};
}

}  // namespace corvel::recorder::testing
