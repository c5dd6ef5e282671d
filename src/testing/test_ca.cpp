/*
 * Generates a P-256 key and a self-signed CA certificate, then a second key and a server
 * certificate signed by the first, and keeps the results as PEM text and as files. Make stops at
 * the first helper that reports an error and passes that error on; owning pointers free what was
 * built so far. The CA's private key is dropped when Make returns, so that CA can sign nothing
 * further.
 */
#include "testing/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

namespace fp::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Result<Key> NewKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) return Fail("test ca: key generation failed");
  return k;
}

// The context names subject and issuer because values such as "hash" and "keyid:always" are
// computed from those certificates. The subject's public key must therefore be set before the
// call.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores its own copy, so this one is freed whether or not the add succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `cn` with `key`, signed by issuer_key (self-signed when
// issuer is null).
Result<Cert> NewCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
  Cert c(X509_new());
  if (!c) return Fail("test ca: x509 alloc failed");
  // Versions are encoded from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within eight bytes in DER; a first byte of 0xff becomes
  // 0x7f and needs no zero in front to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Starts an hour in the past so that a peer whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : c.get();
  // The subject must be set by now, since a self-signed certificate copies its own name as issuer.
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  bool ok = true;
  if (is_ca) {
    ok = ok && AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && AddExt(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok && AddExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExt(c.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    // Takes the key identifier from the issuer's certificate, which must already carry one; the CA
    // branch adds it.
    ok = ok && AddExt(c.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return Fail("test ca: extension failed");
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return Fail("test ca: sign failed");
  return c;
}

std::string CertPEM(X509* c) {
  std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string copies it before b is freed.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string KeyPEM(EVP_PKEY* k) {
  std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Status WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a failed write shows in the stream state tested next.
  out.close();
  if (!out) return Fail("test ca: write " + path);
  return Ok();
}

}  // namespace

Result<std::unique_ptr<TestCA>> TestCA::Make() {
  auto ca_key = NewKey();
  if (!ca_key) return Fail(ca_key.error());
  auto ca = NewCert("fp test ca", ca_key->get(), nullptr, nullptr, true);
  if (!ca) return Fail(ca.error());
  auto srv_key = NewKey();
  if (!srv_key) return Fail(srv_key.error());
  auto srv = NewCert("localhost", srv_key->get(), ca->get(), ca_key->get(), false);
  if (!srv) return Fail(srv.error());

  std::unique_ptr<TestCA> out(new TestCA());
  out->ca_cert_ = CertPEM(ca->get());
  out->server_cert_ = CertPEM(srv->get());
  out->server_key_ = KeyPEM(srv_key->get());
  if (auto st = WriteText(out->CACertFile(), out->ca_cert_); !st) return Fail(st.error());
  if (auto st = WriteText(out->ServerCertFile(), out->server_cert_); !st) return Fail(st.error());
  if (auto st = WriteText(out->ServerKeyFile(), out->server_key_); !st) return Fail(st.error());
  return out;
}

}  // namespace fp::testing
