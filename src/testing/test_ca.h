#pragma once
// A throw-away certificate authority for TLS tests: a CA certificate and
// one server certificate it signed, valid for 127.0.0.1, ::1 and
// "localhost". Keys are generated fresh (EC P-256) for every instance; the
// PEM files live in a temporary directory removed with the object.
#include <memory>
#include <string>

#include "core/error.h"
#include "testing/tempdir.h"

namespace fp::testing {

class TestCA {
 public:
  static Result<std::unique_ptr<TestCA>> Make();

  // PEM texts.
  const std::string& CACertPEM() const { return ca_cert_; }
  const std::string& ServerCertPEM() const { return server_cert_; }
  const std::string& ServerKeyPEM() const { return server_key_; }
  // Files holding the same PEM texts, for clients and servers that take paths.
  std::string CACertFile() const { return dir_.file("ca.pem"); }
  std::string ServerCertFile() const { return dir_.file("server.pem"); }
  std::string ServerKeyFile() const { return dir_.file("server-key.pem"); }

 private:
  TestCA() = default;
  TempDir dir_;
  std::string ca_cert_;
  std::string server_cert_;
  std::string server_key_;
};

}  // namespace fp::testing
