#pragma once
// A certificate authority made by the test: a self-signed CA and one
// server certificate it signed for the loopback names (localhost,
// 127.0.0.1, ::1), so TLS clients can be tested with real certificate
// checks against loopback servers.
#include <string>

#include "core/error.h"

namespace fp::testing {

struct TestCA {
  std::string CACertPEM;      // the root clients trust
  std::string ServerCertPEM;  // signed by the CA, for the loopback names
  std::string ServerKeyPEM;

  // A fresh CA and server certificate, valid from an hour ago for a day.
  static Result<TestCA> Make();
  // Writes the CA certificate to path (for GRPC_DEFAULT_SSL_ROOTS_FILE_PATH
  // and the like).
  Status WriteCACert(const std::string& path) const;
};

}  // namespace fp::testing
