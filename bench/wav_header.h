#pragma once
// The 44-byte header of a 16 kHz mono 16-bit WAV as the benchmarks write their audio; a running
// recording's header has the sizes 0.
#include <cstdint>
#include <fstream>

namespace corvel::bench {

inline void put_u32(std::ofstream& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.put(static_cast<char>(value >> shift));
}

inline void write_wav_header(std::ofstream& out, std::uint32_t data_bytes, bool running = false) {
  out.write("RIFF", 4);
  put_u32(out, running ? 0 : 36 + data_bytes);
  out.write("WAVEfmt ", 8);
  put_u32(out, 16);
  const char format[16] = {1, 0,          1, 0, char(0x80), char(0x3e), 0,  0,
                           0, char(0x7d), 0, 0, 2,          0,          16, 0};
  out.write(format, sizeof format);
  out.write("data", 4);
  put_u32(out, running ? 0 : data_bytes);
}

}  // namespace corvel::bench
