#pragma once
// The one content security policy of every page: four directives in a fixed order. The shell
// builds it at start, once the media server's loopback origin is known.
#include <string>
#include <vector>

namespace corvel::shell {

struct PolicySources {
  std::vector<std::string> connect_origins;  // outside https origins the pages may connect to
  std::string media_origin;                   // the media server, "http://127.0.0.1:<port>"
  std::string file_origin;                    // the image scheme, "corvel-file://localhost"
};

// "default-src 'self'; connect-src 'self' …; media-src 'self' …; img-src 'self' data: …".
// Empty origins are left out rather than written as blank sources.
std::string build_content_security_policy(const PolicySources& sources);

}  // namespace corvel::shell
