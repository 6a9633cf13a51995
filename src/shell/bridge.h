#pragma once
// The page bridge as the pages see it: a script injected at document start defines
// `window.__corvel__ = { invoke, listen, convertFileSrc, unchangedLength, textFrom, unchangedItems }`
// on top of one script message handler with reply. A page message is JSON text {command, args};
// the reply is JSON text {"ok": value} or an error whose message is exactly the core's text.
// Events arrive through a dispatcher function that takes the event name and the payload as one
// JSON string, or an object payload's change from the one before (see EventListeners); listeners
// get the payload whole and must not change it, since the next one may share its parts.
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace corvel::shell {

inline constexpr const char* kBridgeHandlerName = "corvel";

// The body run by webkit_web_view_call_async_javascript_function with the string arguments
// `event` and `payload` (JSON text, parsed in the page: the call cannot pass booleans or arrays),
// and those of a `Delivery`: `kept` ("" for a whole payload), `sequence` and `base`.
inline constexpr const char* kDispatchBody = "window.__corvel__.__dispatch(event, payload, sequence, kept, base);";
// Several deliveries in one call: `deliveries` is the JSON text of a list of [event, payload,
// sequence, kept, base], handled in order; one that throws does not keep the others back.
inline constexpr const char* kDispatchAllBody =
    "for (const d of JSON.parse(deliveries)) { try { window.__corvel__.__dispatch(...d); } catch (e) { console.error(e); } }";

struct BridgeAddresses {
  std::string media_base;  // audio: "http://127.0.0.1:<port>/<token>/", then the encoded path
  std::string image_base;  // images: "corvel-file://localhost/", then the encoded path
};

// The injected script: the page bridge built from ui/src/pageBridge, run with the two addresses
// given as JSON string literals.
std::string bridge_script(const BridgeAddresses& addresses);

struct BridgeRequest {
  std::string name;  // application command or framework operation ("plugin:…")
  Json arguments;    // always an object
};

// Reads one page message; a damaged one is an error naming what is wrong.
Result<BridgeRequest> parse_bridge_message(std::string_view text);

// The reply text of a successful call: {"ok": value}.
std::string bridge_reply(const Json& value);
std::string bridge_reply(const JsonText& value);

}  // namespace corvel::shell
