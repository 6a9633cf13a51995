// Every WAV helper on one file of arbitrary bytes: none may crash, throw, read out of bounds or
// allocate for sizes the file does not hold (the run's malloc limit catches that).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "diarization/embedding_audio.h"
#include "streaming/wav_helpers.h"

namespace {

// An anonymous in-memory file reachable by path.
struct MemoryFile {
  explicit MemoryFile(const char* name) : fd(::memfd_create(name, MFD_CLOEXEC)) {
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~MemoryFile() { ::close(fd); }
  void fill(const std::uint8_t* data, std::size_t size) const {
    (void)::ftruncate(fd, 0);
    for (std::size_t done = 0; done < size;) {
      const ssize_t put = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
  }
  int fd;
  std::string path;
};

float seconds_at(const std::uint8_t* data, std::size_t size, std::size_t at) {
  if (at + 4 > size) return 0.5f * static_cast<float>(at);
  float value;
  std::memcpy(&value, data + at, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvel::streaming;
  static const MemoryFile input("wav-in");
  static const MemoryFile output("wav-out");
  static const MemoryFile copy("wav-copy");
  // Times from the last bytes, so the header at the front stays the fuzzer's own.
  const float start = seconds_at(data, size, size >= 8 ? size - 8 : size);
  const float end = seconds_at(data, size, size >= 4 ? size - 4 : size);

  input.fill(data, size);
  (void)read_wav_samples_range(input.path, start, end);
  (void)extract_wav_segment(input.path, output.path, start, end);
  (void)extract_wav_segment(input.path, output.path, start, std::nullopt);
  (void)wav_has_audio(input.path);
  (void)copy_wav_for_range(input.path, copy.path, start, end);
  (void)corvel::diarization::read_wav_samples(input.path);
  (void)fix_wav_header(input.path);
  (void)read_wav_samples_range(input.path, start, end);
  return 0;
}
