/*
 * Builds a small certificate set by running openssl through the shell, each step feeding the next:
 * the CA must exist before it can sign, and the keys before they are hashed into pins. The files
 * lie in the scratch folder the object owns, so the paths it hands out hold only while it lives. A
 * command that reports failure throws.
 */
#include "tests/support/TlsFiles.h"

#include <array>
#include <cstdio>

namespace peers {
namespace {

// Runs a shell command; its output, or PeerStartError with it on failure.
std::string Run(const std::string& Command) {
  std::string Output;
  FILE* Pipe = popen((Command + " 2>&1").c_str(), "r");
  if (Pipe == nullptr) {
    throw PeerStartError("cannot run: " + Command);
  }
  std::array<char, 4096> Chunk;
  size_t Got;
  while ((Got = fread(Chunk.data(), 1, Chunk.size(), Pipe)) > 0) {
    Output.append(Chunk.data(), Got);
  }
  if (pclose(Pipe) != 0) {
    throw PeerStartError("failed: " + Command + "\n" + Output);
  }
  return Output;
}

// The pin hashes the public key alone, not the certificate, so certificates from IssueCertificate,
// which reuse server.key, match ServerPin() too.
std::string PinOf(const std::string& KeyFile) {
  std::string Pin =
      Run("openssl pkey -in '" + KeyFile +
          "' -pubout -outform der | openssl dgst -sha256 -binary | openssl base64 -A");
  while (!Pin.empty() && (Pin.back() == '\n' || Pin.back() == '\r')) {
    Pin.pop_back();
  }
  return "sha256//" + Pin;
}

} // namespace

TlsFiles::TlsFiles() : FDir("tls") {
  const std::string D = "'" + FDir.Path() + "'";
  // P-256 keys: quick to make and to sign with, and what small devices use.
  const std::string NewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  Run("cd " + D + " && openssl req -x509 " + NewKey +
      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA'");
  Run("cd " + D + " && openssl req " + NewKey +
      " -keyout server.key -out server.csr -subj '/CN=" + kTlsServerName + "'");
  FDir.Write("server.ext", std::string("subjectAltName=DNS:") + kTlsServerName + "\n");
  Run("cd " + D +
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out server.pem -days 2 -extfile server.ext");
  // OpenSSL finds a CA in a folder by file name: the subject hash, then .0 for the first
  // certificate with that hash.
  Run("cd " + D + " && mkdir -p cas && cp ca.pem cas/$(openssl x509 -in ca.pem -noout -hash).0");
  FServerPin = PinOf(ServerKey());
  FOtherPin = PinOf(FDir.Path() + "/ca.key");
}

std::string TlsFiles::IssueCertificate(const std::string& AFileName, const std::string& ACommonName,
                                       const std::string& ASubjectAltName) const {
  const std::string D = "'" + FDir.Path() + "'";
  const std::string Ext = AFileName + ".ext";
  // The command below passes -extfile in either case, so an empty ASubjectAltName still needs a
  // file with some extension in it.
  FDir.Write(Ext, ASubjectAltName.empty() ? std::string("basicConstraints=CA:FALSE\n")
                                          : "subjectAltName=" + ASubjectAltName + "\n");
  Run("cd " + D + " && openssl req -new -key server.key -out '" + AFileName +
      ".csr' -subj '/CN=" + ACommonName + "' && openssl x509 -req -in '" + AFileName +
      ".csr' -CA ca.pem -CAkey ca.key -CAcreateserial -out '" + AFileName + "' -days 2 -extfile '" +
      Ext + "'");
  return FDir.Path() + "/" + AFileName;
}

} // namespace peers
