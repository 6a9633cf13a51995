#include "shell/bridge.h"

#include "shell/page_table.h"
#include "support/log.h"

namespace corvel::shell {

// The built script of ui/src/pageBridge, embedded by the corvel_bridge_script library.
PageTable embedded_bridge();

std::string bridge_script(const BridgeAddresses& addresses) {
  // A build without the pages' npm packages embeds no bridge, as it embeds placeholder pages.
  static const std::string built = []() -> std::string {
    const PageFile* file = embedded_bridge().find("/bridge.js");
    if (!file) return {};
    Result<std::string> bytes = decompress(*file);
    if (bytes) return std::move(*bytes);
    log::error(log::target::kLib, "[shell] The embedded page bridge is damaged: {}", bytes.error());
    return {};
  }();
  // Run inside a function whose parameter gives the script its addresses.
  const Json given = {{"mediaBase", addresses.media_base}, {"imageBase", addresses.image_base}};
  return "((corvelBridgeAddresses) => {\n'use strict';\n" + built + "\n})(" + dump_json(given) + ");\n";
}

Result<BridgeRequest> parse_bridge_message(std::string_view text) {
  Result<Json> message = parse_json_strict(text);
  if (!message) return fail("Invalid bridge message: " + message.error());
  if (!message->is_object()) return fail("Invalid bridge message: not an object");
  const auto command = message->find("command");
  if (command == message->end() || !command->is_string() || command->get<std::string>().empty()) {
    return fail("Invalid bridge message: no command name");
  }
  Json arguments = Json::object();
  if (const auto args = message->find("args"); args != message->end() && !args->is_null()) {
    if (!args->is_object()) return fail("Invalid bridge message: args is not an object");
    arguments = *args;
  }
  return BridgeRequest{command->get<std::string>(), std::move(arguments)};
}

// Written around the value's own text: wrapping the value in an object would copy all of it.
std::string bridge_reply(const Json& value) { return bridge_reply(JsonText{dump_json(value)}); }

std::string bridge_reply(const JsonText& value) {
  // One allocation: a long record's reply is half a megabyte.
  std::string reply;
  reply.reserve(value.text.size() + 7);
  reply += "{\"ok\":";
  reply += value.text;
  reply += '}';
  return reply;
}

}  // namespace corvel::shell
