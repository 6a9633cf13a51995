/*
 * Checks the command table against two text lists, and checks how call arguments are read against
 * a row of that table. The standard table is rendered row by row into text and compared with
 * command_table.txt, and the rows still without a handler after start-up binding are compared with
 * unbound_commands.txt. The parameterised cases look a command up by name, pass JSON through
 * read_arguments and expect either success or one exact error text. Each test builds its own
 * table, so a handler bound in one is not seen by another.
 */
#include "app/command_table.h"

#include "app/commands/bindings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace corvel::app {
namespace {

// Gives the word that command_table.txt uses for an argument type, so changing a word here means
// changing the list with it. The switch has no default, which lets a compiler that warns about
// unhandled enumerators point at a type added without a word.
std::string type_word(ArgType type) {
  switch (type) {
    case ArgType::String: return "string";
    case ArgType::Integer: return "integer";
    case ArgType::Number: return "number";
    case ArgType::Float32: return "float32";
    case ArgType::Boolean: return "boolean";
    case ArgType::Array: return "array";
    case ArgType::Object: return "object";
    case ArgType::Value: return "value";
  }
  // Reached only for a value outside the cases above; the mark then shows up in the compared line
  // instead of ending the test.
  return "?";
}

// A row in the fixture's format: name | mode | key:type? ... | result.
std::string fixture_line(const CommandSpec& row) {
  std::string args;
  for (const ArgSpec& arg : row.args) {
    // The separator goes in before every argument but the first, so no trailing blank spoils the
    // comparison. An optional Integer with key limit gives `limit:integer?`, and a required String
    // with key id after it makes that `limit:integer? id:string`.
    if (!args.empty()) args += ' ';
    args += arg.key + ":" + type_word(arg.type) + (arg.optional ? "?" : "");
  }
  // A row without arguments gets a dash, so that column is never blank.
  return row.name + " | " + (row.mode == Mode::Sync ? "sync" : "async") + " | " +
         (args.empty() ? "-" : args) + " | " + row.result;
}

// Keeps the file's order and skips blank lines and those starting with #. A file that cannot be
// opened gives an empty vector and no error, so the caller has to check for that.
std::vector<std::string> fixture_lines() {
  std::ifstream file(CORVEL_SOURCE_DIR "/tests/app/command_table.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

TEST(CommandTable, HoldsEveryCommandWithItsArgumentsModeAndResult) {
  CommandTable standard = CommandTable::standard();
  std::vector<std::string> table;
  for (const CommandSpec& row : standard.rows()) table.push_back(fixture_line(row));
  std::vector<std::string> expected = fixture_lines();
  // Stops here when the list is missing or holds only comments, which would otherwise show as a
  // long mismatch against the whole table.
  ASSERT_FALSE(expected.empty());
  // Vector equality covers order and length too, so a row that was moved or repeated on one side
  // fails just like one that was changed.
  EXPECT_EQ(table, expected);
}

TEST(CommandTableDeathTest, BindingANameTwiceIsAProgrammingError) {
  CommandTable table = CommandTable::standard();
  const CommandHandler handler = [](CommandContext&, const CommandArgs&) -> Result<Json> {
    return Json();
  };
  // This first bind runs in the test process and must succeed. The second runs in the child
  // process of EXPECT_DEATH, which has to end with a message on stderr that matches the text.
  table.bind("get_history_count", handler);
  EXPECT_DEATH(table.bind("get_history_count", handler), "`get_history_count` is bound twice");
}

// The commands nothing serves yet, one a line: a command bound or unbound without this list
// changing fails here. Start-up binds every component's commands exactly once.
TEST(CommandTable, TheUnboundCommandsAreExactlyTheListedOnes) {
  CommandTable table = CommandTable::standard();
  bind_all_commands(table);
  std::vector<std::string> unbound;
  for (const CommandSpec& row : table.rows()) {
    if (!row.handler) unbound.push_back(row.name);
  }
  std::vector<std::string> expected;
  std::ifstream file(CORVEL_SOURCE_DIR "/tests/app/unbound_commands.txt");
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line[0] != '#') expected.push_back(line);
  }
  // The unbound names come in table order and the expected ones in file order, so
  // unbound_commands.txt has to follow the order of the table.
  EXPECT_EQ(unbound, expected);
}

TEST(CommandTable, FindsNamesOnlyByteForByte) {
  CommandTable table = CommandTable::standard();
  EXPECT_NE(table.find("list_history_records"), nullptr);
  // Each name is one small step from a real one: a capital, a blank at either end, a newline,
  // nothing at all, or only a prefix. A lookup that trimmed, folded case or matched prefixes would
  // find a row here.
  for (const char* name : {"List_history_records", "list_history_records ", " list_history_records",
                           "list_history_records\n", "", "list_history"}) {
    EXPECT_EQ(table.find(name), nullptr) << '"' << name << '"';
  }
}

// The pointers refer to string literals, so they stay valid in the copies GoogleTest keeps of each
// case.
struct ArgumentCase {
  const char* command;
  const char* arguments;  // JSON text
  const char* error;      // empty: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ArgumentCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.command << ' ' << c.arguments; }

// The largest 32-bit float passes.
constexpr const char* kTail = R"({"recordId": "r", "audioPath": "a.wav",
    "transcribedDuration": 3.4028234663852886e38, "totalDuration": 9, "language": "en",
    "existingText": ""})";

class ReadArguments : public testing::TestWithParam<ArgumentCase> {};

TEST_P(ReadArguments, AcceptsOrRejectsNamingTheFirstBadKey) {
  const ArgumentCase& c = GetParam();
  CommandTable table = CommandTable::standard();
  const CommandSpec* row = table.find(c.command);
  // A misspelt command in a case ends the test here, before the null row is dereferenced.
  ASSERT_NE(row, nullptr);
  auto read = read_arguments(*row, Json::parse(c.arguments));
  if (std::string(c.error).empty()) {
    EXPECT_TRUE(read.ok()) << read.error();
  } else {
    ASSERT_FALSE(read.ok());
    // The whole message has to match, so rewording one in the reader means changing the cases
    // below.
    EXPECT_EQ(read.error(), c.error);
  }
}

// Integers are judged by how the JSON is written: 20.0 and 1e2 are refused although both are whole
// numbers. 18446744073709551615 is an integer but lies above 9223372036854775807, the signed
// 64-bit maximum, so the complaint is about its value and not its type. Null passes for an
// optional key and counts as missing for a required one. A whole number is fine where a fraction
// is allowed: with transcribedDuration 3 and totalDuration -3.5e38, the error names only the
// second.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadArguments,
    testing::Values(
        ArgumentCase{"list_history_records", "{}", ""},
        ArgumentCase{"list_history_records", R"({"limit": null})", ""},
        ArgumentCase{"list_history_records", R"({"limit": 20, "offset": 0})", ""},
        ArgumentCase{"list_history_records", R"({"limit": "20"})",
                     "invalid args `limit` for command `list_history_records`: invalid type: "
                     "string \"20\", expected an integer"},
        ArgumentCase{"list_history_records", R"({"limit": 20.0})",
                     "invalid args `limit` for command `list_history_records`: invalid type: "
                     "floating point `20.0`, expected an integer"},
        ArgumentCase{"list_history_records", R"({"limit": 20, "offset": 1e2})",
                     "invalid args `offset` for command `list_history_records`: invalid type: "
                     "floating point `100.0`, expected an integer"},
        ArgumentCase{"remove_history_pin", R"({"pinId": 18446744073709551615})",
                     "invalid args `pinId` for command `remove_history_pin`: invalid value: "
                     "integer `18446744073709551615`, expected a 64-bit integer"},
        // A value that is not an object counts as an empty object.
        ArgumentCase{"list_history_records", "[1, 2]", ""},
        ArgumentCase{"get_history_record", R"("abc")",
                     "invalid args `id` for command `get_history_record`: missing required key id"},
        ArgumentCase{"get_history_record", R"({"id": null})",
                     "invalid args `id` for command `get_history_record`: missing required key id"},
        ArgumentCase{"add_history_pin", R"({"recordId": "r", "timeSecs": 3})", ""},
        ArgumentCase{"add_history_pin", R"({"recordId": "r", "timeSecs": 3.5, "label": null})", ""},
        // The first bad argument decides; the ones after it are not read.
        ArgumentCase{"add_history_pin", R"({"recordId": 7, "timeSecs": "late", "label": 1})",
                     "invalid args `recordId` for command `add_history_pin`: invalid type: "
                     "integer `7`, expected a string"},
        ArgumentCase{"add_history_pin", R"({"recordId": "r", "label": 1})",
                     "invalid args `timeSecs` for command `add_history_pin`: missing required "
                     "key timeSecs"},
        ArgumentCase{"set_review_countdown", R"({"enabled": 1})",
                     "invalid args `enabled` for command `set_review_countdown`: invalid type: "
                     "integer `1`, expected a boolean"},
        ArgumentCase{"set_review_countdown", R"({"enabled": "true"})",
                     "invalid args `enabled` for command `set_review_countdown`: invalid type: "
                     "string \"true\", expected a boolean"},
        ArgumentCase{"send_chat_message",
                     R"({"conversationId": "c", "content": "hi", "images": "a.png"})",
                     "invalid args `images` for command `send_chat_message`: invalid type: "
                     "string \"a.png\", expected a sequence"},
        // The options have two forms, an object and an array: their own reader checks them.
        ArgumentCase{"transcribe_file", R"({"filePath": "a.wav", "options": []})", ""},
        ArgumentCase{"transcribe_file_streaming", R"({"filePath": "a.wav", "options": "x"})", ""},
        ArgumentCase{"transcribe_file", R"({"filePath": "a.wav", "options": null})",
                     "invalid args `options` for command `transcribe_file`: missing required key "
                     "options"},
        // Seconds the operation keeps as 32-bit floats: what cannot be one is refused here, not
        // turned into an infinity that is later stored as null.
        ArgumentCase{"finalize_recording_tail", kTail, ""},
        ArgumentCase{"finalize_recording_tail", R"({"recordId": "r", "audioPath": "a.wav",
                      "transcribedDuration": 1e300, "totalDuration": 9, "language": "en",
                      "existingText": ""})",
                     "invalid args `transcribedDuration` for command `finalize_recording_tail`: "
                     "invalid value: floating point `1e+300`, expected a 32-bit float"},
        ArgumentCase{"finalize_recording_tail", R"({"recordId": "r", "audioPath": "a.wav",
                      "transcribedDuration": 3, "totalDuration": -3.5e38, "language": "en",
                      "existingText": ""})",
                     "invalid args `totalDuration` for command `finalize_recording_tail`: "
                     "invalid value: floating point `-3.5e+38`, expected a 32-bit float"},
        ArgumentCase{"send_chat_message",
                     R"({"conversationId": "c", "content": "hi", "temperature": 1e39})",
                     "invalid args `temperature` for command `send_chat_message`: invalid value: "
                     "floating point `1e+39`, expected a 32-bit float"},
        ArgumentCase{"send_chat_message",
                     R"({"conversationId": "c", "content": "hi", "temperature": 0.7})", ""},
        // Keys are camelCase exactly; the operation's own parameter name is no key.
        ArgumentCase{"download_model", R"({"model_id": "m"})",
                     "invalid args `modelId` for command `download_model`: missing required key "
                     "modelId"}));

TEST(CommandArgs, ReadsCheckedValuesAndTreatsNullAsNotGiven) {
  CommandTable table = CommandTable::standard();
  // The input mixes the forms the accessors must tell apart: an integer given for a float
  // (temperature 1 reads as 1.0), a key present but null, and an array that is handed on as JSON.
  auto args = read_arguments(*table.find("send_chat_message"),
                             Json::parse(R"({"conversationId": "c", "content": "hi",
                                             "maxTokens": 512, "temperature": 1,
                                             "toolsEnabled": null, "images": ["a.png"]})"));
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_EQ(args->string("conversationId"), "c");
  EXPECT_EQ(args->optional_integer("maxTokens"), 512);
  EXPECT_EQ(args->optional_number("temperature"), 1.0);
  EXPECT_EQ(args->optional_boolean("toolsEnabled"), std::nullopt);
  EXPECT_EQ(args->optional_json("images"), Json::parse(R"(["a.png"])"));
  // Asking for a key the call did not hold gives nullopt instead of failing.
  EXPECT_EQ(args->optional_string("unknown"), std::nullopt);
}

}  // namespace
}  // namespace corvel::app
