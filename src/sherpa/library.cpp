/*
 * Compares the version the loaded library reports with the required one.
 */
#include "sherpa/library.h"

#include <fmt/format.h>

#include <string_view>

#include "sherpa/c_api.h"

namespace corvel::sherpa {

namespace {

Result<void> check_version() {
  const char* found = SherpaOnnxGetVersionStr();
  // A null answer becomes an empty view, which fails the comparison and is reported as "unknown".
  const std::string_view version = found == nullptr ? "" : found;
  if (version == kRequiredVersion) return success();
  return fail(fmt::format("The speech toolkit library is version {} but {} is required",
                          version.empty() ? "unknown" : version, kRequiredVersion));
}

}  // namespace

Result<void> ensure_library() {
  // Initialised once even when threads race; a failure is kept too.
  static const Result<void> checked = check_version();
  return checked;
}

}  // namespace corvel::sherpa
