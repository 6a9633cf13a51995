#pragma once
// The loopback port of a new server: the first free one of a fixed range.
#include <cstdint>
#include <string>

#include "support/result.h"

namespace corvel::service {

inline constexpr std::uint16_t kFirstPort = 8443;
inline constexpr std::uint16_t kLastPort = 8463;

// Probes kFirstPort..kLastPort in ascending order by opening (and closing at once) a listening
// socket on host:port. Fails with "No available port found in range 8443-8463". The port is only
// free at the moment of the probe; the server binds it itself a moment later.
Result<std::uint16_t> find_available_port(const std::string& host);

}  // namespace corvel::service
