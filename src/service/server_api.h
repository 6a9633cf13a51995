#pragma once
// The HTTP protocol of the local inference server: one method per endpoint, each with its exact
// request form and failure texts. A ServerApi addresses one server; it keeps no state between
// calls and any number of calls may run at once from different threads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/event_stream.h"
#include "service/protocol_records.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace corvel::service {

struct TranscribeOptions {
  std::optional<std::string> language;  // a language key; sent as the server's language name
  std::optional<float> start;           // seconds; sent only together with `end`
  std::optional<float> end;
  std::optional<std::string> prompt;
};

struct ProcessRequest {
  std::string text;
  std::string mode;                      // "refine" for the refinement callers
  std::optional<std::string> language;   // the caller's language key, sent unchanged
  std::optional<std::string> system_prompt;
  std::optional<std::string> directive;
  std::optional<std::uint32_t> max_tokens;
};

struct ChatRequest {
  Json messages = Json::array();  // the chat feature's message objects, passed unchanged
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<Json> tools;                       // tool declarations, passed unchanged
  std::optional<std::vector<std::string>> images;  // sent only when not empty
};

struct ChatReply {
  std::string text;  // the final text; empty when no done line carried one
  ChatStats stats;   // from the line with done set; all absent without one
};

// Limits of every call but the health check: whole request, connection, each read, and the
// keep-alive probe interval. Every request opens its own HTTP/1.1 connection.
inline constexpr std::chrono::seconds kRequestTimeout{300};
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kReadTimeout{300};
inline constexpr std::chrono::seconds kTcpKeepalive{30};

class ServerApi {
 public:
  // `base_url` is "http://{host}:{port}".
  ServerApi(support::HttpClient& client, std::string base_url)
      : client_(client), base_url_(std::move(base_url)) {}

  // GET /health within `time_limit`: true or false as the server reports its model loaded; false
  // also for a non-success status or an unreadable answer. An error only when no answer came.
  Result<bool> check_health(std::chrono::milliseconds time_limit);

  Result<TranscriptionResponse> transcribe(const std::string& audio_path,
                                           const TranscribeOptions& options);
  // The language key defaults to "english".
  Result<AlignmentResponse> align(const std::string& audio_path, const std::string& text,
                                  const std::optional<std::string>& language);
  Result<PrepareResponse> prepare_wav(const std::string& audio_path);

  // Streamed generations: `handler` sees every parsed event in stream order; the result is the
  // final text.
  Result<std::string> process_streaming(const ProcessRequest& request, const EventHandler& handler);
  Result<ChatReply> chat_streaming(const ChatRequest& request, const EventHandler& handler);

  Result<void> load_llm(const std::string& model_path, const std::string& model_type);
  Result<void> unload_llm();
  // Whatever JSON value the server answers, whatever its status.
  Result<Json> get_llm_status();

 private:
  support::HttpClient& client_;
  std::string base_url_;
};

}  // namespace corvel::service
