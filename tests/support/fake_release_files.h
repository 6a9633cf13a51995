#pragma once
// The speech toolkit's release files on loopback, and tar.bz2 archives made for them with
// libarchive. Any path not set answers 404.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/served_body.h"

namespace corvel::test {

inline constexpr const char* kSegmentationArchivePath =
    "/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/"
    "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
inline constexpr const char* kEmbeddingModelPath =
    "/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
    "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx";
inline constexpr const char* kVadModelPath =
    "/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx";

struct ArchiveEntry {
  std::string path;
  std::string contents;                    // of a regular file
  std::optional<std::string> link_target;  // makes the entry a symbolic link
  unsigned type = 0;                       // another libarchive file type (AE_IFIFO, AE_IFDIR)
  std::uint64_t sparse_size = 0;           // a sparse file of this size: `contents`, then a hole

  static ArchiveEntry file(std::string path, std::string contents) {
    return {std::move(path), std::move(contents), std::nullopt};
  }
  static ArchiveEntry link(std::string path, std::string target) {
    return {std::move(path), "", std::move(target)};
  }
  static ArchiveEntry of_type(std::string path, unsigned type) {
    return {std::move(path), "", std::nullopt, type};
  }
  static ArchiveEntry sparse(std::string path, std::string contents, std::uint64_t size) {
    return {std::move(path), std::move(contents), std::nullopt, 0, size};
  }
};

// A bzip2-compressed tar holding the entries, in order; names are stored as given.
std::string make_tar_bz2(const std::vector<ArchiveEntry>& entries);

// A bzip2-compressed tar whose one file `path` holds `bytes` zeros, made of one small bzip2
// stream of zeros repeated: kilobytes that unpack to as much as asked.
std::string make_tar_bz2_bomb(const std::string& path, std::uint64_t bytes);

class FakeReleaseFiles {
 public:
  FakeReleaseFiles();

  // Serves `body` at `path`, by default with Content-Length in 64 KiB pieces.
  void set_file(const std::string& path, std::string body,
                BodyDelivery delivery = BodyDelivery::WithLength, std::size_t cut_at = 0);
  int requests(const std::string& path) const;
  std::string base_url() const { return server_.base_url(); }

 private:
  mutable std::mutex mutex_;  // guards the members below
  struct File {
    std::string body;
    BodyDelivery delivery;
    std::size_t cut_at;
  };
  std::map<std::string, File> files_;
  std::map<std::string, int> requests_;

  LoopbackServer server_;  // last: serves only once the members it uses exist
};

}  // namespace corvel::test
