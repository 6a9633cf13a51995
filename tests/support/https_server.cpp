/*
 * Makes a key and a self-signed certificate in a temporary folder and runs a loopback TLS server
 * with them. Member order matters: HttpsServer declares certificate_ before server_, so both PEM
 * files are written before httplib::SSLServer opens them by path. A failed ASSERT in the helpers
 * records a test failure and leaves only that helper, so construction goes on.
 */
#include "support/https_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

namespace corvel::test {

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FileDeleter {
  void operator()(FILE* file) const { std::fclose(file); }
};

void add_extension(X509* certificate, int id, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is given as both issuer and subject because it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, id, value);
  ASSERT_NE(extension, nullptr);
  X509_add_ext(certificate, extension, -1);
  // X509_add_ext() stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

void write_certificate(const std::filesystem::path& certificate_file,
                       const std::filesystem::path& key_file) {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  std::unique_ptr<X509, CertificateDeleter> certificate(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 60 * 60);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Copies the subject as issuer, so it has to follow the CN entry; `name` points into the
  // certificate and is not freed here.
  X509_set_issuer_name(certificate.get(), name);
  add_extension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  // Clients that connect by address check it against an IP entry here.
  add_extension(certificate.get(), NID_subject_alt_name, "IP:127.0.0.1");
  // The signature covers every field set above, so signing comes last.
  ASSERT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);

  std::unique_ptr<FILE, FileDeleter> key_out(std::fopen(key_file.c_str(), "wb"));
  ASSERT_TRUE(key_out);
  ASSERT_EQ(PEM_write_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
            1);
  std::unique_ptr<FILE, FileDeleter> certificate_out(std::fopen(certificate_file.c_str(), "wb"));
  ASSERT_TRUE(certificate_out);
  ASSERT_EQ(PEM_write_X509(certificate_out.get(), certificate.get()), 1);
}

}  // namespace

TestCertificate::TestCertificate()
    : certificate_(folder_.path() / "certificate.pem"), key_(folder_.path() / "key.pem") {
  write_certificate(certificate_, key_);
}

HttpsServer::HttpsServer(const std::function<void(httplib::Server&)>& routes)
    : server_(std::make_unique<httplib::SSLServer>(certificate_.certificate_file().c_str(),
                                                   certificate_.key_file().c_str()),
              "https", routes) {}

}  // namespace corvel::test
