// A download held to bounds, against a real server on loopback: past its size or slower than its
// pace it stops, says which, and leaves nothing behind.
#include "models/streamed_file_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/loopback_server.h"
#include "support/temp_folder.h"

namespace corvel::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends `pieces` pieces of `size` bytes, `pause` apart, without announcing a length.
void serve_pieces(httplib::Response& response, int pieces, std::size_t size, std::chrono::milliseconds pause) {
  // The provider is called again for each piece. The counter lives in the mutable lambda, so every
  // response counts its own pieces from zero.
  response.set_chunked_content_provider(
      "application/octet-stream", [pieces, size, pause, sent = 0](std::size_t, httplib::DataSink& sink) mutable {
        // The call after the last piece ends the body.
        if (sent++ == pieces) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(pause);
        const std::string piece(size, 'b');
        return sink.write(piece.data(), piece.size());
      });
}

class BoundedDownload : public ::testing::Test {
 protected:
  // Data goes to file.tmp and ends up under the final name, both directly in temp_, so one check
  // for an empty folder covers the two.
  DownloadOutcome fetch(const std::string& path) {
    StreamedFile file;
    file.url = server_.base_url() + path;
    file.written = temp_.path() / "file.tmp";
    file.final_name = temp_.path() / "file";
    file.bounds = bounds_;
    return download_to_file(client_, file);
  }

  test::TempFolder temp_;
  // At most 1000 bytes in size, and at least 1000 bytes a second.
  StreamedFile::Bounds bounds_{1000, {5s, std::chrono::seconds(5), 300ms, 1000}};
  support::HttpClient client_;
  test::LoopbackServer server_{[](httplib::Server& server) {
    server.Get("/announced", [](const httplib::Request&, httplib::Response& response) {
      // One byte over the limit, with its length announced.
      response.set_content(std::string(1001, 'a'), "application/octet-stream");
    });
    server.Get("/unannounced", [](const httplib::Request&, httplib::Response& response) {
      // Twenty pieces of 100 bytes make 2000 with no length announced, so the excess shows only as
      // bytes arrive.
      serve_pieces(response, 20, 100, 0ms);
    });
    server.Get("/trickle", [](const httplib::Request&, httplib::Response& response) {
      // Ten bytes every 50 ms is about 200 a second. The total of 1000 keeps to the size limit, so
      // only the pace can stop it.
      serve_pieces(response, 100, 10, 50ms);
    });
    server.Get("/within", [](const httplib::Request&, httplib::Response& response) {
      // Exactly at the limit, which must still be accepted.
      response.set_content(std::string(1000, 'w'), "application/octet-stream");
    });
  }};
};

TEST_F(BoundedDownload, PastItsSizeOrBelowItsPaceItStopsAndLeavesNothing) {
  struct Case {
    const char* path;
    std::string cause;
  };
  for (const Case& c : {Case{"/announced", "the file is larger than 1000 bytes"},
                        Case{"/unannounced", "the file is larger than 1000 bytes"},
                        Case{"/trickle", "the file arrives slower than 1000 bytes a second"}}) {
    SCOPED_TRACE(c.path);
    const DownloadOutcome outcome = fetch(c.path);
    ASSERT_FALSE(outcome.ok());
    // The step sets a download stopped by its bounds apart from other failures.
    EXPECT_EQ(outcome.failure->step, DownloadFailure::Step::Stopped);
    EXPECT_EQ(outcome.failure->cause, c.cause);
    // All three paths share this folder, so it must be empty after each one.
    EXPECT_TRUE(fs::is_empty(temp_.path()));
  }
}

TEST_F(BoundedDownload, AFileWithinItsBoundsArrivesWhole) {
  const DownloadOutcome outcome = fetch("/within");
  ASSERT_TRUE(outcome.ok()) << outcome.failure->cause;
  EXPECT_EQ(test::read_file(temp_.path() / "file"), std::string(1000, 'w'));
}

}  // namespace
}  // namespace corvel::models
