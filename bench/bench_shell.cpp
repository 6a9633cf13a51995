/*
 * Both kinds of emission read the thread clock, let the listeners turn the event into deliveries,
 * then share one dispatch that builds and drops the arguments and adds the elapsed time to a
 * running total.
 */
#include "bench_shell.h"

#include <ctime>

#include "shell/shell_window.h"

namespace corvel::bench {

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // 2 s and 500,000,000 ns give 2.5.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

BenchShell::BenchShell(std::initializer_list<const char*> events) {
  for (const char* event : events) listeners_.add("main", event);
}

void BenchShell::emit_impl(std::string_view event, const Json& payload) {
  // Read before the deliveries are built, so their cost counts too.
  const double started = thread_seconds();
  dispatch(event, listeners_.deliver(event, payload), started);
}

void BenchShell::emit_change_impl(std::uint64_t stream, std::string_view event, shell::PayloadChange change) {
  const double started = thread_seconds();
  dispatch(event, listeners_.deliver_change(stream, event, change), started);
}

void BenchShell::end_stream_impl(std::uint64_t stream, std::string_view event) {
  // Ending a stream adds nothing to the measured time.
  listeners_.end_stream(stream, event);
}

void BenchShell::dispatch(std::string_view event, const shell::Deliveries& deliveries, double started) {
  for (const auto& [label, delivery] : deliveries) {
    GVariant* arguments = g_variant_ref_sink(shell::dispatch_arguments(std::string(event), delivery));
    g_variant_unref(arguments);
    // Each delivery overwrites the last; with none, the earlier size stays.
    last_size_ = delivery.payload.size();
  }
  main_seconds_ += thread_seconds() - started;
}

}  // namespace corvel::bench
