/*
 * Answers listing and file requests for the repositories a test has added, and shapes each file's
 * response by its Delivery. Handlers run on server threads and share the maps and the hold flags
 * with the test thread through mutex_. A held response sends its first bytes, sets silent_ and
 * then waits for release_held() or the hold limit. The flags belong to the whole fake, not to one
 * repository, and none is ever reset: once released_ is set, later held bodies flow without a
 * pause.
 */
#include "support/fake_model_hub.h"

#include <algorithm>
#include <chrono>

#include "support/json.h"
#include "support/served_body.h"

namespace corvel::test {

namespace {

// Bounds a held body so a test that never releases it still ends.
constexpr auto kHoldLimit = std::chrono::seconds(30);
constexpr const char* kOctets = "application/octet-stream";

}  // namespace

FakeModelHub::File FakeModelHub::sized(std::string path, std::string body, Delivery delivery) {
  File file = unsized(std::move(path), std::move(body), delivery);
  // Taken from file.body because `body` has been moved from by now.
  file.listed_size = file.body.size();
  return file;
}

FakeModelHub::File FakeModelHub::unsized(std::string path, std::string body, Delivery delivery) {
  File file;
  file.path = std::move(path);
  file.body = std::move(body);
  file.delivery = delivery;
  return file;
}

FakeModelHub::FakeModelHub() : server_([this](httplib::Server& server) { routes(server); }) {}

// Wakes held handlers before server_ is destroyed; its join could otherwise last until kHoldLimit.
FakeModelHub::~FakeModelHub() { release_held(); }

void FakeModelHub::add_repo(const std::string& repo, std::vector<File> files) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Replaces only the files: a listing override or hold set earlier for this repository stays, so
  // these calls can come in either order.
  repos_[repo].files = std::move(files);
}

void FakeModelHub::set_listing_body(const std::string& repo, std::string body, int status) {
  std::lock_guard<std::mutex> guard(mutex_);
  repos_[repo].listing_override = std::pair{std::move(body), status};
}

void FakeModelHub::hold_listing(const std::string& repo, std::size_t cut_at) {
  std::lock_guard<std::mutex> guard(mutex_);
  repos_[repo].listing_held_at = cut_at;
}

void FakeModelHub::wait_until_silent() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns without a sign of which it was when the limit passes instead. The condition variable
  // serves both silent_ and released_, which is why its signals use notify_all().
  released_changed_.wait_for(lock, kHoldLimit, [this] { return silent_; });
}

bool FakeModelHub::silence_ended() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return silence_ended_;
}

void FakeModelHub::release_held() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
  }
  released_changed_.notify_all();
}

int FakeModelHub::requests(const std::string& repo, const std::string& path) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = requests_.find(repo + "/" + path);
  return found == requests_.end() ? 0 : found->second;
}

void FakeModelHub::routes(httplib::Server& server) {
  server.Get(R"(/api/models/(.+)/tree/main)",
             [this](const httplib::Request& request, httplib::Response& response) {
               serve_listing(request.matches[1], response);
             });
  // Must be registered before the general pattern below, which also matches these paths and would
  // take "redirected/" as part of the repository name; the server uses the first pattern that
  // matches.
  server.Get(R"(/redirected/(.+)/resolve/main/(.+))",
             [this](const httplib::Request& request, httplib::Response& response) {
               serve_file(request.matches[1], request.matches[2], true, response);
             });
  server.Get(R"(/(.+)/resolve/main/(.+))",
             [this](const httplib::Request& request, httplib::Response& response) {
               serve_file(request.matches[1], request.matches[2], false, response);
             });
}

void FakeModelHub::serve_listing(const std::string& repo, httplib::Response& response) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto found = repos_.find(repo);
  if (found == repos_.end()) {
    response.status = 404;
    response.set_content(R"({"error":"Repository not found"})", "application/json");
    return;
  }
  // An override wins over a held listing and needs no files: set_listing_body() alone creates the
  // repository.
  if (const auto& override_body = found->second.listing_override) {
    response.status = override_body->second;
    response.set_content(override_body->first, "application/json");
    return;
  }
  Json listing = Json::array();
  for (const File& file : found->second.files) {
    Json entry = {{"type", file.type}, {"oid", "0123abcd"}, {"path", file.path}};
    // Without a listed size the key is left out altogether, not written as null or 0.
    if (file.listed_size) entry["size"] = *file.listed_size;
    listing.push_back(std::move(entry));
  }
  if (const auto cut_at = found->second.listing_held_at) {
    // `listing` is local and `cut_at` a copy, so nothing guarded is read after the unlock.
    lock.unlock();
    serve_held(listing.dump(), *cut_at, "application/json", response);
    return;
  }
  response.set_content(listing.dump(), "application/json");
}

// The caller must hold mutex_; it is not recursive, so this method cannot lock it again. The
// result is a copy that stays valid once the lock is gone, and of two files with the same path the
// first is found.
std::optional<FakeModelHub::File> FakeModelHub::find_file(const std::string& repo,
                                                          const std::string& path) const {
  const auto found = repos_.find(repo);
  if (found == repos_.end()) return std::nullopt;
  for (const File& file : found->second.files) {
    if (file.path == path && file.type == "file") return file;
  }
  return std::nullopt;
}

void FakeModelHub::serve_file(const std::string& repo, const std::string& path, bool redirected,
                              httplib::Response& response) {
  std::optional<File> file;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Counted before the lookup, so requests that end in 404 count too. A followed redirect comes
    // back with the same repository and path, so one download of a Redirect file counts as 2.
    ++requests_[repo + "/" + path];
    file = find_file(repo, path);
  }
  if (!file || file->delivery == Delivery::NotFound) {
    response.status = 404;
    response.set_content("Entry not found", "text/plain");
    return;
  }
  // At the redirected address the file's own delivery is ignored; a Redirect file would otherwise
  // send the client round in a loop. NotFound was answered above and is listed only to complete
  // the switch.
  switch (redirected ? Delivery::WithLength : file->delivery) {
    case Delivery::WithLength:
    case Delivery::NotFound:
      serve_body(response, file->body, BodyDelivery::WithLength, 0, kOctets);
      return;
    case Delivery::Chunked:
      serve_body(response, file->body, BodyDelivery::Chunked, 0, kOctets);
      return;
    case Delivery::Redirect:
      response.set_redirect(base_url() + "/redirected/" + repo + "/resolve/main/" + path);
      return;
    case Delivery::Held: serve_held(file->body, file->cut_at, kOctets, response); return;
    case Delivery::Truncated:
      serve_body(response, file->body, BodyDelivery::Truncated, file->cut_at, kOctets);
      return;
    case Delivery::CloseDelimited:
      serve_body(response, file->body, BodyDelivery::CloseDelimited, file->cut_at, kOctets);
      return;
    case Delivery::ShortLength:
      serve_body(response, file->body, BodyDelivery::ShortLength, file->cut_at, kOctets);
      return;
  }
}

void FakeModelHub::serve_held(std::string body, std::size_t cut_at, const char* type,
                              httplib::Response& response) {
  // Read before the lambda takes the body: the order in which call arguments are evaluated is not
  // fixed. The lambda owns the body because it runs after the handler has returned.
  const std::size_t length = body.size();
  response.set_content_provider(
      length, type,
      [this, body = std::move(body), cut = cut_at](std::size_t offset, std::size_t,
                                                  httplib::DataSink& sink) {
        // With 100 bytes and cut_at 30, calls at offsets 0 to 29 write no further than byte 30;
        // the call at offset 30 waits, then writes towards 100. The lock ends with this block, so
        // no bytes are sent under it.
        if (offset >= cut) {
          std::unique_lock<std::mutex> lock(mutex_);
          silent_ = true;
          released_changed_.notify_all();
          released_changed_.wait_for(lock, kHoldLimit, [this] { return released_; });
          released_ = true;  // the limit ends the hold for good: the rest flows without waits
          silence_ended_ = true;
        }
        return write_piece(body, offset, offset < cut ? cut : body.size(), sink);
      });
}

}  // namespace corvel::test
