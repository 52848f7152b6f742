#pragma once
// Certificates for TLS tests and benchmarks, made with the openssl command in a
// scratch folder at test start: a CA, and a server certificate it signed that
// names "localhost" only (so 127.0.0.1 is the wrong name for it).

#include <string>

#include "tests/support/PeerServers.h"

namespace peers {

// The only name the server certificate holds.
constexpr const char* kTlsServerName = "localhost";

class TlsFiles {
public:
  // Raises PeerStartError with the command's output when openssl fails.
  TlsFiles();

  std::string CaCert() const { return FDir.Path() + "/ca.pem"; }
  std::string ServerCert() const { return FDir.Path() + "/server.pem"; }
  std::string ServerKey() const { return FDir.Path() + "/server.key"; }
  // "sha256//BASE64" of the server's public key, and of an unrelated key.
  const std::string& ServerPin() const { return FServerPin; }
  const std::string& OtherPin() const { return FOtherPin; }
  // A folder holding the CA under its subject hash, for CA-folder lookups.
  std::string CaFolder() const { return FDir.Path() + "/cas"; }
  // Another certificate for the server's key, signed by the CA, with the
  // given subject CN and subjectAltName text ("DNS:a.test,IP:127.0.0.1", or
  // empty for none); returns its file.
  std::string IssueCertificate(const std::string& AFileName, const std::string& ACommonName,
                               const std::string& ASubjectAltName) const;

private:
  ScratchDir FDir;
  std::string FServerPin;
  std::string FOtherPin;
};

} // namespace peers
