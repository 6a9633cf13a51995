#pragma once
// The state that the manager shares with its watchdogs: the held server process and the
// configuration it was started with. Shared by std::shared_ptr.
#include <optional>

#include "runtime/child.h"
#include "runtime/guarded.h"
#include "service/service_config.h"

namespace corvel::service {

struct ServerSlot {
  // Lock order: process before config, and process before the output buffer; config and the
  // output buffer are never held together.
  runtime::Guarded<std::optional<runtime::Child>> process;  // empty when no server is held
  // The held server's configuration, with the port actually used; emptied whenever the process
  // slot is, so that no request goes to a port another program may hold by now.
  runtime::Guarded<std::optional<ServiceConfig>> config;
};

}  // namespace corvel::service
