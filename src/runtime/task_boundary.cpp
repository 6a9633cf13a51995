#include "runtime/task_boundary.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "runtime/task.h"

namespace corvel::runtime {
namespace {

void write_to_stderr(const std::string& task, const std::string& type, const std::string& what) {
  const std::string line =
      "task \"" + task + "\" ended by an uncaught exception (" + type + "): " + what + "\n";
  std::fputs(line.c_str(), stderr);
}

// Never destroyed: detached tasks may still fail while the process runs its exit handlers.
struct HandlerSlot {
  std::mutex mutex;
  std::shared_ptr<const UncaughtHandler> handler;
};
HandlerSlot& handler_slot() {
  static auto* slot = new HandlerSlot;
  return *slot;
}

std::shared_ptr<const UncaughtHandler> current_handler() {
  HandlerSlot& slot = handler_slot();
  std::lock_guard<std::mutex> guard(slot.mutex);
  return slot.handler;
}

std::string readable_type_name(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? demangled.get() : type->name();
}

// Called inside a catch block: names the exception being handled and reads its text.
void report_current_exception(const std::string& task) noexcept {
  try {
    const std::string type = readable_type_name(abi::__cxa_current_exception_type());
    std::string what = "exception of a type that carries no message";
    try {
      throw;
    } catch (const std::exception& error) {
      what = error.what();
    } catch (...) {
    }
    report_uncaught(task, type, what);
  } catch (...) {
    std::fputs("a task ended by an uncaught exception that could not be described\n", stderr);
  }
}

}  // namespace

void set_uncaught_handler(UncaughtHandler handler) {
  auto stored = handler ? std::make_shared<const UncaughtHandler>(std::move(handler)) : nullptr;
  HandlerSlot& slot = handler_slot();
  std::lock_guard<std::mutex> guard(slot.mutex);
  slot.handler = std::move(stored);
}

void report_uncaught(const std::string& task, const std::string& type,
                     const std::string& what) noexcept {
  try {
    // Called without the slot's lock, so a handler may itself replace the handler.
    if (const auto handler = current_handler()) {
      (*handler)(task, type, what);
    } else {
      write_to_stderr(task, type, what);
    }
  } catch (...) {
    // A failing handler must not take the task's thread down with it.
    std::fputs("the uncaught-exception handler failed; the original report follows\n", stderr);
    try {
      write_to_stderr(task, type, what);
    } catch (...) {
    }
  }
}

void run_guarded(const std::string& task, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (...) {
    report_current_exception(task);
  }
}

void name_current_thread(const std::string& name) noexcept {
  constexpr std::size_t kMaxThreadName = 15;  // the kernel keeps 16 bytes with the NUL
  char shortened[kMaxThreadName + 1] = {};
  name.copy(shortened, kMaxThreadName);
  pthread_setname_np(pthread_self(), shortened);
}

}  // namespace corvel::runtime
