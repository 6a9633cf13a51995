/*
 * Watches the audio server for input changes through a subscription on a connection of its own.
 * Source events run the callback directly; a server event only prompts a question about the
 * default source, and the callback runs if the name in the answer differs from the last one seen.
 * That name and the stopping flag are touched with the loop locked or on the loop's thread.
 * Teardown silences the subscription first and then closes the connection.
 */
#include "recorder/device_listener.h"

#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include "recorder/pulse_queries.h"
#include "shell/app_handle.h"
#include "support/log.h"

namespace corvel::recorder {

namespace {

bool is_source_added_or_removed(pa_subscription_event_type_t type) {
  // The event packs two enumerations into one value, and some of their members are zero, so each
  // part is masked out and compared whole rather than tested as a bit.
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  return facility == PA_SUBSCRIPTION_EVENT_SOURCE &&
         (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE);
}

// The server announces a new default device only as "the server changed".
bool is_server_change(pa_subscription_event_type_t type) {
  return (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER;
}

// Wakes the wait in start() once the server has answered the subscription request.
void on_subscribed(pa_context*, int, void* userdata) { static_cast<PulseConnection*>(userdata)->signal(); }

}  // namespace

DeviceChangeListener::DeviceChangeListener(std::unique_ptr<PulseConnection> connection,
                                           std::function<void()> on_change)
    : connection_(std::move(connection)), on_change_(std::move(on_change)) {}

Result<std::unique_ptr<DeviceChangeListener>> DeviceChangeListener::start(std::function<void()> on_change) {
  auto connection = PulseConnection::open("Corvelion device listener");
  if (!connection) return fail("pa_context_subscribe failed: " + connection.error());
  std::unique_ptr<DeviceChangeListener> listener(
      new DeviceChangeListener(std::move(*connection), std::move(on_change)));

  PulseConnection& pulse = *listener->connection_;
  // Declared after the listener, so a failing return unlocks before the listener's destructor
  // takes the lock itself and closes the connection.
  PulseConnection::Lock lock(pulse);
  auto server = query_server_info(pulse);
  if (!server) return fail("pa_context_subscribe failed: " + server.error());
  // The starting point for later comparisons; without it the first server event would look like a
  // new default.
  listener->default_source_ = server->default_source;
  // Installed before subscribing, so events that follow the server's acceptance already have a
  // handler.
  pa_context_set_subscribe_callback(pulse.context(), &DeviceChangeListener::on_event, listener.get());
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
  auto subscribed = pulse.wait(pa_context_subscribe(pulse.context(), mask, on_subscribed, &pulse), std::nullopt);
  if (!subscribed) return fail("pa_context_subscribe failed: " + subscribed.error());
  return listener;
}

DeviceChangeListener::~DeviceChangeListener() {
  {
    PulseConnection::Lock lock(*connection_);
    stopping_ = true;  // a default-source answer may still be on its way
    pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
  }
  // Closed outside the lock, which refers to this connection, and explicitly here: members are
  // destroyed in reverse order, so on_change_ and default_source_ would otherwise go while the
  // loop could still use them.
  connection_.reset();
}

void DeviceChangeListener::on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                                    void* userdata) {
  auto* listener = static_cast<DeviceChangeListener*>(userdata);
  // Removing the default source can run the callback twice, once for the removal and once when the
  // new default is known.
  if (is_source_added_or_removed(type)) listener->on_change_();
  if (is_server_change(type)) listener->check_default_source();
}

void DeviceChangeListener::check_default_source() {
  // Runs on the loop's thread, so the answer is awaited through a callback, not a wait.
  auto on_server_info = [](pa_context*, const pa_server_info* info, void* userdata) {
    auto* listener = static_cast<DeviceChangeListener*>(userdata);
    // No info means the query failed; the last known name then stays for the next comparison.
    if (!info || listener->stopping_) return;
    const std::string now = info->default_source_name ? info->default_source_name : "";
    // The server also reports changes that leave the default source alone, such as another default
    // sink; the equal name ends those here.
    if (now == listener->default_source_) return;
    listener->default_source_ = now;
    listener->on_change_();
  };
  // Dropping this reference does not cancel the request; the answer still arrives through the
  // callback.
  if (pa_operation* operation = pa_context_get_server_info(connection_->context(), on_server_info, this)) {
    pa_operation_unref(operation);
  }
}

Result<void> start_device_change_listener(shell::AppHandle& app) {
  auto listener = DeviceChangeListener::start([&app] {
    log::info("corvel_voice_lib", "Audio input device change detected");
    app.emit("audio-devices-changed", nullptr);
  });
  if (!listener) return std::move(listener).take_error();
  // The listener stays for the life of the process: nothing removes it.
  (void)listener->release();
  return success();
}

}  // namespace corvel::recorder
