/*
 * Turns raw bytes into padded Base64, three at a time, and wraps the result as a data URL for
 * tests that paste images.
 */
#pragma once
// Standard Base64 with padding, written independently of the decoder under test.
#include <cstdint>
#include <string>

namespace corvel::test {

inline std::string base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // The byte goes through uint8_t first, or a negative char would set the upper bits.
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (left > 1) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    if (left > 2) n |= std::uint8_t(bytes[i + 2]);
    text.push_back(kAlphabet[(n >> 18) & 63]);
    text.push_back(kAlphabet[(n >> 12) & 63]);
    text.push_back(left > 1 ? kAlphabet[(n >> 6) & 63] : '=');
    text.push_back(left > 2 ? kAlphabet[n & 63] : '=');
  }
  return text;
}

inline std::string data_url(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + base64(bytes);
}

}  // namespace corvel::test
