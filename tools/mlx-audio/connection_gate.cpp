/*
 * Holds the port with a temporary listening socket, turns clients away on it, then hands the port
 * to the caller's own listener. The last client is kept waiting during the handover, so one that
 * retries as soon as it is dropped cannot fall into the gap between the two listeners.
 */
#include "connection_gate.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace standin {

namespace {

int listening_socket(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* address = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &address) != 0) return -1;
  int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
  // Lets the bind succeed while connections of an earlier listener on this port still linger in
  // TIME_WAIT.
  const int yes = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (fd >= 0 && (::bind(fd, address->ai_addr, address->ai_addrlen) != 0 || ::listen(fd, 16) != 0)) {
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(address);
  return fd;
}

}  // namespace

bool close_first_connections(const std::string& host, int port, int count,
                             const std::function<bool()>& start_listening) {
  if (count <= 0) return start_listening();
  const int gate = listening_socket(host, port);
  if (gate < 0) return false;
  for (int closed = 1; closed < count; ++closed) {
    const int connection = ::accept4(gate, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept still counts as one of the connections.
    if (connection >= 0) ::close(connection);
  }
  const int last = ::accept4(gate, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(gate);
  const bool listening = start_listening();
  if (last >= 0) ::close(last);
  return listening;
}

}  // namespace standin
