/*
 * Builds the policy by appending the non-empty sources to each directive's fixed start, so an
 * empty media origin leaves just 'self' and the file origin in media-src.
 */
#include "shell/content_security_policy.h"

namespace corvel::shell {
namespace {

std::string directive(std::string text, const std::vector<std::string>& sources) {
  for (const std::string& source : sources) {
    if (!source.empty()) text += " " + source;
  }
  return text;
}

}  // namespace

std::string build_content_security_policy(const PolicySources& sources) {
  // Sound and images may come from either local origin.
  const std::vector<std::string> local_files{sources.media_origin, sources.file_origin};
  return "default-src 'self'; " + directive("connect-src 'self'", sources.connect_origins) + "; " +
         directive("media-src 'self'", local_files) + "; " +
         directive("img-src 'self' data:", local_files);
}

}  // namespace corvel::shell
