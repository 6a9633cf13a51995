/*
 * Imitates a desktop shell in memory: windows, tray, monitor and exit status are plain data, and
 * requests change that data and leave a record. Two paths meet here. Work for the main thread goes
 * through a queue that one loop thread empties in order, while the *_impl methods change state
 * directly on the calling thread under a single mutex. One condition variable announces queued
 * work, finished work, emitted events and exit, so every waiter rechecks its own predicate.
 * Handlers run without the mutex held, which lets them call back into the shell.
 */
#include "shell/headless_shell.h"

#include <atomic>
#include <future>
#include <iostream>

#include "shell/open_url.h"

namespace corvel::shell {

namespace {

Error no_window(std::string_view label) { return fail("Window " + std::string(label) + " not found"); }

}  // namespace

HeadlessShell::HeadlessShell(ShellConfig config, Options options)
    : config_(std::move(config)), options_(options), loop_thread_([this] { loop(); }) {}

// Setting the flag under the mutex keeps the loop from missing it between testing its predicate
// and going to sleep. The join then lasts until the queue is empty, so queued work still finds the
// members alive.
HeadlessShell::~HeadlessShell() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  loop_thread_.join();
}

void HeadlessShell::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything queued has run
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    // Work runs unlocked because it may emit, open windows or post more work, and each of those
    // takes this non-recursive mutex.
    lock.unlock();
    try {
      work();
    } catch (const std::exception& error) {
      std::cerr << "HeadlessShell: main-thread work threw: " << error.what() << "\n";
    }
    lock.lock();
    // Counted after a throw as well, otherwise drain() would wait forever for an item that failed.
    ++done_total_;
    changed_.notify_all();
  }
}

void HeadlessShell::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    ++queued_total_;
  }
  // Wakes all waiters, since the loop, drain(), wait_for_event() and run_impl() share the variable
  // and a single wake-up could reach one whose condition is still false.
  changed_.notify_all();
}

void HeadlessShell::run_on_loop_and_wait(std::function<void()> work) {
  // On the loop thread the work runs inline: queueing it and waiting would block the only thread
  // able to run it.
  if (std::this_thread::get_id() == loop_thread_.get_id()) return work();
  std::promise<void> done;
  // Capturing by reference is sound because this frame stays until the promise is set, after the
  // work has finished.
  post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void HeadlessShell::drain() {
  if (std::this_thread::get_id() == loop_thread_.get_id()) return;
  std::unique_lock lock(mutex_);
  // A snapshot of the running total, so work posted later does not prolong the wait. With 5 queued
  // and 3 done, it returns when the done count reaches 5, even if 2 more were added meanwhile.
  // This relies on the loop running items in queue order.
  const std::size_t target = queued_total_;
  changed_.wait(lock, [&] { return done_total_ >= target; });
}

void HeadlessShell::record(std::string operation, std::string_view label, Json detail) {
  operations_.push_back({std::move(operation), std::string(label), std::move(detail)});
}

// The pointer refers into the map, so use it only while the lock is held; closing the window
// invalidates it.
HeadlessShell::WindowState* HeadlessShell::find_window(std::string_view label) {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : &found->second;
}

std::vector<HeadlessShell::EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<HeadlessShell::EmittedEvent> HeadlessShell::events(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> named;
  for (const EmittedEvent& event : events_) {
    if (event.name == name) named.push_back(event);
  }
  return named;
}

std::vector<HeadlessShell::WindowOperation> HeadlessShell::window_operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::optional<HeadlessShell::WindowState> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, state] : windows_) labels.push_back(label);
  return labels;
}

void HeadlessShell::clear_records() {
  std::lock_guard lock(mutex_);
  events_.clear();
  operations_.clear();
  // The counts are positions among the recorded events of a name, so they must restart together
  // with the list, or the next waits would skip new events.
  events_waited_.clear();
}

std::optional<HeadlessShell::EmittedEvent> HeadlessShell::wait_for_event(
    std::string_view name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::size_t& returned = events_waited_[std::string(name)];
  std::optional<EmittedEvent> found;
  changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const EmittedEvent& event : events_) {
      if (event.name != name) continue;
      // Picks the first event of this name beyond those already returned. With events a, b, a and
      // one earlier wait for a, `returned` is 1: the first a has index 0 and is passed over, the
      // second has index 1 and matches.
      if (seen++ == returned) {
        found = event;
        return true;
      }
    }
    return false;
  });
  // A timeout leaves the count alone, so an event that arrives late goes to the next wait.
  if (found) ++returned;
  return found;
}

Result<Json> HeadlessShell::call(std::string_view window, std::string_view name, Json arguments,
                                 std::chrono::milliseconds timeout) {
  // Shared ownership lets the command answer after the timeout has ended this call; the late reply
  // lands in a promise nobody reads.
  auto reply = std::make_shared<std::promise<Result<Json>>>();
  auto replied = std::make_shared<std::atomic<bool>>(false);
  auto answer = [reply, replied](CommandResult result) {
    // The first answer wins. Setting a promise twice throws, so later answers are dropped.
    if (!replied->exchange(true)) reply->set_value(std::move(result).take_value());
  };
  std::future<Result<Json>> future = reply->get_future();
  post([this, call = CommandCall{std::string(name), std::move(arguments), std::string(window), answer},
        answer]() mutable {
    // A false return from the handler means it does not know the name. After a true return the
    // answer may come later, from another thread.
    if (!command_handler_ || !command_handler_(call)) answer(fail("Command " + call.name + " not found"));
  });
  if (future.wait_for(timeout) != std::future_status::ready) {
    return fail("No reply to " + std::string(name) + " within " + std::to_string(timeout.count()) + " ms");
  }
  return future.get();
}

void HeadlessShell::request_close(std::string_view label) {
  run_on_loop_and_wait([this, label = std::string(label)] {
    // With no handler installed nothing prevents the close. The handler decides before the window
    // is removed, so it can still query it.
    const bool prevented = close_requested_handler_ && close_requested_handler_(label);
    if (!prevented) (void)close_window_impl(label);
  });
}

void HeadlessShell::reopen() {
  run_on_loop_and_wait([this] { if (reopen_handler_) reopen_handler_(); });
}

void HeadlessShell::activate_menu(std::string_view id) {
  run_on_loop_and_wait([this, id = std::string(id)] { if (menu_handler_) menu_handler_(id); });
}

void HeadlessShell::activate_tray_menu(std::string_view id) {
  run_on_loop_and_wait([this, id = std::string(id)] { if (tray_menu_handler_) tray_menu_handler_(id); });
}

void HeadlessShell::click_tray(MouseButton button, ButtonState state) {
  run_on_loop_and_wait([=, this] { if (tray_click_handler_) tray_click_handler_(button, state); });
}

std::optional<TrayOptions> HeadlessShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

void HeadlessShell::set_tray_host(bool present) {
  std::lock_guard lock(mutex_);
  tray_host_ = present;
}

bool HeadlessShell::has_tray_host_impl() {
  std::lock_guard lock(mutex_);
  // Without an installed tray the answer is false, whatever set_tray_host() chose.
  return tray_ && tray_host_;
}

std::optional<int> HeadlessShell::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

void HeadlessShell::set_monitor(const MonitorGeometry& monitor) {
  std::lock_guard lock(mutex_);
  monitor_ = monitor;
}

void HeadlessShell::emit_impl(std::string_view event, const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  changed_.notify_all();
}

void HeadlessShell::emit_change_impl(std::uint64_t stream, std::string_view event, PayloadChange change) {
  std::string whole;
  {
    std::lock_guard lock(mutex_);
    // The first change of an event and stream pair starts from an empty held payload; later ones
    // build on what is kept here. The text must be whole JSON after each change, because it is
    // parsed every time.
    HeldPayload& held = streams_[{std::string(event), stream}];
    held.apply(change);
    whole = held.whole();
  }
  // Called after the lock is released, since emit_impl() takes the same mutex.
  emit_impl(event, *parse_json_strict(whole));
}

void HeadlessShell::end_stream_impl(std::uint64_t stream, std::string_view event) {
  std::lock_guard lock(mutex_);
  // Drops the held text, so a later stream with the same number and event starts afresh.
  streams_.erase({std::string(event), stream});
}

bool HeadlessShell::has_window_impl(std::string_view label) {
  std::lock_guard lock(mutex_);
  return find_window(label) != nullptr;
}

Result<void> HeadlessShell::create_window_impl(const WindowOptions& options) {
  std::lock_guard lock(mutex_);
  if (find_window(options.label)) return fail("Window " + options.label + " already exists");
  // A window created hidden does not take focus, even when focus was requested. Together with the
  // clearing below, this keeps at most one window focused.
  const bool focused = options.visible && options.focus;
  if (focused) {
    for (auto& [label, state] : windows_) state.focused = false;
  }
  windows_.emplace(options.label, WindowState{options, options.visible, focused});
  record("create", options.label, {{"page", options.page}, {"width", options.width}, {"height", options.height}});
  return success();
}

// `change` runs with the mutex held, so it may touch windows_ directly but must not call methods
// that lock. An unknown label changes and records nothing.
Result<void> HeadlessShell::change_window(std::string_view label, std::string operation, Json detail,
                                          const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(mutex_);
  WindowState* window = find_window(label);
  if (!window) return no_window(label);
  change(*window);
  record(std::move(operation), label, std::move(detail));
  return success();
}

// Showing does not give focus; that takes a separate focus request.
Result<void> HeadlessShell::show_window_impl(std::string_view label) {
  return change_window(label, "show", nullptr, [](WindowState& window) {
    window.visible = true;
    window.minimized = false;
  });
}

Result<void> HeadlessShell::hide_window_impl(std::string_view label) {
  return change_window(label, "hide", nullptr, [](WindowState& window) {
    window.visible = false;
    window.focused = false;
  });
}

// A minimized window still counts as visible, so is_window_visible_impl() keeps answering true for
// it.
Result<void> HeadlessShell::minimize_window_impl(std::string_view label) {
  return change_window(label, "minimize", nullptr, [](WindowState& window) {
    window.minimized = true;
    window.focused = false;
  });
}

// Like presenting a desktop window: focusing a hidden window shows it too.
Result<void> HeadlessShell::focus_window_impl(std::string_view label) {
  return change_window(label, "focus", nullptr, [this](WindowState& window) {
    // The loop also clears the target window, so its own flag has to be set afterwards.
    for (auto& [other, state] : windows_) state.focused = false;
    window.visible = true;
    window.focused = true;
    window.minimized = false;
  });
}

// Closes without asking the close handler; only request_close() consults it.
Result<void> HeadlessShell::close_window_impl(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return no_window(label);
  windows_.erase(found);
  record("close", label);
  return success();
}

Result<bool> HeadlessShell::is_window_visible_impl(std::string_view label) {
  std::lock_guard lock(mutex_);
  WindowState* window = find_window(label);
  if (!window) return no_window(label);
  return window->visible;
}

Result<void> HeadlessShell::set_window_position_impl(std::string_view label, int x, int y) {
  return change_window(label, "set_position", {{"x", x}, {"y", y}},
                       [&](WindowState& window) { window.options.position = std::pair{x, y}; });
}

Result<void> HeadlessShell::set_window_size_impl(std::string_view label, int width, int height) {
  return change_window(label, "set_size", {{"width", width}, {"height", height}}, [&](WindowState& window) {
    window.options.width = width;
    window.options.height = height;
  });
}

Result<void> HeadlessShell::set_always_on_top_impl(std::string_view label, bool on_top) {
  return change_window(label, "set_always_on_top", {{"onTop", on_top}},
                       [&](WindowState& window) { window.options.always_on_top = on_top; });
}

Result<MonitorGeometry> HeadlessShell::monitor_under_pointer_impl() {
  std::lock_guard lock(mutex_);
  return monitor_;
}

Result<MonitorGeometry> HeadlessShell::monitor_of_window_impl(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (!find_window(label)) return no_window(label);
  return monitor_;
}

Result<void> HeadlessShell::open_url_impl(std::string_view url) {
  // A refused address returns here and leaves no record. An accepted one is only recorded, not
  // opened.
  if (Result<void> allowed = check_openable_url(url); !allowed) return allowed;
  std::lock_guard lock(mutex_);
  record("open_url", "", {{"url", std::string(url)}});
  return success();
}

void HeadlessShell::run_on_main_impl(std::function<void()> work) {
  // In this mode an exception from the work reaches the caller instead of being printed by the
  // loop.
  if (options_.synchronous_main) return work();
  post(std::move(work));
}

void HeadlessShell::exit_impl(int status) {
  {
    std::lock_guard lock(mutex_);
    // The first status is kept: exit with 0 followed by exit with 3 reports 0. The loop thread
    // goes on running until destruction.
    if (!exit_status_) exit_status_ = status;
  }
  changed_.notify_all();
}

Result<void> HeadlessShell::install_tray_impl(const TrayOptions& options) {
  std::lock_guard lock(mutex_);
  tray_ = options;
  return success();
}

int HeadlessShell::run_impl(std::function<Result<void>(Shell&)> setup) {
  // An empty label means the configuration asks for no main window. Otherwise it is created before
  // setup runs, so setup can already find it.
  if (!config_.main_window.label.empty()) {
    if (Result<void> created = create_window_impl(config_.main_window); !created) {
      std::cerr << created.error() << "\n";
      return 1;
    }
  }
  std::optional<Error> failure;
  run_on_loop_and_wait([&] {
    if (Result<void> result = setup(*this); !result) failure = std::move(result).take_error();
  });
  if (failure) {
    std::cerr << failure->message << "\n";
    return 1;
  }
  std::unique_lock lock(mutex_);
  // If setup already called exit, the predicate holds at once and this does not block.
  changed_.wait(lock, [this] { return exit_status_.has_value(); });
  return *exit_status_;
}

}  // namespace corvel::shell
