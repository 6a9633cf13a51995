#pragma once
// The limits of one request to the model hub or the release files.
#include <chrono>

namespace corvel::models {

// A download may take as long as its bytes keep coming, but a connection that goes silent ends
// it. Tests pass shorter ones.
struct TransferTiming {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::seconds read_timeout{60};  // no byte for this long ends the request
};

}  // namespace corvel::models
