#pragma once
// A body served by a loopback fake whole, or the way broken proxies, cut connections and slow
// hosts deliver it.
#include <cstddef>
#include <string>

#include <httplib.h>

namespace corvel::test {

enum class BodyDelivery {
  WithLength,      // Content-Length and the whole body
  Chunked,         // chunked transfer: no Content-Length
  CloseDelimited,  // no Content-Length: the first `cut_at` bytes, then the connection closes
  ShortLength,     // a Content-Length of `cut_at` and that many bytes
  Truncated,       // announces the whole length, sends `cut_at` bytes and closes the connection
  Trickled,        // announces the whole length and sends 1 KiB every 50 ms
};

// Writes the next piece of `body` from `offset`: at most `piece` bytes, and none past `end`.
// False, ending the body, at `end` or when the client has gone.
bool write_piece(const std::string& body, std::size_t offset, std::size_t end,
                 httplib::DataSink& sink, std::size_t piece = 64 * 1024);

// Sets `response` to serve `body` in 64 KiB pieces (or trickled) as `delivery` says.
void serve_body(httplib::Response& response, std::string body, BodyDelivery delivery,
                std::size_t cut_at, const char* content_type);

}  // namespace corvel::test
