#include "app/app_state.h"
#include "app/commands/bindings.h"
#include "history/history_db.h"
#include "support/time.h"

namespace corvel::app {

// Record processing and chat come with the language-model work; until then those commands answer
// that they are not available.
void bind_llm_commands(CommandTable& table) {
  table.bind("create_chat_conversation", [](CommandContext& context,
                                            const CommandArgs& args) -> Result<void> {
    const std::string now = support::now_rfc3339();
    return context.state.history->create_conversation(
        {args.string("id"), args.string("title"), args.string("modelId"), now, now});
  });
}

}  // namespace corvel::app
