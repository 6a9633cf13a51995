#pragma once
// One response body streamed chunk by chunk into a file, for the model-hub files and the speaker
// and voice-activity release files. The body is never held whole in memory and the HTTP client's
// chunks are written as they come. Callers turn a failure into their own texts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "models/transfer_timing.h"
#include "support/http_client.h"
#include "support/transfer_pace.h"

namespace corvel::models {

inline constexpr const char* kUserAgent = "Corvelion/1.0";

// The timing's limits on a GET of `url` with the user agent "Corvelion/1.0".
support::HttpRequest download_request(std::string url, const TransferTiming& timing);

struct StreamedFile {
  std::string url;
  // Created (or truncated) once a 2xx head has arrived; nothing is written for another status.
  std::filesystem::path written;
  // When set, `written` is renamed to this once the body is complete and flushed, so no
  // half-written file ever carries the final name.
  std::optional<std::filesystem::path> final_name;
  // Set from another thread to end the transfer at once, also while it waits for a byte
  // (Step::Stopped).
  const support::CancelFlag* cancel = nullptr;
  // After each chunk is written: the bytes of this file so far, the chunk's length and the
  // response's content length (0 when it gave none).
  std::function<void(std::uint64_t received, std::size_t chunk, std::uint64_t expected)> on_chunk;
  // For a file from a host that is not trusted with the disk: past `max_bytes` (announced or
  // received), or slower than the pace, the download stops (Step::Stopped, saying which); and
  // whatever ends it, a failed download leaves nothing under `written`. The pace's limits on
  // connecting and on a stall take the place of the timing's.
  struct Bounds {
    std::uint64_t max_bytes = 0;
    support::TransferPace pace;
  };
  std::optional<Bounds> bounds;
  TransferTiming timing{};
  // The file is whole only with at least as many bytes as the response's Content-Length and as
  // `known_size` (a listing's): a body that ends short of either is a Step::Stream failure, and
  // never gets the final name.
  std::optional<std::uint64_t> known_size;
  // A response that states no length (close-delimited) fails at its head: a cut could not be
  // told from its end.
  bool length_required = false;
};

struct DownloadFailure {
  enum class Step { Send, Status, CreateFile, Stream, Write, Flush, Rename, Stopped };
  Step step;
  std::string cause;  // the client's or the file system's text, or why the body is not whole;
                      // empty for Status and a cancel
  int status = 0;     // the response status, for Step::Status
};

struct DownloadOutcome {
  std::uint64_t received = 0;  // body bytes written
  std::optional<DownloadFailure> failure;
  bool ok() const { return !failure.has_value(); }
};

// GETs `file.url` with its timing's limits (or its bounds') and redirects followed. A file that
// fails midway stays under its `written` name, unless it has bounds.
DownloadOutcome download_to_file(support::HttpClient& client, const StreamedFile& file);

}  // namespace corvel::models
