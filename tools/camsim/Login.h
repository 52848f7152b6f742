// The camera's login: Basic, or Digest with MD5 or SHA-256 (qop auth), as
// cameras ask for it. Written against the camera's side of the exchange on
// its own, so the recorder's client is checked by something it does not share
// code with.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

enum class TLoginScheme { None, Basic, DigestMD5, DigestSHA256 };

// "basic", "digest-md5", "digest-sha256"; nullopt for anything else.
std::optional<TLoginScheme> ParseLoginScheme(const std::string& Name);

class TLoginCheck {
public:
  TLoginCheck(TLoginScheme Scheme, std::string User, std::string Password, int64_t NonceUses);

  TLoginScheme Scheme() const { return FScheme; }
  // The WWW-Authenticate value of a 401: a fresh nonce for Digest; Stale
  // marks the answer's nonce as only too old.
  std::string Challenge(bool Stale);
  // Whether Authorization (the header's value, empty when absent) logs in for
  // Method and Target. Stale: the login was right but its nonce is no longer
  // accepted. A nonce is good for NonceUses requests, each with a higher nc.
  bool Accepts(const std::string& Authorization, const std::string& Method,
               const std::string& Target, bool& Stale);

private:
  TLoginScheme FScheme;
  std::string FUser;
  std::string FPassword;
  int64_t FNonceUses;
  std::mutex FLock;
  // Nonces handed out, with the highest nc seen and the uses left.
  struct TNonce {
    uint32_t LastCount = 0;
    int64_t UsesLeft = 0;
  };
  std::map<std::string, TNonce> FNonces;
  // Hand-out order, to drop the oldest.
  uint64_t FIssued = 0;
  std::map<uint64_t, std::string> FOrder;
};
