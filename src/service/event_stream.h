#pragma once
// The event stream of /process and /chat: "data: {json}" lines, each one SummarizeEvent. Other
// lines (blank, "event:", comments) and data lines that do not parse are skipped.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/line_buffer.h"
#include "service/protocol_records.h"

namespace corvel::service {

using EventHandler = std::function<void(const SummarizeEvent& event)>;

class EventStreamReader {
 public:
  explicit EventStreamReader(EventHandler handler) : handler_(std::move(handler)) {}

  // One piece of the body as it arrived; complete lines are handled at once.
  void feed(std::string_view piece);
  // The body has ended: a last line without a line feed is handled too.
  void finish();

  // The full_text of the last event with done set that carried one; empty when none did.
  const std::string& final_text() const { return final_text_; }
  // The last event with done set, if any.
  const std::optional<SummarizeEvent>& final_event() const { return final_event_; }

 private:
  void handle_line(const std::string& raw_line);

  EventHandler handler_;
  LineBuffer buffer_;
  std::string final_text_;
  std::optional<SummarizeEvent> final_event_;
};

}  // namespace corvel::service
