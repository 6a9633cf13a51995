/*
 * Connects the commands for error reports, user feedback and the log path to the diagnostics
 * functions, unpacking arguments and passing failures on.
 */
#include "app/commands/bindings.h"
#include "app/diagnostics.h"

namespace corvel::app {

void bind_diagnostics_commands(CommandTable& table) {
  table.bind("report_frontend_error", [](CommandContext&, const CommandArgs& args) -> Result<Json> {
    // No outcome is taken from the report, so the page gets null either way.
    report_frontend_error(args.string("errorType"), args.string("message"),
                          args.optional_string("stack"), args.optional_string("context"));
    return Json(nullptr);
  });
  table.bind("submit_user_feedback", [](CommandContext&, const CommandArgs& args) -> Result<Json> {
    auto sent = submit_user_feedback(args.string("feedbackType"), args.string("description"),
                                     args.optional_string("email"));
    // Unlike the error report, feedback can fail visibly: its error becomes the command's answer.
    if (!sent) return std::move(sent).take_error();
    return Json(nullptr);
  });
  table.bind("get_log_path", [](CommandContext& context, const CommandArgs&) -> Result<Json> {
    auto path = get_log_path(context.paths);
    if (!path) return std::move(path).take_error();
    return Json(std::move(*path));
  });
}

}  // namespace corvel::app
