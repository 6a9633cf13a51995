#pragma once
// A loopback HTTPS server with a certificate made when the server is: a self-signed certificate
// for 127.0.0.1 that clients trust through ca_file() and nothing else.
#include <filesystem>
#include <functional>
#include <string>

#include <httplib.h>

#include "support/loopback_server.h"
#include "support/temp_folder.h"

namespace corvel::test {

// A fresh P-256 key and a self-signed certificate for the address 127.0.0.1, as PEM files.
class TestCertificate {
 public:
  TestCertificate();
  const std::filesystem::path& certificate_file() const { return certificate_; }
  const std::filesystem::path& key_file() const { return key_; }

 private:
  TempFolder folder_;
  std::filesystem::path certificate_;
  std::filesystem::path key_;
};

class HttpsServer {
 public:
  explicit HttpsServer(const std::function<void(httplib::Server&)>& routes);

  // "https://127.0.0.1:<port>".
  std::string base_url() const { return server_.base_url(); }
  int port() const { return server_.port(); }
  // The certificate to trust, as a CA file.
  std::string ca_file() const { return certificate_.certificate_file().string(); }

 private:
  TestCertificate certificate_;
  LoopbackServer server_;
};

}  // namespace corvel::test
