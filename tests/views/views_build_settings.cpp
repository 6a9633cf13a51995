// Build settings of the test build of the application: every outside address comes from the
// environment (empty when unset), so page tests can point it at loopback fakes. Linking this
// object first keeps the configured settings out of this executable.
#include <cstdlib>

#include "support/build_settings.h"

namespace corvel::support {

namespace {
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

const BuildSettings& build_settings() {
  static const BuildSettings settings{
      env("CORVEL_VIEWS_HUB_URL"), env("CORVEL_VIEWS_RELEASE_URL"), env("CORVEL_VIEWS_MLX_AUDIO"), "",
      env("CORVEL_VIEWS_MANIFEST_URL"), env("CORVEL_VIEWS_UPDATE_KEY"), {},
      env("CORVEL_VIEWS_UPDATE_CA"),
  };
  return settings;
}

}  // namespace corvel::support
