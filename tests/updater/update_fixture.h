#pragma once
// What the updater's tests serve and sign: a loopback HTTPS server of manifests and packages, an
// Ed25519 key made at test time, ZIP packages built entry by entry, and install trees.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/headless_shell.h"
#include "support/https_server.h"
#include "support/json.h"
#include "support/loopback_server.h"
#include "updater/update_manager.h"

namespace corvel::test {

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::string public_key() const;  // Base64 of the raw key
  std::string sign(const std::string& bytes) const;  // Base64 signature

 private:
  void* key_;
};

struct ZipEntry {
  enum Kind { file, folder, symlink, hardlink };
  std::string name;
  Kind kind = file;
  std::string content;  // a file's bytes, or a link's target
  int mode = 0644;
};

std::string make_zip(const std::vector<ZipEntry>& entries);

// A minimal install tree under `root` (a relative name): the marker, a VERSION file and
// bin/corvel-voice, a stand-in that appends its tree's VERSION to `record` when it runs.
std::vector<ZipEntry> tree_entries(const std::string& root, const std::string& version,
                                   const std::filesystem::path& record);
// The same tree written to disk at `root`, with this build's exchange helper; `managed_by` marks
// it as a package manager's.
void write_tree(const std::filesystem::path& root, const std::string& version,
                const std::filesystem::path& record, const std::string& managed_by = "");
// The marker's text for `version`.
std::string marker_text(const std::string& version);

std::string sha256_hex(const std::string& bytes);

// Serves "/update.json" (the manifest text set last) and "/packages/<name>" (bytes set by name),
// "/slow/<name>" (the bytes in pieces with a pause after each), "/redirect-http/<name>"
// (a 302 to the same package on a plain-http twin of the server, which serves "/packages/" too),
// and two that never end: "/endless/<name>" (zeros as fast as they go, no length announced)
// and "/drip/<name>" (two bytes every 100 ms).
class UpdateServer {
 public:
  UpdateServer();

  void set_manifest(std::string text);
  void set_package(const std::string& name, std::string bytes);
  // A manifest offering `version` of the package `name` at `path_prefix` + name, signed by `key`.
  Json manifest_for(const std::string& version, const std::string& name, const SigningKey& key,
                    const std::string& path_prefix = "/packages/");

  std::string base_url() const { return server_->base_url(); }
  std::string ca_file() const { return server_->ca_file(); }
  std::string manifest_url() const { return base_url() + "/update.json"; }
  std::string plain_base_url() const { return plain_->base_url(); }

 private:
  std::mutex mutex_;
  std::string manifest_;
  std::map<std::string, std::string> packages_;
  std::optional<HttpsServer> server_;
  std::optional<LoopbackServer> plain_;
};

// The update-status payloads emitted so far, with each run of per-piece "downloading" events
// folded into its last one (their number depends on how the bytes arrive); the fold checks that
// progress never falls within a run.
Json folded_statuses(const shell::HeadlessShell& shell);

}  // namespace corvel::test
