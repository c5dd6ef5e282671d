#include "testing/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

namespace fp::testing {

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256")); }

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

CertPtr NewCert(EVP_PKEY* key, const char* cn, long serial) {
  CertPtr c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}

std::string CertPEM(X509* c) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string KeyPEM(EVP_PKEY* k) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Result<TestCA> TestCA::Make() {
  KeyPtr ca_key = NewKey();
  KeyPtr srv_key = NewKey();
  if (!ca_key || !srv_key) return Fail("test ca: key generation failed");

  CertPtr ca = NewCert(ca_key.get(), "loopback test CA", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  if (!AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash")) {
    return Fail("test ca: CA extensions failed");
  }
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) return Fail("test ca: CA signing failed");

  CertPtr srv = NewCert(srv_key.get(), "localhost", 2);
  X509_set_issuer_name(srv.get(), X509_get_subject_name(ca.get()));
  if (!AddExt(srv.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(srv.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExt(srv.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(srv.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1")) {
    return Fail("test ca: server extensions failed");
  }
  if (X509_sign(srv.get(), ca_key.get(), EVP_sha256()) == 0) return Fail("test ca: server signing failed");

  TestCA out;
  out.CACertPEM = CertPEM(ca.get());
  out.ServerCertPEM = CertPEM(srv.get());
  out.ServerKeyPEM = KeyPEM(srv_key.get());
  return out;
}

Status TestCA::WriteCACert(const std::string& path) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << CACertPEM;
  f.close();
  if (!f) return Fail("test ca: write " + path + " failed");
  return Ok();
}

}  // namespace fp::testing
