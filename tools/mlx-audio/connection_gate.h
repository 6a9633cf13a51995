#pragma once
// A server that is not answering yet, counted in connections rather than time: the first
// `count` connections to host:port are accepted and closed without an answer.
#include <functional>
#include <string>

namespace standin {

// Closes `count` connections unanswered, calling `start_listening` (which must bind host:port
// itself and return whether it could) after the listening socket of the gate is closed but
// before the last unanswered connection is, so that the next connection finds it listening.
bool close_first_connections(const std::string& host, int port, int count,
                             const std::function<bool()>& start_listening);

}  // namespace standin
