#pragma once
// The command table as data: the 76 names with their mode, argument keys and JSON types, and the
// handler bound to each. The dispatcher checks a call's arguments against the row in table order
// before the handler runs; the first bad argument rejects the call.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_args.h"
#include "shell/command_result.h"
#include "support/json.h"
#include "support/result.h"

namespace corvel::shell {
class AppHandle;
}
namespace corvel::support {
struct Paths;
struct BuildSettings;
}  // namespace corvel::support

namespace corvel::app {

struct AppState;

enum class Mode { Sync, Async };

// Float32: a number the operation keeps as a 32-bit float; values outside that range (or not
// finite) are refused. Value: any JSON value, whose form the operation's own reader checks (a
// value that has more than one form, such as an object or an array).
enum class ArgType { String, Integer, Number, Float32, Boolean, Array, Object, Value };

struct ArgSpec {
  std::string key;
  ArgType type;
  bool optional = false;
};

// What a handler receives besides its arguments.
struct CommandContext {
  shell::AppHandle& app;
  AppState& state;
  const support::Paths& paths;
  const support::BuildSettings& settings;
};

// A handler answers a value (Result<Json>), or JSON text it wrote itself (Result<JsonText>).
using CommandHandler =
    std::function<shell::CommandResult(CommandContext& context, const CommandArgs& args)>;
// An operation that returns nothing: its success answers JSON null.
using VoidCommandHandler =
    std::function<Result<void>(CommandContext& context, const CommandArgs& args)>;

struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;
  Mode mode;
  std::string result;      // the result form, as words ("null", "boolean", "array of strings", ...)
  CommandHandler handler;  // empty until the operation is bound
};

class CommandTable {
 public:
  // The 76 rows, unbound.
  static CommandTable standard();

  // Binds the operation of a command of the table; aborts on a name the table does not hold
  // and on a name already bound.
  void bind(std::string_view name, CommandHandler handler);
  void bind(std::string_view name, VoidCommandHandler handler);

  // A row the standard table does not hold (a test automation build's own); aborts on a name the
  // table holds already.
  void add(CommandSpec row);

  const CommandSpec* find(std::string_view name) const;
  const std::vector<CommandSpec>& rows() const { return rows_; }

 private:
  std::vector<CommandSpec> rows_;
};

// Checks `arguments` against the row (a non-object counts as empty); the error text is the
// shell's argument error "invalid args `{key}` for command `{name}`: {reason}".
Result<CommandArgs> read_arguments(const CommandSpec& row, const Json& arguments);

}  // namespace corvel::app
