/*
 * Forwards the change from here because moving it needs the complete PayloadChange type.
 */
#include "shell/app_handle.h"

#include "shell/payload_change.h"

namespace corvel::shell {

void AppHandle::emit_change(std::uint64_t stream, std::string_view event, PayloadChange change) {
  emit_change_impl(stream, event, std::move(change));
}

}  // namespace corvel::shell
