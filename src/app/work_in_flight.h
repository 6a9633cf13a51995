#pragma once
// The long work that ending the process would cut short: tasks that end on their own (a chat
// answer, a refine) and work that runs inside a command (a file transcription). Installing an
// update asks it what runs.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task.h"

namespace corvel::app {

class WorkInFlight {
 public:
  // Counts `what` as running for as long as it lives.
  class Scope {
   public:
    Scope(WorkInFlight& work, std::string what);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WorkInFlight& work_;
    std::string what_;
  };

  // `what` runs until `task` has finished.
  void track(std::string what, runtime::TaskHandle task);
  // What runs now ("a chat answer"), the first found; empty when nothing does.
  std::optional<std::string> running();
  // The same among the tracked tasks only (the language model's work), not the scopes.
  std::optional<std::string> running_task();

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, runtime::TaskHandle>> tasks_;
  std::map<std::string, int> scopes_;
};

}  // namespace corvel::app
