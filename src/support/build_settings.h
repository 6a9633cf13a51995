#pragma once
// Values fixed when the application is built. Only start-up reads them; every component receives
// what it needs in its constructor, so tests point components at loopback fakes instead.
#include <string>
#include <vector>

namespace corvel::support {

struct BuildSettings {
  std::string hub_base_url;          // model hub, e.g. "https://hub.example"
  std::string release_base_url;      // speaker and voice-activity model release files
  std::string mlx_audio_dev_path;    // development location of the inference server; empty = none
  std::string crash_report_dsn;      // empty leaves the crash-report client inactive
  std::string update_manifest_url;   // empty: update checks fail with a clear error
  std::string update_public_key;     // Base64 Ed25519 key that signs update packages
  std::vector<std::string> connect_origins;  // outside origins admitted by connect-src
  // Trust anchors for the update server in place of the system's: empty in every real build,
  // set only by test builds that serve updates from a loopback HTTPS server.
  std::string update_ca_file;
};

// The settings this build was configured with.
const BuildSettings& build_settings();

}  // namespace corvel::support
