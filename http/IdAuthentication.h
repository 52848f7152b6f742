// Answering a server's (or a proxy's) request for a login: the challenges of
// WWW-Authenticate and Proxy-Authenticate, and the Basic and Digest answers.
//
// A TIdAuthSession belongs to one client and one side (the server, or the
// proxy). It remembers the login a server accepted, so the requests after the
// first carry their answer straight away: a Digest nonce is used again with
// its count going up, which spares a camera polled every second a 401 round
// trip per picture. Credentials themselves are never stored here; they are
// passed in for each answer and go only to the origin the session was made
// for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "transport/IdException.h"

inline constexpr const char* RSHTTPAuthChallengeInvalid = "Malformed authentication challenge: %s";
inline constexpr const char* RSHTTPAuthChallengeTooLong =
    "Authentication challenge longer than %d bytes.";
inline constexpr const char* RSHTTPAuthSessWithoutQop =
    "Digest algorithm=%s without qop cannot be answered: the -sess algorithms need a client "
    "nonce, which only qop provides.";
inline constexpr const char* RSHTTPAuthRandomFailed = "No random bytes for the login.";
inline constexpr const char* RSHTTPAuthHashFailed = "The login's hash could not be computed.";

// A WWW-Authenticate or Proxy-Authenticate value that cannot be parsed, or
// that is longer than IdMaxAuthChallengeLength. The connection is closed.
class EIdHTTPAuthChallengeInvalid : public EIdException {
public:
  using EIdException::EIdException;
};

// Which logins a client gives, and when.
enum TIdAuthMode : uint8_t {
  // Basic goes with every request up front; a Digest challenge is answered.
  amBasicFirst = 0,
  // Nothing up front; the strongest scheme the server offers is answered.
  amAny = 1,
  // Basic only, up front.
  amBasic = 2,
  // Digest only, as an answer to a challenge.
  amDigest = 3,
};

// One challenge: the scheme and its parameters in the order given (names as
// sent; look them up with Param, which ignores case). Token68 holds the
// parameter-less form ("Negotiate abc==").
struct TIdAuthChallenge {
  std::string Scheme;
  std::vector<std::pair<std::string, std::string>> Params;
  std::string Token68;
  // The value of the first parameter named AName (any case); empty when absent.
  std::string Param(const std::string& AName) const;
  bool HasParam(const std::string& AName) const;
};

// Every challenge of the header values (one value per header line; one value
// may hold several challenges). Raises EIdHTTPAuthChallengeInvalid for a
// malformed value or when the values together are longer than
// IdMaxAuthChallengeLength.
std::vector<TIdAuthChallenge> ParseAuthChallenges(const std::vector<std::string>& AValues);

enum TIdDigestAlgorithm : uint8_t { daMD5 = 0, daMD5Sess, daSHA256, daSHA256Sess };

// What a Digest answer is computed from, apart from the credentials.
struct TIdDigestParams {
  std::string Realm;
  std::string Nonce;
  std::string Opaque;
  bool HasOpaque = false;
  TIdDigestAlgorithm Algorithm = daMD5;
  // Whether the challenge named an algorithm: an answer to one that did not
  // names none either, as servers of the older Digest expect.
  bool AlgorithmGiven = false;
  // "auth", "auth-int", or empty for a server that offers no qop at all.
  std::string Qop;
  bool UserHash = false;
};

// The value of an Authorization (or Proxy-Authorization) line answering
// AParams: "Digest username=..., response=...". AEntityBody counts only for
// qop auth-int. ANonceCount is the nc, from 1.
std::string DigestAnswer(const TIdDigestParams& AParams, const std::string& AUsername,
                         const std::string& APassword, const std::string& AMethod,
                         const std::string& AURI, const std::string& AEntityBody,
                         uint32_t ANonceCount, const std::string& ACnonce);

// 16 bytes from the system's secure random source as 32 lower-case hex digits.
std::string RandomCnonce();

// Hands the whole request body to its argument, piece by piece, in order.
using TIdBodySource =
    std::function<void(const std::function<void(const char* AData, size_t ACount)>& ASink)>;

class TIdAuthSession {
public:
  // What a challenge leads to.
  enum TVerdict : uint8_t {
    // Nothing this session could answer (or the same answer again).
    avRefuse = 0,
    // A new answer is ready.
    avAnswer,
    // The server only found the nonce too old: the same login with its new one.
    avStale,
  };
  // The scheme the last request carried.
  enum TSent : uint8_t { asNone = 0, asBasic, asDigest };

  TIdAuthMode Mode = amBasicFirst;
  // Where the cnonce comes from; empty: RandomCnonce. Tests give a fixed one.
  std::function<std::string()> CnonceSource;

  // Whether the header record's Basic line may go to AOrigin with this request.
  bool BasicUpFront(const std::string& AOrigin) const;
  // The header value to send to AOrigin with this request, or empty when the
  // session has nothing for it. A Digest answer counts its nonce use.
  // ABody is asked for only when the answer covers the body (qop auth-int).
  std::string Answer(const std::string& AOrigin, const std::string& AUsername,
                     const std::string& APassword, const std::string& AMethod,
                     const std::string& AURI, const TIdBodySource& ABody);
  // Takes a 401/407's challenges from AOrigin. ASent: what the refused
  // request carried.
  // A challenge that cannot be used (malformed, a Digest without a nonce, a
  // -sess algorithm without qop) is passed over when another can be
  // answered, and named in Skipped; when none can, the first problem is
  // raised as EIdHTTPAuthChallengeInvalid.
  TVerdict TakeChallenge(const std::vector<std::string>& AValues, const std::string& AOrigin,
                         TSent ASent);
  // What the last TakeChallenge passed over, one message each.
  std::vector<std::string> Skipped;
  void Forget();

private:
  enum TScheme : uint8_t { scNone = 0, scBasic, scDigest };
  TScheme FScheme = scNone;
  std::string FOrigin;
  TIdDigestParams FDigest;
  uint32_t FNonceCount = 0;
};
