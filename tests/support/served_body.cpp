/*
 * Hands a body held in memory to httplib as a content provider that delivers it whole, cut short
 * or slowly. The provider owns the body, because the library calls it after the handler has
 * returned. Each call passes the offset reached so far, and write_piece sends the next slice from
 * there. A provider that returns false makes the library give up the response and close the
 * connection.
 */
#include "support/served_body.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace corvel::test {

namespace {

constexpr std::size_t kTricklePieceBytes = 1024;
constexpr auto kTricklePause = std::chrono::milliseconds(50);

}  // namespace

bool write_piece(const std::string& body, std::size_t offset, std::size_t end,
                 httplib::DataSink& sink, std::size_t piece) {
  if (offset >= end) return false;
  return sink.write(body.data() + offset, std::min(piece, end - offset));
}

void serve_body(httplib::Response& response, std::string body, BodyDelivery delivery,
                std::size_t cut_at, const char* content_type) {
  // Read before `body` is moved into a provider below; afterwards its size would be lost.
  const std::size_t whole = body.size();
  const std::size_t cut = std::min(cut_at, whole);
  switch (delivery) {
    case BodyDelivery::WithLength:
    case BodyDelivery::ShortLength:
    case BodyDelivery::Truncated: {
      const std::size_t stated = delivery == BodyDelivery::ShortLength ? cut : whole;
      // For a 25-byte body and a `cut_at` of 10, Truncated states 25 and sends 10: the call at
      // offset 10 returns false and the client is left 15 bytes short.
      const std::size_t sent = delivery == BodyDelivery::WithLength ? whole : cut;
      response.set_content_provider(
          stated, content_type,
          [body = std::move(body), sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return write_piece(body, offset, sent, sink);
          });
      return;
    }
    case BodyDelivery::Chunked:
    case BodyDelivery::CloseDelimited: {
      const std::size_t sent = delivery == BodyDelivery::Chunked ? whole : cut;
      auto provider = [body = std::move(body), sent](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= sent) {
          // With no length stated, the library learns of the end only through done().
          sink.done();
          return true;
        }
        return write_piece(body, offset, sent, sink);
      };
      if (delivery == BodyDelivery::Chunked) {
        response.set_chunked_content_provider(content_type, std::move(provider));
      } else {
        response.set_content_provider(content_type, std::move(provider));
      }
      return;
    }
    case BodyDelivery::Trickled:
      // Ends once the client goes away: a write to a closed connection fails.
      response.set_content_provider(
          whole, content_type,
          [body = std::move(body)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(kTricklePause);
            return write_piece(body, offset, body.size(), sink, kTricklePieceBytes);
          });
      return;
  }
}

}  // namespace corvel::test
