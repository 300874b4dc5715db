/*
 * Builds an in-memory certificate authority with OpenSSL. The constructor makes a P-256 key and a
 * self-signed CA certificate. Issue makes a fresh key and a leaf certificate signed by the CA key,
 * and returns both as PEM. The helpers create keys and unsigned certificates, add extensions from
 * config-style strings, and write PEM. Any OpenSSL failure aborts the process. The CA key and
 * certificate are held in Keys by unique_ptrs whose deleters call the matching OpenSSL free
 * functions.
 */
#include "net/testing/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace torvik::net::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Test set-up cannot go on without its certificates: stop with the reason.
void Check(bool ok, const char* what) {
  // Success returns at once. On failure the process ends with the name of the step that failed,
  // because no caller gets an error back.
  if (ok) return;
  std::fprintf(stderr, "TestCa: %s failed\n", what);
  std::abort();
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // The context names the issuer and the subject, so values such as "hash" and "keyid:always" can
  // find the keys they are derived from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "X509V3_EXT_nconf_nid");
  // X509_add_ext keeps its own copy, so the local extension is freed after it is added.
  Check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, valid from an hour ago for a day, not yet
// signed; its issuer name is set by the caller.
CertPtr NewCert(EVP_PKEY* key, const std::string& common_name) {
  CertPtr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // X.509 version numbers are zero-based, so 2 means v3, which is the version that allows
  // extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  // Clearing the top bit keeps the 128-bit serial positive, so its DER encoding stays at 16 bytes
  // with no leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

std::string ToPem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  // The data pointer points into the BIO's own buffer. The bytes are therefore copied into the
  // string before the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string ToPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

struct TestCa::Keys {
  KeyPtr key;
  CertPtr cert;
};

// Makes a self-signed CA: the issuer name is its own subject name. The extensions mark it as a CA
// that may sign certificates and revocation lists, and give it the key identifier that issued
// certificates will point back to.
TestCa::TestCa(const std::string& common_name) : keys_(std::make_unique<Keys>()) {
  keys_->key = NewKey();
  keys_->cert = NewCert(keys_->key.get(), common_name);
  X509* cert = keys_->cert.get();
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  Check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "X509_sign");
  cert_pem_ = ToPem(cert);
}

TestCa::~TestCa() = default;

TestCert TestCa::Issue(const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ips) const {
  KeyPtr key = NewKey();
  std::string common_name = !dns_names.empty() ? dns_names.front()
                            : !ips.empty()     ? ips.front()
                                               : "server";
  CertPtr cert = NewCert(key.get(), common_name);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  std::string names;
  for (const auto& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ips) names += (names.empty() ? "IP:" : ",IP:") + ip;
  AddExtension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  // Copies the key identifier from the CA certificate's subject key identifier, which the
  // constructor added with "hash".
  AddExtension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid:always");
  // When both lists are empty, the certificate gets no subject alternative name extension at all.
  if (!names.empty()) AddExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, names);
  // The certificate is signed with the CA's key, not the new key; the new key is only its public
  // key.
  Check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "X509_sign");
  return TestCert{ToPem(cert.get()), ToPem(key.get())};
}

}  // namespace torvik::net::testing
