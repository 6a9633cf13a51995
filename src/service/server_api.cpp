/*
 * Each ServerApi method builds a request for one endpoint of the inference server, sends it and
 * turns the answer into a record, a text or an error worded for that endpoint. Plain calls run
 * through exchange() and, where the body matters, parse_answer(); the two streaming calls run
 * through stream_events(), which feeds an EventStreamReader while data arrives. The FailureTexts
 * tables supply the wording for a failed send, a bad status and an unreadable answer. Health and
 * model status take shorter routes of their own, since they treat the HTTP status differently.
 */
#include "service/server_api.h"

#include <fmt/format.h>

#include "service/language_names.h"
#include "support/log.h"
#include "support/utf8.h"

namespace corvel::service {

namespace {

// How a non-success status is worded.
enum class StatusWording {
  CodeAndBody,  // "… ({status and reason}): {body}"
  BodyOnly,     // "…: {body}"
};

// The failure texts of one endpoint; each "{}" takes the cause.
struct FailureTexts {
  std::string_view send;
  std::string_view status;
  // This has to agree with the placeholders in `status`: two for CodeAndBody, one for BodyOnly. A
  // two-placeholder text used with BodyOnly would make fmt throw while the error is being
  // reported.
  StatusWording wording;
  std::string_view parse;  // or, for streams, the failure part-way through the body
};

constexpr FailureTexts kTranscribe{"Request failed: {}", "Transcription failed ({}): {}",
                                   StatusWording::CodeAndBody, "Failed to parse response: {}"};
constexpr FailureTexts kAlign{"Alignment request failed: {}", "Alignment failed ({}): {}",
                              StatusWording::CodeAndBody,
                              "Failed to parse alignment response: {}"};
constexpr FailureTexts kPrepare{"Prepare request failed: {}", "Prepare failed ({}): {}",
                                StatusWording::CodeAndBody, "Failed to parse prepare response: {}"};
constexpr FailureTexts kProcess{"Process request failed: {}", "Process failed ({}): {}",
                                StatusWording::CodeAndBody, "Stream error: {}"};
constexpr FailureTexts kChat{"Chat request failed: {}", "Chat failed ({}): {}",
                             StatusWording::CodeAndBody, "Stream error: {}"};
// The parse text is empty because load_llm() looks only at the status and ignores the body;
// unloading works the same way.
constexpr FailureTexts kLoad{"Failed to call /llm/load: {}", "/llm/load failed: {}",
                             StatusWording::BodyOnly, ""};
constexpr FailureTexts kUnload{"Failed to call /llm/unload: {}", "/llm/unload failed: {}",
                               StatusWording::BodyOnly, ""};
constexpr FailureTexts kStatus{"Failed to call /llm/status: {}", "", StatusWording::BodyOnly,
                               "Failed to parse /llm/status response: {}"};

std::string with_cause(std::string_view text, std::string_view cause) {
  // The pattern comes from a table at run time, so fmt cannot check it during compilation. The
  // cause is passed as an argument, so braces inside it are printed as they are.
  return fmt::format(fmt::runtime(text), cause);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

std::string status_failure(const FailureTexts& texts, int status, std::string_view body) {
  // An error body can hold arbitrary bytes, so it is made valid UTF-8 before it becomes part of a
  // message.
  const std::string body_text = utf8::sanitize(body);
  if (texts.wording == StatusWording::BodyOnly) return with_cause(texts.status, body_text);
  return fmt::format(fmt::runtime(texts.status), support::status_with_reason(status), body_text);
}

// Common settings for the requests built here; check_health() afterwards replaces the overall and
// connect limits with tighter ones.
support::HttpRequest make_request(std::string method, std::string url) {
  support::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = kRequestTimeout;
  request.connect_timeout = kConnectTimeout;
  request.read_timeout = std::chrono::seconds(300);
  request.tcp_keepalive = std::chrono::seconds(30);
  request.http1_only = true;
  return request;
}

// A POST without a body; the header line without a value keeps libcurl from adding its own
// form content type.
support::HttpRequest empty_post(std::string url) {
  support::HttpRequest request = make_request("POST", std::move(url));
  request.headers = {{"Content-Type", ""}};
  return request;
}

// `streamed` changes only the headers. Reading the answer piece by piece is up to the caller,
// which has to pass the request to stream_events().
support::HttpRequest json_request(std::string url, const Json& body, bool streamed) {
  support::HttpRequest request = make_request("POST", std::move(url));
  if (streamed) {
    request.headers = {{"Accept", "text/event-stream"},
                       {"Content-Type", "application/json"},
                       {"Cache-Control", "no-cache"}};
  } else {
    request.headers = {{"Content-Type", "application/json"}};
  }
  request.body = dump_json(body);
  return request;
}

// Only the value is escaped, so the key must already be fit for a URL. Without the escaping, an
// `&` or a space in an audio path would break the query apart.
std::string query(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + support::url_encode(value);
}

// The whole answer, the send failure worded for the endpoint.
Result<support::HttpResponse> send(support::HttpClient& client,
                                   const support::HttpRequest& request,
                                   const FailureTexts& texts) {
  auto response = client.send(request);
  if (!response) return fail(with_cause(texts.send, response.error()));
  return response;
}

// The body of a success answer, else the endpoint's failure text.
Result<std::string> exchange(support::HttpClient& client, const support::HttpRequest& request,
                             const FailureTexts& texts) {
  // send() fails only when no answer was obtained; an answer such as 404 passes it and is judged
  // by the status check below.
  auto response = send(client, request, texts);
  if (!response) return std::move(response).take_error();
  if (!is_success(response->status)) return fail(status_failure(texts, response->status, response->body));
  return std::move(response->body);
}

template <class Record>
Result<Record> parse_answer(Result<std::string> body,
                            Result<Record> (*parse)(std::string_view), const FailureTexts& texts) {
  // An earlier failure already carries its endpoint wording and is passed on unchanged; only a
  // failure of `parse` gets the parse text.
  if (!body) return std::move(body).take_error();
  auto record = parse(*body);
  if (!record) return fail(with_cause(texts.parse, record.error()));
  return record;
}

// Reads a streamed answer into a reader, which has seen every event once this returns.
Result<EventStreamReader> stream_events(support::HttpClient& client,
                                        const support::HttpRequest& request,
                                        const FailureTexts& texts, const EventHandler& handler) {
  EventStreamReader reader(handler);
  // Stays empty until the head arrives, which later separates a request that got no answer from
  // one that broke off in the body. The data handler dereferences it, so the head must be
  // delivered before any data.
  std::optional<int> status;
  std::string failure_body;
  support::StreamHandlers handlers;
  handlers.on_head = [&](const support::HttpResponse& head) {
    status = head.status;
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    if (is_success(*status)) {
      reader.feed(piece);
    } else {
      // The body of an error answer is no event stream, so it is collected for the message and the
      // reader never sees it.
      failure_body.append(piece);
    }
    return true;
  };
  // The handlers refer to local variables, so they must not be called after this returns.
  const auto streamed = client.stream(request, handlers);
  if (!streamed && !status) return fail(with_cause(texts.send, streamed.error()));
  // The status is tested before the transfer error: a 500 whose body breaks off is reported as a
  // 500 with the part received. A transfer that succeeds without a head counts as status 0 and
  // fails here too.
  if (!is_success(status.value_or(0))) {
    return fail(status_failure(texts, status.value_or(0), failure_body));
  }
  if (!streamed) return fail(with_cause(texts.parse, streamed.error()));
  // Reached only for a success status and a complete transfer, so an interrupted stream is not
  // finished as if it were whole.
  reader.finish();
  return reader;
}

Json process_body(const ProcessRequest& request) {
  // Keys in ascending byte order of their names; absent ones left out, never null.
  Json body = Json::object();
  if (request.directive) body["directive"] = *request.directive;
  if (request.language) body["language"] = *request.language;
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  body["mode"] = request.mode;
  if (request.system_prompt) body["system_prompt"] = *request.system_prompt;
  body["text"] = request.text;
  return body;
}

Json chat_body(const ChatRequest& request) {
  Json body = Json::object();
  // An empty image list is treated like an absent one, and the key is left out. The keys follow
  // the same ascending order as in process_body().
  if (request.images && !request.images->empty()) body["images"] = *request.images;
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  body["messages"] = request.messages;
  if (request.temperature) body["temperature"] = json_f32(*request.temperature);
  if (request.tools) body["tools"] = *request.tools;
  return body;
}

}  // namespace

Result<bool> ServerApi::check_health(std::chrono::milliseconds time_limit) {
  support::HttpRequest request = make_request("GET", base_url_ + "/health");
  request.timeout = time_limit;
  // Connecting may not take longer than the whole check, so the smaller of the two limits applies.
  request.connect_timeout =
      std::min<std::chrono::milliseconds>(time_limit, std::chrono::milliseconds(kConnectTimeout));
  auto response = client_.send(request);
  if (!response) return std::move(response).take_error();
  // An error means that no answer came. False means that the server answered but is not ready: a
  // non-success status, an unreadable body or a model not yet loaded.
  if (!is_success(response->status)) return false;
  const auto health = parse_health_response(response->body);
  return health && health->model_loaded;
}

Result<TranscriptionResponse> ServerApi::transcribe(const std::string& audio_path,
                                                    const TranscribeOptions& options) {
  std::string url = base_url_ + "/transcribe?" + query("path", audio_path);
  if (options.language) url += "&" + query("language", format_language_for_cli(*options.language));
  // The range is sent only when both ends are given; one alone is ignored. A start of 12.5 and an
  // end of 20 become "&start=12.50&end=20.00".
  if (options.start && options.end) {
    url += fmt::format("&start={:.2f}&end={:.2f}", *options.start, *options.end);
  }
  if (options.prompt) url += "&" + query("prompt", *options.prompt);
  return parse_answer(exchange(client_, empty_post(url), kTranscribe),
                      parse_transcription_response, kTranscribe);
}

Result<AlignmentResponse> ServerApi::align(const std::string& audio_path, const std::string& text,
                                           const std::optional<std::string>& language) {
  // Without a language, "english" is used, and it goes through the same conversion as a given one.
  const std::string url = base_url_ + "/align?" + query("path", audio_path) + "&" +
                          query("language", format_language_for_cli(language.value_or("english")));
  support::HttpRequest request = make_request("POST", url);
  request.headers = {{"Content-Type", "text/plain"}};
  // The text travels as the raw body, so only the path and the language need URL escaping.
  request.body = text;
  return parse_answer(exchange(client_, request, kAlign), parse_alignment_response, kAlign);
}

Result<PrepareResponse> ServerApi::prepare_wav(const std::string& audio_path) {
  log::info(log::target::kService, "[Service] Preparing audio: {}", audio_path);
  const std::string url = base_url_ + "/prepare?" + query("path", audio_path);
  auto prepared = parse_answer(exchange(client_, empty_post(url), kPrepare),
                               parse_prepare_response, kPrepare);
  if (prepared) {
    log::info(log::target::kService, "[Service] Prepared WAV: {} ({:.1f}s)", prepared->wav_path,
              prepared->duration);
  }
  return prepared;
}

Result<std::string> ServerApi::process_streaming(const ProcessRequest& request,
                                                 const EventHandler& handler) {
  log::info(log::target::kService, "[Service] Sending process request, mode={}, text length: {}",
            request.mode, request.text.size());
  // The handler is served while this call blocks; the final text is returned only after the stream
  // has ended well.
  auto reader = stream_events(client_, json_request(base_url_ + "/process", process_body(request), true),
                              kProcess, handler);
  if (!reader) return std::move(reader).take_error();
  log::info(log::target::kService, "[Service] Process complete, mode={}, final_text length: {}",
            request.mode, reader->final_text().size());
  return reader->final_text();
}

Result<ChatReply> ServerApi::chat_streaming(const ChatRequest& request,
                                            const EventHandler& handler) {
  log::info(log::target::kService, "[Service] Sending chat request, {} messages",
            request.messages.size());
  auto reader = stream_events(client_, json_request(base_url_ + "/chat", chat_body(request), true),
                              kChat, handler);
  if (!reader) return std::move(reader).take_error();
  log::info(log::target::kService, "[Service] Chat complete, final_text length: {}",
            reader->final_text().size());
  const auto& final_event = reader->final_event();
  // A stream may end without a final event; the reply then still has its text, with all statistics
  // absent.
  return ChatReply{reader->final_text(), final_event ? chat_stats(*final_event) : ChatStats{}};
}

Result<void> ServerApi::load_llm(const std::string& model_path, const std::string& model_type) {
  Json body = Json::object();
  body["model_path"] = model_path;
  body["model_type"] = model_type;
  // The body of a success answer is dropped, so any status from 200 to 299 counts as loaded.
  auto answer = exchange(client_, json_request(base_url_ + "/llm/load", body, false), kLoad);
  if (!answer) return std::move(answer).take_error();
  log::info(log::target::kService, "[Service] LLM loaded: {} ({})", model_path, model_type);
  return success();
}

Result<void> ServerApi::unload_llm() {
  auto answer = exchange(client_, empty_post(base_url_ + "/llm/unload"), kUnload);
  if (!answer) return std::move(answer).take_error();
  log::info(log::target::kService, "[Service] LLM unloaded");
  return success();
}

Result<Json> ServerApi::get_llm_status() {
  // This uses send() and not exchange(), so the HTTP status is not examined: an error answer whose
  // body is valid JSON is returned to the caller like any other.
  auto response = send(client_, make_request("GET", base_url_ + "/llm/status"), kStatus);
  if (!response) return std::move(response).take_error();
  auto value = parse_json_strict(response->body);
  if (!value) return fail(with_cause(kStatus.parse, value.error()));
  return value;
}

}  // namespace corvel::service
