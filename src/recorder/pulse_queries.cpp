/*
 * Asks the server for sources, sinks, playing streams and defaults, and returns plain values. Each
 * query puts an answer on its own stack, passes its address to a libpulse callback and blocks in
 * the connection's wait while the loop's thread fills it in. A shared last step then merges the
 * two ways to fail, a wait that broke off and a request the server refused, into one result. The
 * caller must hold the connection's lock throughout.
 */
#include "recorder/pulse_queries.h"

#include <pulse/error.h>
#include <pulse/introspect.h>

#include <string_view>

namespace corvel::recorder {

namespace {

// Null and empty text both become no value, so callers need to test for absence in one way only.
std::optional<std::string> text_of(const char* text) {
  if (!text || !*text) return std::nullopt;
  return std::string(text);
}

// A query's result as its callbacks on the loop's thread fill it in.
template <class T>
struct Answer {
  // Value-initialised, so a list without entries yields an empty container and not an error.
  T value{};
  int error = PA_OK;  // the server refused the query (a list's end marked as failed)
};

void on_source(pa_context* context, const pa_source_info* info, int end_of_list, void* userdata) {
  auto* answer = static_cast<Answer<std::vector<PulseSource>>*>(userdata);
  // The error code is read inside the callback because a later request on the same context can
  // overwrite it.
  if (end_of_list < 0) answer->error = pa_context_errno(context);
  // List callbacks run once per entry with zero here, then once more with a nonzero mark and no
  // entry to read.
  if (end_of_list || !info) return;
  // The strings are copied because libpulse's info is valid only during the callback. The
  // initialisers are positional and must keep the order of PulseSource's fields.
  answer->value.push_back(PulseSource{info->name, text_of(info->description),
                                      info->monitor_of_sink != PA_INVALID_INDEX, info->sample_spec,
                                      info->channel_map, info->monitor_of_sink,
                                      text_of(pa_proplist_gets(info->proplist, PA_PROP_DEVICE_MASTER_DEVICE)),
                                      info->driver && std::string_view(info->driver).starts_with("module-null-source")});
}

void on_sink_input(pa_context* context, const pa_sink_input_info* info, int end_of_list, void* userdata) {
  auto* answer = static_cast<Answer<std::set<std::uint32_t>>*>(userdata);
  if (end_of_list < 0) answer->error = pa_context_errno(context);
  if (end_of_list || !info) return;
  // Several streams on one sink leave a single index: running streams on sinks 2, 2 and 5 plus a
  // corked one on 7 give {2, 5}.
  if (!info->corked) answer->value.insert(info->sink);
}

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* answer = static_cast<Answer<PulseServerInfo>*>(userdata);
  if (!info) return;
  answer->value.default_source = info->default_source_name ? info->default_source_name : "";
  answer->value.default_sink = info->default_sink_name ? info->default_sink_name : "";
}

void on_sink(pa_context* context, const pa_sink_info* info, int end_of_list, void* userdata) {
  auto* answer = static_cast<Answer<std::optional<std::string>>*>(userdata);
  if (end_of_list < 0) answer->error = pa_context_errno(context);
  if (end_of_list || !info) return;
  answer->value = text_of(info->monitor_source_name);
}

template <class T>
Result<T> finish(Result<void> done, Answer<T>& answer) {
  // A broken wait is reported first, since the answer may then be incomplete.
  if (!done) return std::move(done).take_error();
  if (answer.error != PA_OK) return fail(pa_strerror(answer.error));
  return std::move(answer.value);
}

}  // namespace

Result<std::vector<PulseSource>> query_sources(PulseConnection& connection, WaitLimit limit) {
  Answer<std::vector<PulseSource>> answer;
  // Passing the address of a local is sound because the wait does not return with the operation
  // still running: it cancels it first.
  auto done = connection.wait(pa_context_get_source_info_list(connection.context(), on_source, &answer), limit);
  return finish(std::move(done), answer);
}

Result<PulseServerInfo> query_server_info(PulseConnection& connection, WaitLimit limit) {
  Answer<PulseServerInfo> answer;
  auto done = connection.wait(pa_context_get_server_info(connection.context(), on_server_info, &answer), limit);
  return finish(std::move(done), answer);
}

Result<std::set<std::uint32_t>> query_playing_sinks(PulseConnection& connection, WaitLimit limit) {
  Answer<std::set<std::uint32_t>> answer;
  auto done = connection.wait(
      pa_context_get_sink_input_info_list(connection.context(), on_sink_input, &answer), limit);
  return finish(std::move(done), answer);
}

Result<std::optional<std::string>> query_sink_monitor(PulseConnection& connection, const std::string& sink,
                                                      WaitLimit limit) {
  Answer<std::optional<std::string>> answer;
  auto done = connection.wait(
      pa_context_get_sink_info_by_name(connection.context(), sink.c_str(), on_sink, &answer), limit);
  // Must come before the final step, which would turn the code into a failure. The value is still
  // unset here, so the caller gets a success without a monitor name.
  if (answer.error == PA_ERR_NOENTITY) answer.error = PA_OK;  // no such sink: none
  return finish(std::move(done), answer);
}

}  // namespace corvel::recorder
