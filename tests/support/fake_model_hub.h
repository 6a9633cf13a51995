#pragma once
// A model hub on loopback: the listing of a repository under /api/models/{repo}/tree/main and its
// files under /{repo}/resolve/main/{path}, each file delivered the way a test asks for.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace corvel::test {

class FakeModelHub {
 public:
  enum class Delivery {
    WithLength,  // Content-Length and the whole body
    Chunked,     // chunked transfer: no Content-Length
    Redirect,    // a 302 to another address that serves the body
    NotFound,    // 404
    Held,        // the first `cut_at` bytes, then the rest only after release_held()
    Truncated,   // announces the whole length, sends `cut_at` bytes and closes the connection
    CloseDelimited,  // no Content-Length: `cut_at` bytes, then the connection closes
    ShortLength,     // a Content-Length of `cut_at` (shorter than listed) and that many bytes
  };

  struct File {
    std::string path;
    std::string body;
    Delivery delivery = Delivery::WithLength;
    std::size_t cut_at = 0;                    // for Held and the cut deliveries
    std::optional<std::uint64_t> listed_size;  // none: the listing gives no "size"
    std::string type = "file";                 // other types are listed but never served
  };

  // A file whose listing gives its real size.
  static File sized(std::string path, std::string body, Delivery delivery = Delivery::WithLength);
  // A file the listing gives no size for.
  static File unsized(std::string path, std::string body, Delivery delivery = Delivery::WithLength);

  FakeModelHub();
  ~FakeModelHub();  // releases held bodies, so the server's handlers can end

  // The repository's listing is made from its files, in order.
  void add_repo(const std::string& repo, std::vector<File> files);
  // Answers the repository's listing with this body instead (an error object, say).
  void set_listing_body(const std::string& repo, std::string body, int status);
  // Holds the repository's listing like a Held file: its first `cut_at` bytes, then silence.
  void hold_listing(const std::string& repo, std::size_t cut_at);
  // Lets held bodies go on.
  void release_held();
  // Waits until a held body has sent its first bytes and holds the rest back (at most the fake's
  // hold limit).
  void wait_until_silent();
  // A held body went on, released or at the end of the fake's own hold limit: until then every
  // held connection has been silent since its first bytes.
  bool silence_ended() const;

  // How often the file was requested.
  int requests(const std::string& repo, const std::string& path) const;
  std::string base_url() const { return server_.base_url(); }

 private:
  struct Repo {
    std::vector<File> files;
    std::optional<std::pair<std::string, int>> listing_override;
    std::optional<std::size_t> listing_held_at;
  };
  void routes(httplib::Server& server);
  void serve_listing(const std::string& repo, httplib::Response& response);
  void serve_file(const std::string& repo, const std::string& path, bool redirected,
                  httplib::Response& response);
  void serve_held(std::string body, std::size_t cut_at, const char* type,
                  httplib::Response& response);
  std::optional<File> find_file(const std::string& repo, const std::string& path) const;

  mutable std::mutex mutex_;  // guards the members below
  std::condition_variable released_changed_;
  std::map<std::string, Repo> repos_;
  std::map<std::string, int> requests_;
  bool released_ = false;
  bool silent_ = false;
  bool silence_ended_ = false;

  LoopbackServer server_;  // last: serves only once the members it uses exist
};

}  // namespace corvel::test
