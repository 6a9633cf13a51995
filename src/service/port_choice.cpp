/*
 * Each port of the range is tried with a real bind and listen on the given host, and the first
 * that accepts both is returned. The probe socket is closed before the caller gets the number, so
 * nothing reserves the port.
 */
#include "service/port_choice.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <fmt/format.h>

#include "runtime/unique_fd.h"
#include "support/log.h"

namespace corvel::service {

namespace {

struct AddressDeleter {
  void operator()(addrinfo* address) const { ::freeaddrinfo(address); }
};

bool can_listen(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // A host that does not resolve counts as an occupied port, so the search then ends with the
  // range error.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  const std::unique_ptr<addrinfo, AddressDeleter> address(found);
  runtime::UniqueFd socket(
      ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
  if (!socket.valid()) return false;
  // As the server's own bind does: a port whose last connections linger in TIME_WAIT is free.
  const int yes = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Listening matters too: on Linux two sockets with SO_REUSEADDR can both bind a port while
  // neither listens.
  return ::bind(socket.get(), address->ai_addr, address->ai_addrlen) == 0 &&
         ::listen(socket.get(), 1) == 0;
}

}  // namespace

Result<std::uint16_t> find_available_port(const std::string& host) {
  for (std::uint32_t port = kFirstPort; port <= kLastPort; ++port) {
    if (can_listen(host, static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
    log::debug(log::target::kService, "Port {} is occupied, trying next...", port);
  }
  return fail(fmt::format("No available port found in range {}-{}", kFirstPort, kLastPort));
}

}  // namespace corvel::service
