#pragma once
// A producer's own run of one event's payloads, for a payload that repeats a long transcript: each
// update is said as what changed since the stream's update before, so the cost of an update
// follows what changed and not the transcript's length. Pages see whole payloads as always.
// One thread at a time; the stream ends with the object.
#include <cstdint>
#include <string>

#include "shell/app_handle.h"
#include "shell/payload_change.h"

namespace corvel::shell {

class EventStream {
 public:
  EventStream(AppHandle& app, std::string event);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The first update keeps nothing; each later one keeps parts of the one before.
  void emit(PayloadChange change) { app_.emit_change(id_, event_, std::move(change)); }

 private:
  AppHandle& app_;
  std::string event_;
  std::uint64_t id_;
};

}  // namespace corvel::shell
