/*
 * Pieces of the body go through the line buffer to the parser, and each parsed event reaches the
 * handler before feed or finish returns; finish belongs after the last feed.
 */
#include "service/event_stream.h"

#include "support/utf8.h"

namespace corvel::service {

namespace {
constexpr std::string_view kDataPrefix = "data: ";
}

void EventStreamReader::feed(std::string_view piece) {
  buffer_.append(piece);
  while (auto line = buffer_.next_line()) handle_line(*line);
}

void EventStreamReader::finish() {
  if (auto rest = buffer_.take_rest()) handle_line(*rest);
}

void EventStreamReader::handle_line(const std::string& raw_line) {
  const std::string line = utf8::trim(utf8::sanitize(raw_line));
  if (!std::string_view(line).starts_with(kDataPrefix)) return;
  auto event = parse_summarize_event(std::string_view(line).substr(kDataPrefix.size()));
  if (!event) return;
  if (event->done) {
    // A done event without full_text keeps the earlier text but still replaces final_event_.
    if (event->full_text) final_text_ = *event->full_text;
    final_event_ = *event;
  }
  if (handler_) handler_(*event);
}

}  // namespace corvel::service
