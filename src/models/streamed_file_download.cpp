/*
 * Streams one GET response into a file and reports the bytes written and, on failure, the step
 * that failed. download_to_file lends one BodyWriter to the client for the transfer: on_head
 * judges the response and opens the file, on_data writes each chunk, and finish settles the
 * outcome once the stream has returned. A handler stops the transfer by recording a reason and
 * returning false. The final name is given only after the length check, the flush and the close
 * have succeeded, in that order.
 */
#include "models/streamed_file_download.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace corvel::models {

namespace fs = std::filesystem;

namespace {

// Covers the paths that give the file up. The result of fclose is lost here, so a complete body is
// closed through flush_and_close instead.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using OutputFile = std::unique_ptr<std::FILE, FileCloser>;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// The stream handlers' state for one transfer. A handler that stops the transfer records why,
// since the client then only reports that the caller stopped it.
class BodyWriter {
 public:
  explicit BodyWriter(const StreamedFile& file) : file_(file) {
    if (file_.bounds) rate_.emplace(file_.bounds->pace);
  }

  bool on_head(const support::HttpResponse& head) {
    head_seen_ = true;
    if (!is_success(head.status)) return stop({DownloadFailure::Step::Status, "", head.status});
    if (file_.length_required && !head.content_length) {
      return stop({DownloadFailure::Step::Stream,
                   "the response states no length, so a cut file could not be told"});
    }
    expected_ = head.content_length.value_or(0);
    if (rate_) rate_->open();
    if (file_.bounds && expected_ > file_.bounds->max_bytes) return stop_too_large();
    // Opened last, so a response refused above neither creates nor truncates the file.
    output_.reset(std::fopen(file_.written.c_str(), "wb"));
    if (!output_) return stop({DownloadFailure::Step::CreateFile, errno_text(errno)});
    return true;
  }

  bool on_data(std::string_view chunk) {
    // Tested before writing, and needed even after the check on the announced length, which may be
    // absent or too low. With a limit of 1000 and 900 received, a chunk of 100 is written and one
    // of 101 stops the transfer with none of it written.
    if (file_.bounds && received_ + chunk.size() > file_.bounds->max_bytes) return stop_too_large();
    if (rate_ && !rate_->admit(chunk.size())) {
      return stop({DownloadFailure::Step::Stopped,
                   "the file arrives slower than " + std::to_string(file_.bounds->pace.min_bytes_per_second) +
                       " bytes a second"});
    }
    // Writes are buffered, so a full disk may show up here or only in flush_and_close.
    if (std::fwrite(chunk.data(), 1, chunk.size(), output_.get()) != chunk.size()) {
      return stop({DownloadFailure::Step::Write, errno_text(errno)});
    }
    // Counted only after the whole chunk was accepted, so a chunk that failed midway is not
    // included.
    received_ += chunk.size();
    if (file_.on_chunk) file_.on_chunk(received_, chunk.size(), expected_);
    return true;
  }

  // A download held to bounds leaves nothing behind when it fails.
  DownloadOutcome finish(const Result<support::HttpResponse>& transfer) {
    DownloadOutcome result = settle(transfer);
    if (file_.bounds && !result.ok()) {
      // Closes the file before removing it; does nothing when it was never opened or
      // flush_and_close has already taken the handle.
      output_.reset();
      std::error_code ignored;
      fs::remove(file_.written, ignored);
    }
    return result;
  }

 private:
  // The order runs from the most specific reason to the least: a handler's own, then a cancel,
  // then whether a head ever came, which separates Send from Stream. The cancel flag counts only
  // when the transfer failed, so one set after the last byte does not discard a complete file.
  DownloadOutcome settle(const Result<support::HttpResponse>& transfer) {
    if (failure_) return outcome(std::move(failure_));
    if (!transfer && file_.cancel != nullptr && file_.cancel->load()) {
      return outcome(DownloadFailure{DownloadFailure::Step::Stopped, ""});
    }
    if (!transfer && !head_seen_) {
      return outcome(DownloadFailure{DownloadFailure::Step::Send, transfer.error()});
    }
    if (!transfer) {
      return outcome(DownloadFailure{DownloadFailure::Step::Stream,
                                     transfer.error() + received_of_whole()});
    }
    // A proxy that cuts a close-delimited body, or states a shorter length than the file has,
    // ends the transfer as if it were complete.
    if (received_ < whole_size()) {
      return outcome(DownloadFailure{DownloadFailure::Step::Stream,
                                     "the file ended" + received_of_whole()});
    }
    if (auto failure = flush_and_close()) return outcome(std::move(failure));
    if (file_.final_name) {
      std::error_code error;
      // Replaces a file already under the final name in one step. Both names must be on the same
      // file system, or the rename fails.
      fs::rename(file_.written, *file_.final_name, error);
      if (error) return outcome(DownloadFailure{DownloadFailure::Step::Rename, error.message()});
    }
    return outcome(std::nullopt);
  }

  // The larger claim counts: a Content-Length of 4096 with a listed size of 5000 gives 5000, so a
  // body of 4096 bytes is too short. With neither known this is 0 and a body of any length passes.
  std::uint64_t whole_size() const { return std::max(expected_, file_.known_size.value_or(0)); }

  // " after 100 of 4096 bytes", when the whole size is known.
  std::string received_of_whole() const {
    if (whole_size() == 0) return "";
    return " after " + std::to_string(received_) + " of " + std::to_string(whole_size()) +
           " bytes";
  }

  bool stop(DownloadFailure failure) {
    failure_ = std::move(failure);
    return false;
  }
  bool stop_too_large() {
    return stop({DownloadFailure::Step::Stopped,
                 "the file is larger than " + std::to_string(file_.bounds->max_bytes) + " bytes"});
  }

  // Flushed to the disk before any rename, so a crash cannot leave a short file under the
  // final name.
  std::optional<DownloadFailure> flush_and_close() {
    // Ownership is taken out first because fclose ends the handle even when it fails, and the
    // deleter must not close it again.
    std::FILE* file = output_.release();
    const bool flushed = std::fflush(file) == 0 && ::fsync(fileno(file)) == 0;
    // Saved before fclose, which runs even after a failed flush and may overwrite errno.
    const int flush_error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!flushed || !closed) {
      return DownloadFailure{DownloadFailure::Step::Flush,
                             errno_text(flushed ? errno : flush_error)};
    }
    return std::nullopt;
  }

  DownloadOutcome outcome(std::optional<DownloadFailure> failure) const {
    return DownloadOutcome{received_, std::move(failure)};
  }

  // Held by reference, so the StreamedFile must outlive the writer.
  const StreamedFile& file_;
  OutputFile output_;
  bool head_seen_ = false;
  std::uint64_t expected_ = 0;
  std::uint64_t received_ = 0;
  std::optional<DownloadFailure> failure_;
  std::optional<support::RateWindow> rate_;
};

}  // namespace

support::HttpRequest download_request(std::string url, const TransferTiming& timing) {
  support::HttpRequest request;
  request.url = std::move(url);
  request.user_agent = kUserAgent;
  request.connect_timeout = timing.connect_timeout;
  request.read_timeout = timing.read_timeout;
  return request;
}

DownloadOutcome download_to_file(support::HttpClient& client, const StreamedFile& file) {
  support::HttpRequest request = download_request(file.url, file.timing);
  if (file.bounds) file.bounds->pace.apply_to(request);
  BodyWriter writer(file);
  support::StreamHandlers handlers;
  // Both handlers refer to the local writer, so they must not be called once stream has returned.
  handlers.on_head = [&writer](const support::HttpResponse& head) { return writer.on_head(head); };
  handlers.on_data = [&writer](std::string_view chunk) { return writer.on_data(chunk); };
  return writer.finish(client.stream(request, handlers, file.cancel));
}

}  // namespace corvel::models
