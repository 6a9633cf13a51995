#pragma once
// The events of the language-model features, the context their tasks run in, and the log target.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/json.h"

namespace corvel::shell {
class AppHandle;
}
namespace corvel::service {
class ServiceManager;
}
namespace corvel::history {
class HistoryDb;
}

namespace corvel::language_model {

inline constexpr const char* kProcessUpdate = "process-update";
inline constexpr const char* kChatTokenUpdate = "chat-token-update";
inline constexpr const char* kChatTitleUpdated = "chat-title-updated";

// What the background tasks hold: the shell outlives them, the managers are shared.
struct LlmContext {
  shell::AppHandle* app = nullptr;
  std::shared_ptr<service::ServiceManager> service;
  std::shared_ptr<history::HistoryDb> history;
  std::filesystem::path model_cache_dir;  // where downloaded language models are looked for
  std::filesystem::path app_data_dir;     // the history database's folder; chat-images/ is here
};

struct ProcessUpdateEvent {
  std::string record_id;
  std::string mode;
  std::string token;
  bool done = false;
  std::optional<std::string> full_text;
  std::optional<std::string> error;  // why a run ended without a result
};

// recordId, mode, token, done, fullText, error: always all six, in this order.
Json to_json(const ProcessUpdateEvent& event);

struct ChatTokenEvent {
  std::string conversation_id;
  std::string token;
  bool done = false;
  std::optional<std::string> full_text;
  std::optional<std::string> error;
  std::optional<std::uint32_t> token_count;
  std::optional<double> elapsed_seconds;
  std::optional<double> tokens_per_second;
};

// conversationId, token, done, fullText, error, tokenCount, elapsedSeconds, tokensPerSecond.
Json to_json(const ChatTokenEvent& event);

}  // namespace corvel::language_model
