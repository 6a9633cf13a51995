#include "shell/event_stream.h"

#include <atomic>

namespace corvel::shell {
namespace {

std::atomic<std::uint64_t> next_stream{1};  // 0 stands for an event's plain emissions

}  // namespace

EventStream::EventStream(AppHandle& app, std::string event)
    : app_(app), event_(std::move(event)), id_(next_stream++) {}

EventStream::~EventStream() { app_.end_stream(id_, event_); }

}  // namespace corvel::shell
