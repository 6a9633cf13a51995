/*
 * Keeps task handles and counted scopes under one mutex; finished tasks are dropped when the list
 * is next used, so they need not report their end.
 */
#include "app/work_in_flight.h"

namespace corvel::app {

WorkInFlight::Scope::Scope(WorkInFlight& work, std::string what)
    : work_(work), what_(std::move(what)) {
  std::lock_guard<std::mutex> lock(work_.mutex_);
  ++work_.scopes_[what_];
}

WorkInFlight::Scope::~Scope() {
  std::lock_guard<std::mutex> lock(work_.mutex_);
  // Two scopes of the same name count to 2, so the name goes only when the second ends.
  if (--work_.scopes_[what_] == 0) work_.scopes_.erase(what_);
}

void WorkInFlight::track(std::string what, runtime::TaskHandle task) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(tasks_, [](const auto& tracked) { return tracked.second.is_finished(); });
  tasks_.emplace_back(std::move(what), std::move(task));
}

std::optional<std::string> WorkInFlight::running() {
  // Called before locking, because running_task() takes the same non-recursive mutex and would
  // deadlock.
  if (auto task = running_task()) return task;
  std::lock_guard<std::mutex> lock(mutex_);
  // The map is sorted, so this is the alphabetically first name, not the oldest.
  if (!scopes_.empty()) return scopes_.begin()->first;
  return std::nullopt;
}

std::optional<std::string> WorkInFlight::running_task() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(tasks_, [](const auto& tracked) { return tracked.second.is_finished(); });
  if (!tasks_.empty()) return tasks_.front().first;
  return std::nullopt;
}

}  // namespace corvel::app
