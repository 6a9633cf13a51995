// A stand-in for the local inference server on platforms that have no inference backend: it
// speaks the server's command line and HTTP protocol on loopback, and is scripted for tests.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "command_line.h"
#include "connection_gate.h"
#include "process_control.h"
#include "script.h"
#include "standin_server.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // The program name is dropped, so the parser finds "serve" at index 0.
  const auto parsed = standin::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) {
    std::fprintf(stderr, "mlx-audio: %s\n", parsed.error.c_str());
    return 2;
  }
  const standin::ServeOptions& options = *parsed.options;
  const auto loaded = standin::load_script_from_environment();
  if (!loaded.error.empty()) {
    std::fprintf(stderr, "mlx-audio: %s\n", loaded.error.c_str());
    return 2;
  }
  // With no script named, load_script_from_environment returns neither a script nor an error, and
  // the defaults apply.
  const standin::Script script = loaded.script.value_or(standin::Script{});
  // Done before any output, so a test that waits for the first line finds SIGTERM already ignored.
  if (script.ignore_sigterm) ::signal(SIGTERM, SIG_IGN);

  standin::write_output(script.output);
  // end_process does not return and does not look at delay_ms, so no port is opened in this case.
  if (script.exit_at_start) standin::end_process(*script.exit_at_start);
  std::this_thread::sleep_for(std::chrono::milliseconds(script.listen_delay_ms));

  standin::StandinServer server(options, script);
  // False means that either the gate or the server itself could not take the port.
  if (!standin::close_first_connections(options.host, options.port, script.unanswered_connections,
                                        [&] { return server.bind(); })) {
    std::fprintf(stderr, "mlx-audio: cannot listen on %s:%d\n", options.host.c_str(), options.port);
    return 1;
  }
  std::printf("mlx-audio stand-in listening on http://%s:%d (model %s, type %s)\n",
              options.host.c_str(), options.port, options.model.c_str(),
              options.model_type.c_str());
  // Stdout is fully buffered when it is a pipe and serve() blocks, so without the flush a waiting
  // parent would not see the line.
  std::fflush(stdout);
  server.serve();
  return 0;
}
