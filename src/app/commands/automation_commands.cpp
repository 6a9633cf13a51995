// The commands only a test automation session has.
#include <memory>
#include <string>

#include "app/commands/bindings.h"

namespace corvel::app {

void bind_automation_commands(CommandTable& table) {
  // The benchmarks' yardstick of the page bridge: answers the JSON text it was last given, with
  // no work of its own, so a command's cost can be set against that of as many bytes.
  constexpr const char* kName = "automation_reply_floor";
  table.add(CommandSpec{kName, {{"text", ArgType::String, true}}, Mode::Sync,
                        "null when given a text; else the JSON text last given", {}});
  auto stored = std::make_shared<std::string>("null");
  table.bind(kName, [stored](CommandContext&, const CommandArgs& args) -> shell::CommandResult {
    if (auto text = args.optional_string("text")) {
      *stored = std::move(*text);
      return Json();
    }
    return JsonText{*stored};
  });
}

}  // namespace corvel::app
