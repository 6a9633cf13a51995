#include "app/diagnostics.h"

#include <string_view>

#include "support/crash_reports.h"
#include "support/utf8.h"

namespace corvel::app {

namespace {
constexpr std::size_t kFeedbackSummaryLength = 80;  // code points of the description sent
constexpr std::string_view kNoDestination =
    "Feedback can't be sent: this build has no report destination";
}

void report_frontend_error(const std::string& error_type, const std::string& message,
                           const std::optional<std::string>& stack,
                           const std::optional<std::string>& context) {
  crash::Scope scope;
  scope.tags["source"] = "frontend";
  scope.tags["error_type"] = error_type;
  if (context) scope.extras["context"] = *context;
  if (stack) scope.extras["stack"] = *stack;
  crash::capture_message(message, crash::Level::Error, scope);
}

Result<void> submit_user_feedback(const std::string& feedback_type, const std::string& description,
                                  const std::optional<std::string>& email) {
  if (utf8::trim(description).empty()) return fail("Description is required");
  // The person waits for an answer: a report that would go nowhere must not look sent.
  if (!crash::is_active()) return fail(std::string(kNoDestination));
  const bool bug_report = feedback_type == "bug_report";

  crash::Scope scope;
  scope.tags["feedback_type"] = feedback_type;
  scope.tags["source"] = "user_feedback";
  scope.extras["app_version"] = support::kVersion;
  if (email && !email->empty()) scope.user_email = *email;

  // Cut only once no folder of the user's is left in it: a cut inside one would leave its start.
  const std::string scrubbed = crash::without_user_names(description);
  const std::string_view summary = utf8::prefix(scrubbed, kFeedbackSummaryLength);
  const std::string message =
      (bug_report ? "[Bug Report] " : "[Feature Request] ") + std::string(summary);
  crash::capture_message(message, bug_report ? crash::Level::Warning : crash::Level::Info, scope);
  return success();
}

Result<std::string> get_log_path(const support::Paths& paths) {
  if (paths.state_dir.empty()) return fail("Failed to get log directory: no state folder is known");
  return utf8::sanitize(paths.log_file().string());
}

}  // namespace corvel::app
