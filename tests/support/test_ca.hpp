#pragma once
// A throwaway certificate authority and a server certificate it signs, made at test time so
// HTTPS fakes on 127.0.0.1 can stand in for real host names.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quorvane::testing {

struct TestCertificates {
  std::filesystem::path ca_file;    // PEM certificate of the CA: what a client trusts
  std::filesystem::path cert_file;  // PEM server certificate for the given names
  std::filesystem::path key_file;   // PEM private key of the server certificate
};

namespace test_ca_detail {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

inline Key make_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

inline void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "bad extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// issuer == nullptr makes a self-signed CA.
inline Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                      const std::vector<std::string>& dns_names, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new failed");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string names;
    for (const auto& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (!names.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, names);
  }
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing failed");
  return cert;
}

template <class Write>
void write_pem(const std::filesystem::path& path, Write write) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "cannot create a PEM file");
  bool ok = write(file) == 1;
  std::fclose(file);
  check(ok, "cannot write a PEM file");
}

}  // namespace test_ca_detail

// Writes ca.pem, server.pem and server.key into `dir`; the server certificate covers `dns_names`.
inline TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                               const std::vector<std::string>& dns_names) {
  using namespace test_ca_detail;
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "quorvane test CA", nullptr, ca_key.get(), {}, 1);
  Key server_key = make_key();
  Cert server = make_cert(server_key.get(), dns_names.empty() ? "localhost" : dns_names.front(), ca.get(),
                          ca_key.get(), dns_names, 2);
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_pem(out.ca_file, [&](std::FILE* f) { return PEM_write_X509(f, ca.get()); });
  write_pem(out.cert_file, [&](std::FILE* f) { return PEM_write_X509(f, server.get()); });
  write_pem(out.key_file, [&](std::FILE* f) {
    return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace quorvane::testing
