#pragma once
// Builds WAV files byte by byte, so a test can lay out its chunks (order, odd sizes, lying
// sizes) exactly as the case needs.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace corvel::test {

inline void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A chunk with its 8-byte header; an odd-sized body gets its pad byte. `claimed_size`
// overrides the size the header states.
inline std::string chunk(const char id[4], const std::string& body,
                         std::int64_t claimed_size = -1) {
  std::string out(id, 4);
  put_le(out, claimed_size < 0 ? body.size() : static_cast<std::uint64_t>(claimed_size), 4);
  out += body;
  if (body.size() % 2 == 1) out.push_back('\0');
  return out;
}

inline std::string fmt_body(std::uint16_t channels, std::uint32_t sample_rate,
                            std::uint16_t bits_per_sample, std::uint16_t format_tag = 1) {
  std::string body;
  const std::uint32_t block_align = channels * (bits_per_sample / 8u);
  put_le(body, format_tag, 2);
  put_le(body, channels, 2);
  put_le(body, sample_rate, 4);
  put_le(body, sample_rate * block_align, 4);
  put_le(body, block_align, 2);
  put_le(body, bits_per_sample, 2);
  return body;
}

// RIFF....WAVE followed by the chunks as given.
inline std::string riff(const std::vector<std::string>& chunks) {
  std::string body = "WAVE";
  for (const std::string& c : chunks) body += c;
  std::string out = "RIFF";
  put_le(out, body.size(), 4);
  return out + body;
}

inline std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (std::int16_t s : samples) put_le(out, static_cast<std::uint16_t>(s), 2);
  return out;
}

inline std::string float32(const std::vector<float>& samples) {
  std::string out;
  for (float s : samples) {
    std::uint32_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    put_le(out, bits, 4);
  }
  return out;
}

// A plain 16-bit WAV of the samples (interleaved when channels > 1).
inline std::string wav16(const std::vector<std::int16_t>& samples, std::uint16_t channels = 1,
                         std::uint32_t sample_rate = 16000) {
  return riff({chunk("fmt ", fmt_body(channels, sample_rate, 16)), chunk("data", pcm16(samples))});
}

}  // namespace corvel::test
