#pragma once
// The pages' access to diagnostics: their script errors and the user's feedback go to the
// crash-report client as one-event reports; the log file's location is told. Main thread; never
// waits for the network.
#include <optional>
#include <string>

#include "support/paths.h"
#include "support/result.h"

namespace corvel::app {

// A script error of the pages: an error-level message tagged with its source and type. Fire and
// forget: with an inactive client it goes nowhere.
void report_frontend_error(const std::string& error_type, const std::string& message,
                           const std::optional<std::string>& stack,
                           const std::optional<std::string>& context);

// A bug report ("bug_report", exactly) or a feature request (any other type); fails with
// "Description is required" when the description is only white space, and with
// "Feedback can't be sent: this build has no report destination" while the client is inactive.
Result<void> submit_user_feedback(const std::string& feedback_type, const std::string& description,
                                  const std::optional<std::string>& email);

// The full path of the log file; the folder is neither created nor checked.
Result<std::string> get_log_path(const support::Paths& paths);

}  // namespace corvel::app
