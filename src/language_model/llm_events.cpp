/*
 * Turns the streamed progress of language-model runs into JSON objects for the pages. The optional
 * fields go through json_or_null, so a missing value still has its key and a reader can tell an
 * unset field from an empty text.
 */
#include "language_model/llm_events.h"

namespace corvel::language_model {

Json to_json(const ProcessUpdateEvent& event) {
  Json payload = Json::object();
  payload["recordId"] = event.record_id;
  payload["mode"] = event.mode;
  payload["token"] = event.token;
  payload["done"] = event.done;
  payload["fullText"] = json_or_null(event.full_text);
  payload["error"] = json_or_null(event.error);
  return payload;
}

Json to_json(const ChatTokenEvent& event) {
  Json payload = Json::object();
  payload["conversationId"] = event.conversation_id;
  payload["token"] = event.token;
  payload["done"] = event.done;
  payload["fullText"] = json_or_null(event.full_text);
  payload["error"] = json_or_null(event.error);
  payload["tokenCount"] = json_or_null(event.token_count);
  payload["elapsedSeconds"] = json_or_null(event.elapsed_seconds);
  payload["tokensPerSecond"] = json_or_null(event.tokens_per_second);
  return payload;
}

}  // namespace corvel::language_model
