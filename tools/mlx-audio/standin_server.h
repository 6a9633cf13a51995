#pragma once
// The HTTP side of the stand-in: every endpoint of the inference server's protocol, answering
// scripted answers first and, unscripted, the truth: /health answers, /prepare converts with
// ffmpeg, and recognition, alignment and language-model endpoints say that no inference backend
// exists on this platform.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "command_line.h"
#include "script.h"

namespace standin {

class StandinServer {
 public:
  StandinServer(ServeOptions options, Script script);

  // Binds and listens on the options' host and port; false when it cannot.
  bool bind();
  // Serves until the process ends.
  void serve();

 private:
  using Fallback = void (StandinServer::*)(const httplib::Request&, httplib::Response&);
  void route(const std::string& method, const std::string& path, Fallback fallback);
  std::optional<Answer> next_answer(const std::string& path);
  void record_request(const httplib::Request& request);

  void health(const httplib::Request& request, httplib::Response& response);
  void prepare(const httplib::Request& request, httplib::Response& response);
  void llm_status(const httplib::Request& request, httplib::Response& response);
  void no_backend(const httplib::Request& request, httplib::Response& response);

  ServeOptions options_;
  Script script_;
  httplib::Server server_;

  std::mutex mutex_;  // guards the members below
  std::map<std::string, std::vector<Answer>> answers_;
  int health_answers_ = 0;
  bool reported_loaded_ = false;
};

}  // namespace standin
