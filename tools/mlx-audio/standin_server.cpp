/*
 * Answers the protocol's endpoints through handlers that route() wraps in the same steps: log the
 * request if it is a POST, refuse transcription in chat-only mode, send the next queued answer, or
 * else call the endpoint's fallback. The HTTP library runs handlers on several threads, so the
 * answer queues, the health counters and the log file are used under one mutex. bind() must
 * succeed before serve() is called.
 */
#include "standin_server.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "prepare.h"
#include "process_control.h"

namespace standin {

namespace {

using nlohmann::json;

constexpr const char* kNoBackend =
    "No inference backend exists on this platform: this stand-in server answers the protocol "
    "but cannot recognise speech, align text or run language models";
constexpr const char* kNoSpeechModel =
    "No speech model loaded: this server was started with --chat-only";

void sleep_ms(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The body in pieces cut at the given byte offsets, each sent as soon as it is written.
std::vector<std::string> pieces_of(const std::string& body, const std::vector<std::size_t>& cuts) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (const std::size_t cut : cuts) {
    // Cuts that do not advance or that reach the end are skipped, so no piece of a non-empty body
    // is empty. Ten bytes cut at 3, 3, 7 and 12 give pieces of 3, 4 and 3 bytes.
    if (cut <= start || cut >= body.size()) continue;
    pieces.push_back(body.substr(start, cut - start));
    start = cut;
  }
  pieces.push_back(body.substr(start));
  return pieces;
}

void send_answer(const Answer& answer, httplib::Response& response) {
  // This holds up only the thread handling the request; next_answer has already released the
  // mutex.
  sleep_ms(answer.delay_ms);
  response.status = answer.status;
  if (answer.split_at.empty()) {
    response.set_content(answer.body, answer.content_type);
    return;
  }
  // The provider runs after the handler has returned and its Answer is gone, so the pieces need an
  // owner that travels with the lambda.
  auto pieces = std::make_shared<std::vector<std::string>>(pieces_of(answer.body, answer.split_at));
  const int pause = answer.piece_delay_ms;
  response.set_chunked_content_provider(
      answer.content_type, [pieces, pause](std::size_t, httplib::DataSink& sink) {
        for (std::size_t i = 0; i < pieces->size(); ++i) {
          // The pause falls between pieces: three pieces take two pauses.
          if (i > 0) sleep_ms(pause);
          if (!sink.write((*pieces)[i].data(), (*pieces)[i].size())) return false;
        }
        // Marks the end of the chunked body; without it the library would call the provider again
        // and repeat the pieces.
        sink.done();
        return true;
      });
}

void log_request(const httplib::Request& request, const httplib::Response& response) {
  std::fprintf(stderr, "INFO: %s %s %d\n", request.method.c_str(), request.path.c_str(),
               response.status);
}

}  // namespace

// script_ is declared before answers_, so it is already filled when its answers are copied. The
// copy is used up as requests arrive, while script_ keeps the full queues.
StandinServer::StandinServer(ServeOptions options, Script script)
    : options_(std::move(options)), script_(std::move(script)), answers_(script_.answers) {
  // A plain exclusive bind, as a real server makes: no second listener may share the port.
  server_.set_socket_options([](socket_t socket) {
    // SO_REUSEADDR allows a restart while old connections linger in TIME_WAIT, yet on Linux it
    // does not let two sockets listen on the same port.
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Pieces of a split answer must leave one by one, not wait to be merged.
  server_.set_tcp_nodelay(true);
  if (options_.verbose) server_.set_logger(log_request);
  route("GET", "/health", &StandinServer::health);
  route("POST", "/transcribe", &StandinServer::no_backend);
  route("POST", "/align", &StandinServer::no_backend);
  route("POST", "/prepare", &StandinServer::prepare);
  route("POST", "/process", &StandinServer::no_backend);
  route("POST", "/chat", &StandinServer::no_backend);
  route("POST", "/llm/load", &StandinServer::no_backend);
  route("POST", "/llm/unload", &StandinServer::no_backend);
  route("GET", "/llm/status", &StandinServer::llm_status);
}

// Kept apart from serve(), which blocks, so that main can report a port it could not get.
bool StandinServer::bind() { return server_.bind_to_port(options_.host, options_.port); }

void StandinServer::serve() { server_.listen_after_bind(); }

void StandinServer::route(const std::string& method, const std::string& path, Fallback fallback) {
  // The strings are captured by value because the handler outlives this call; the captured this
  // ties it to the server object.
  const auto handler = [this, method, path, fallback](const httplib::Request& request,
                                              httplib::Response& response) {
    // Logging comes before the chat-only check, so a refused request is recorded too.
    if (method == "POST") log_to_file(request);
    // A server without a speech model cannot recognise, whatever a script queued.
    if (path == "/transcribe" && options_.chat_only) {
      response.status = 400;
      response.set_content(kNoSpeechModel, "text/plain");
      return;
    }
    // A scripted answer replaces the fallback entirely. One queued for /health therefore leaves
    // the health counter as it was and cannot trigger the exit after ready.
    if (const auto answer = next_answer(path)) {
      send_answer(*answer, response);
    } else {
      (this->*fallback)(request, response);
    }
  };
  if (method == "GET") {
    server_.Get(path, handler);
  } else {
    server_.Post(path, handler);
  }
}

std::optional<Answer> StandinServer::next_answer(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = answers_.find(path);
  // A used-up queue counts as unscripted: with two answers queued, the third request gets the
  // fallback.
  if (found == answers_.end() || found->second.empty()) return std::nullopt;
  Answer answer = std::move(found->second.front());
  found->second.erase(found->second.begin());
  return answer;
}

// One line {"path", "params", "body"} per request, written before it is answered, so that a test
// can check what a client sent.
void StandinServer::log_to_file(const httplib::Request& request) {
  if (script_.request_log.empty()) return;
  json params = json::object();
  // A parameter given more than once keeps its last value.
  for (const auto& [key, value] : request.params) params[key] = value;
  const json line = {{"path", request.path}, {"params", params}, {"body", request.body}};
  // The lock keeps lines from concurrent requests whole. The stream is a temporary, so the line is
  // flushed and the file closed before the handler goes on.
  std::lock_guard<std::mutex> guard(mutex_);
  std::ofstream(script_.request_log, std::ios::app | std::ios::binary)
      << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

void StandinServer::health(const httplib::Request&, httplib::Response& response) {
  bool loaded = false;
  bool first_loaded = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The count is compared before it grows: with loaded_after 2, the first two answers say false
    // and the third says true. With 0 the first already says true; a negative value never does.
    loaded = script_.loaded_after >= 0 && health_answers_ >= script_.loaded_after;
    ++health_answers_;
    // Decided under the lock, so just one request sees the change, even when several arrive
    // together, and the exit is scheduled once.
    first_loaded = loaded && !reported_loaded_;
    reported_loaded_ = reported_loaded_ || loaded;
  }
  response.set_content(json{{"status", "ok"}, {"model_loaded", loaded}}.dump(),
                       "application/json");
  if (first_loaded && script_.exit_after_ready) end_process_later(*script_.exit_after_ready);
}

void StandinServer::prepare(const httplib::Request& request, httplib::Response& response) {
  // A missing parameter reads as an empty string, which prepare_audio answers with 404.
  const PrepareOutcome outcome = prepare_audio(request.get_param_value("path"));
  if (!outcome.audio) {
    response.status = outcome.status;
    response.set_content(outcome.error, "text/plain");
    return;
  }
  const json answer = {{"wav_path", outcome.audio->wav_path},
                       {"duration", outcome.audio->duration},
                       {"sample_count", outcome.audio->sample_count}};
  response.set_content(answer.dump(), "application/json");
}

void StandinServer::llm_status(const httplib::Request&, httplib::Response& response) {
  // The status stays readable as JSON even though it reports an error, unlike the plain text of
  // no_backend.
  response.status = 501;
  response.set_content(json{{"loaded", false}, {"error", kNoBackend}}.dump(), "application/json");
}

void StandinServer::no_backend(const httplib::Request&, httplib::Response& response) {
  response.status = 501;
  response.set_content(kNoBackend, "text/plain");
}

}  // namespace standin
