#pragma once
// Private: the boundary every task body runs inside.
#include <functional>
#include <string>

namespace corvel::runtime {

// Runs `body`; an exception it throws goes to the uncaught handler and goes no further.
void run_guarded(const std::string& task, const std::function<void()>& body) noexcept;

// Hands a failure that happened outside a body (a thread that could not start) to the handler.
void report_uncaught(const std::string& task, const std::string& type,
                     const std::string& what) noexcept;

// Names the calling thread (cut to the 15 bytes the system keeps).
void name_current_thread(const std::string& name) noexcept;

}  // namespace corvel::runtime
