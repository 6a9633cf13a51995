#pragma once
// A small client of the Sentry protocol: events are queued and sent in envelopes from a background
// thread. Each report carries its own tags, extras and user; nothing stays for the next report.
// With an empty DSN the client is inactive and every report goes nowhere.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/json.h"

namespace corvel::crash {

enum class Level { Error, Warning, Info };

// One event's own scope: set for this report only.
struct Scope {
  std::map<std::string, std::string> tags;
  std::map<std::string, Json> extras;
  std::optional<std::string> user_email;
};

struct ClientOptions {
  std::string dsn;                          // "https://<public key>@<host>/<project id>"; empty = inactive
  std::string release = "corvel-voice@0.11.1";
  std::string environment = "production";
  std::size_t max_queued = 64;              // beyond this, new events are dropped
  // No report names the user: the home folder (as named, resolved and URL-encoded, whatever
  // follows it) is sent as "~", the folders /media/<login> and /run/media/<login> as
  // "/media/[user]" and "/run/media/[user]", and the login name, as a word, as "[user]". The
  // e-mail address a person gives with feedback is sent as given: it is there to be answered.
  std::string home = "";                    // empty = ${HOME}
  std::string login = "";                   // empty = the process's user
};

// Starts the process-wide client and returns its guard: while the guard lives, reports are sent;
// its destruction sends what is queued (bounded wait) and stops the client. Also installs the
// reporting of std::terminate; start-up passes report_uncaught to the task runtime.
// A later start replaces the running client.
class ClientGuard;
class Client;
std::unique_ptr<ClientGuard> start_client(const ClientOptions& options);

class ClientGuard {
 public:
  ~ClientGuard();
  ClientGuard(const ClientGuard&) = delete;
  ClientGuard& operator=(const ClientGuard&) = delete;

 private:
  friend std::unique_ptr<ClientGuard> start_client(const ClientOptions& options);
  explicit ClientGuard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  std::shared_ptr<Client> client_;  // null when the client is inactive
};

// True while a started client has a destination (a DSN that parses).
bool is_active();

// `text` as a report would send it, without the user's folders and login name; unchanged while no
// client is active. For a text that is cut before it is sent: cut after this, so that no part of a
// folder is left behind.
std::string without_user_names(const std::string& text);

// Queues a message event; never blocks on the network.
void capture_message(const std::string& message, Level level, const Scope& scope = {});

// Queues an error event for an exception that reached a task boundary.
void capture_exception(const std::string& type, const std::string& what, const Scope& scope = {});

// The runtime's handler for an exception that ended a task body: an error event tagged "task".
void report_uncaught(const std::string& task, const std::string& type, const std::string& what);

// Waits up to the given time until the queue is empty (tests, shutdown).
bool flush(std::chrono::milliseconds timeout);

}  // namespace corvel::crash
