#pragma once
// Wall-clock time as the system writes it: RFC 3339 in UTC, Unix seconds and milliseconds.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::support {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-16T08:37:20.123456789+00:00"-style text of a moment, UTC.
std::string to_rfc3339(SystemTime moment);
std::string now_rfc3339();

// Reads RFC 3339 text (any offset, optional fraction); none when it does not parse.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

std::int64_t unix_seconds_now();
std::int64_t unix_millis_now();

}  // namespace corvel::support
