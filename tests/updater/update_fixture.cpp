#include "updater/update_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace corvel::test {

namespace fs = std::filesystem;

namespace {

std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string text(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes,
                                      static_cast<int>(size));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

EVP_PKEY* as_key(void* key) { return static_cast<EVP_PKEY*>(key); }

std::string stand_in_script(const fs::path& record) {
  return "#!/bin/bash\ncat \"$(dirname \"$0\")/../VERSION\" >> '" + record.string() + "'\n";
}

}  // namespace

SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
SigningKey::~SigningKey() { EVP_PKEY_free(as_key(key_)); }

std::string SigningKey::public_key() const {
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  EVP_PKEY_get_raw_public_key(as_key(key_), raw, &size);
  return base64(raw, size);
}

std::string SigningKey::sign(const std::string& bytes) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestSignInit(context, nullptr, nullptr, nullptr, as_key(key_));
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  EVP_DigestSign(context, signature, &size, reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  EVP_MD_CTX_free(context);
  return base64(signature, size);
}

std::string make_zip(const std::vector<ZipEntry>& entries) {
  TempFolder folder;
  const fs::path path = folder.path() / "package.zip";
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  EXPECT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  for (const ZipEntry& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(item.mode));
    switch (item.kind) {
      case ZipEntry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case ZipEntry::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ZipEntry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, item.content.c_str());
        break;
      case ZipEntry::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, item.content.c_str());
        break;
    }
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
    if (item.kind == ZipEntry::file && !item.content.empty()) {
      archive_write_data(writer, item.content.data(), item.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return read_file(path);
}

std::string marker_text(const std::string& version) {
  return "app.quillhorn.corvelvoice " + version + "\n";
}

std::vector<ZipEntry> tree_entries(const std::string& root, const std::string& version,
                                   const fs::path& record) {
  return {
      {root + "/", ZipEntry::folder, "", 0755},
      {root + "/bin/", ZipEntry::folder, "", 0755},
      {root + "/bin/corvel-voice", ZipEntry::file, stand_in_script(record), 0755},
      {root + "/share/", ZipEntry::folder, "", 0755},
      {root + "/share/corvel-voice/", ZipEntry::folder, "", 0755},
      {root + "/share/corvel-voice/corvel-voice.install", ZipEntry::file, marker_text(version),
       0644},
      {root + "/VERSION", ZipEntry::file, version + "\n", 0644},
  };
}

void write_tree(const fs::path& root, const std::string& version, const fs::path& record,
                const std::string& managed_by) {
  write_file(root / "bin/corvel-voice", stand_in_script(record));
  fs::permissions(root / "bin/corvel-voice", fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec);
  fs::create_directories(root / "libexec");
  fs::copy_file(fs::path(CORVEL_TEST_BIN_DIR) / "corvel-voice-exchange",
                root / "libexec/corvel-voice-exchange", fs::copy_options::overwrite_existing);
  write_file(root / "share/corvel-voice/corvel-voice.install",
             marker_text(version) + (managed_by.empty() ? "" : "managed-by " + managed_by + "\n"));
  write_file(root / "VERSION", version + "\n");
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

UpdateServer::UpdateServer() {
  const auto serve_package = [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = packages_.find(request.matches[1]);
    if (found == packages_.end()) {
      response.status = 404;
      return;
    }
    response.set_content(found->second, "application/zip");
  };
  plain_.emplace([&](httplib::Server& routes) { routes.Get(R"(/packages/(.+))", serve_package); });
  server_.emplace([this, serve_package](httplib::Server& routes) {
    routes.Get("/update.json", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> lock(mutex_);
      response.status = request.has_param("_t") ? 200 : 400;
      response.set_content(manifest_, "application/json");
    });
    routes.Get(R"(/packages/(.+))", serve_package);
    // 64 pieces, 50 ms apart: steady, but over three seconds in all.
    routes.Get(R"(/slow/(.+))", [this](const httplib::Request& request,
                                       httplib::Response& response) {
      std::string bytes;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes = packages_[request.matches[1]];
      }
      const std::size_t piece = bytes.size() / 64 + 1;
      response.set_content_provider(
          bytes.size(), "application/zip",
          [bytes, piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::size_t length = std::min(piece, bytes.size() - offset);
            return sink.write(bytes.data() + offset, length);
          });
    });
    routes.Get(R"(/endless/(.+))", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "application/zip", [](std::size_t, httplib::DataSink& sink) {
            static const std::string zeros(64 * 1024, '\0');
            return sink.write(zeros.data(), zeros.size());
          });
    });
    routes.Get(R"(/drip/(.+))", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "application/zip", [](std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return sink.write("PK", 2);
          });
    });
    routes.Get(R"(/redirect-http/(.+))", [this](const httplib::Request& request,
                                                httplib::Response& response) {
      response.set_redirect(plain_->base_url() + "/packages/" + request.matches[1].str());
    });
  });
}

void UpdateServer::set_manifest(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  manifest_ = std::move(text);
}

void UpdateServer::set_package(const std::string& name, std::string bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  packages_[name] = std::move(bytes);
}

Json UpdateServer::manifest_for(const std::string& version, const std::string& name,
                                const SigningKey& key, const std::string& path_prefix) {
  std::string bytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes = packages_[name];
  }
  return Json{{"version", version},
              {"url", base_url() + path_prefix + name},
              {"sha256", sha256_hex(bytes)},
              {"size", bytes.size()},
              {"notes", "Fixes"},
              {"signature", key.sign(bytes)}};
}

Json folded_statuses(const shell::HeadlessShell& shell) {
  Json folded = Json::array();
  bool in_run = false;
  for (const auto& event : shell.events("update-status")) {
    const Json& payload = event.payload;
    // A piece's event is "downloading" without notes after the opening one.
    const bool piece = payload["state"] == "downloading" && !payload.contains("notes") &&
                       !folded.empty() && folded.back()["state"] == "downloading";
    if (piece && in_run) {
      EXPECT_GE(payload["progress"].get<double>(), folded.back()["progress"].get<double>());
      folded.back() = payload;
      continue;
    }
    in_run = piece;
    folded.push_back(payload);
  }
  return folded;
}

}  // namespace corvel::test
