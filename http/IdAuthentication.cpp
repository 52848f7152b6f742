/*
 * Turns the Basic and Digest challenges of an HTTP server into the credentials a client sends
 * back. ParseAuthChallenges joins header values and has a small parser split them into schemes and
 * parameters, and Rank scores what can be answered. TIdAuthSession keeps the winner together with
 * its origin and nonce count. Until TakeChallenge has stored a scheme for an origin, Answer
 * returns an empty string for it. Digest answers are built from hashes made by THasher, which sits
 * on BCrypt under Windows and on OpenSSL elsewhere.
 */
#include "http/IdAuthentication.h"

#ifdef _WIN32
#include "platform/rtl/WindowsHeaders.h"
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "http/IdCoder3To4.h"
#include "http/IdLimits.h"
#include "platform/rtl/SysUtils.h"

namespace {

// The characters of an HTTP token. Blank, comma, equals sign and double quote are not among them,
// so ReadToken stops at each delimiter the parser looks for.
bool IsTokenChar(char C) {
  if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(C) != std::string_view::npos;
}

// The equals sign is left out because a token68 may hold it only as padding at its end, where
// TryToken68 takes it separately.
bool IsToken68Char(char C) {
  if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9'))
    return true;
  return std::string_view("-._~+/").find(C) != std::string_view::npos;
}

bool IsBlank(char C) {
  return C == ' ' || C == '\t';
}

// A server's text, shortened and with control characters masked, for a message.
std::string Quoted(std::string_view AText) {
  std::string out(AText.substr(0, static_cast<size_t>(IdMaxQuotedLineLength)));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      c = '?';
  // Masking replaces characters one for one, so a difference in length can only come from the cut
  // above.
  if (AText.size() > out.size())
    out += "...";
  return out;
}

// A recursive-descent reader over the joined header values; positions are
// 0-based.
class TChallengeReader {
public:
  explicit TChallengeReader(std::string_view AText) : FText(AText) {}

  // Empty list elements, as in ", ,Basic", are skipped. The loop ends because ReadChallenge either
  // consumes at least one character of a scheme or throws.
  std::vector<TIdAuthChallenge> ReadAll() {
    std::vector<TIdAuthChallenge> out;
    for (;;) {
      SkipSeparators();
      if (AtEnd())
        return out;
      out.push_back(ReadChallenge());
    }
  }

private:
  bool AtEnd() const { return FPos >= FText.size(); }
  // Must not be called at the end of the text; callers test AtEnd first.
  char Peek() const { return FText[FPos]; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek()))
      ++FPos;
  }
  void SkipSeparators() {
    while (!AtEnd() && (IsBlank(Peek()) || Peek() == ','))
      ++FPos;
  }
  [[noreturn]] void Fail() const {
    throw EIdHTTPAuthChallengeInvalid(Format(RSHTTPAuthChallengeInvalid, {Quoted(FText)}));
  }
  // Returns an empty string and stays put when no token starts here; the callers decide whether
  // that is an error.
  std::string ReadToken() {
    const size_t start = FPos;
    while (!AtEnd() && IsTokenChar(Peek()))
      ++FPos;
    return std::string(FText.substr(start, FPos - start));
  }
  // Starts on the opening quote and ends behind the closing one, returning the text with quotes
  // removed and escapes undone: "a\"b" gives a"b. Text that ends before the closing quote fails.
  std::string ReadQuoted() {
    ++FPos; // the opening quote
    std::string out;
    for (;;) {
      if (AtEnd())
        Fail();
      char c = Peek();
      ++FPos;
      if (c == '"')
        return out;
      if (c == '\\') {
        if (AtEnd())
          Fail();
        c = Peek();
        ++FPos;
      }
      // Escaped characters are checked too, so a backslash cannot bring a line break into a value.
      // Realm, nonce and opaque are later written into a request header, where a line break would
      // start a new line.
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
        Fail();
      out += c;
    }
  }
  // A token68 runs to the end of the value or to a comma.
  bool TryToken68(std::string& AOut) {
    // Works on a copy of the position: on failure FPos has not moved and ReadChallenge can read
    // the same text again as parameters.
    size_t p = FPos;
    while (p < FText.size() && IsToken68Char(FText[p]))
      ++p;
    if (p == FPos)
      return false;
    while (p < FText.size() && FText[p] == '=')
      ++p;
    size_t end = p;
    while (p < FText.size() && IsBlank(FText[p]))
      ++p;
    // Tells a token68 from a parameter. "abc==" runs to the end and is taken whole, while
    // realm="x" stops at the quote behind the equals sign and is turned down.
    if (p < FText.size() && FText[p] != ',')
      return false;
    AOut = std::string(FText.substr(FPos, end - FPos));
    FPos = p;
    return true;
  }
  // After a comma: whether what follows is "name =" (another parameter of
  // the same challenge) rather than the scheme of the next challenge.
  bool ParamFollows() {
    // In 'Digest realm="a", Basic realm="b"' the word after the comma is Basic, followed by a
    // blank and no equals sign, so the position goes back to just behind the comma and ReadAll
    // starts a new challenge there. For a parameter the position is left on its name, as the loop
    // in ReadChallenge expects.
    const size_t save = FPos;
    SkipSeparators();
    const size_t start = FPos;
    const bool isParam = !ReadToken().empty() && (SkipBlanks(), !AtEnd() && Peek() == '=');
    FPos = isParam ? start : save;
    return isParam;
  }

  // Reads a scheme followed by nothing, by one token68 or by a list of parameters, and leaves the
  // position where the next challenge or a separator begins.
  TIdAuthChallenge ReadChallenge() {
    TIdAuthChallenge c;
    c.Scheme = ReadToken();
    if (c.Scheme.empty())
      Fail();
    if (AtEnd() || Peek() == ',')
      return c;
    if (!IsBlank(Peek()))
      Fail();
    SkipBlanks();
    if (AtEnd() || Peek() == ',')
      return c;
    if (TryToken68(c.Token68))
      return c;
    for (;;) {
      std::string name = ReadToken();
      if (name.empty())
        Fail();
      SkipBlanks();
      if (AtEnd() || Peek() != '=')
        Fail();
      ++FPos;
      SkipBlanks();
      std::string value;
      if (!AtEnd() && Peek() == '"') {
        value = ReadQuoted();
      } else {
        // An unquoted value needs at least one character; a quoted one may be empty, as in
        // realm="".
        value = ReadToken();
        if (value.empty())
          Fail();
      }
      // Repeated names are all kept in order; Param then returns the first.
      c.Params.emplace_back(std::move(name), std::move(value));
      SkipBlanks();
      if (AtEnd())
        return c;
      if (Peek() != ',')
        Fail();
      ++FPos;
      if (!ParamFollows())
        return c;
    }
  }

  // Only a view: the joined text must outlive the reader.
  std::string_view FText;
  size_t FPos = 0;
};

bool IsMD5Family(TIdDigestAlgorithm A) {
  return A == daMD5 || A == daMD5Sess;
}

bool IsSess(TIdDigestAlgorithm A) {
  return A == daMD5Sess || A == daSHA256Sess;
}

// These names serve both ways: ParseAlgorithm compares the server's text with them, and the answer
// sends them back.
const char* AlgorithmName(TIdDigestAlgorithm A) {
  switch (A) {
  case daMD5: return "MD5";
  case daMD5Sess: return "MD5-sess";
  case daSHA256: return "SHA-256";
  case daSHA256Sess: return "SHA-256-sess";
  }
  return "MD5";
}

// Ignores case and leaves AOut untouched when the name is unknown.
bool ParseAlgorithm(const std::string& AText, TIdDigestAlgorithm& AOut) {
  for (TIdDigestAlgorithm a : {daMD5, daMD5Sess, daSHA256, daSHA256Sess})
    if (SameText(AText, AlgorithmName(a))) {
      AOut = a;
      return true;
    }
  return false;
}

// High half first, so the byte 0xAF becomes "af". The letter case matters, because Digest hashes
// these hex texts again.
std::string Hex(const unsigned char* AData, size_t ACount) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(ACount * 2);
  for (size_t i = 0; i < ACount; ++i) {
    out += digits[AData[i] >> 4];
    out += digits[AData[i] & 15];
  }
  return out;
}

// A hash fed in pieces: a body of any size is hashed as it is read.
class THasher {
public:
  explicit THasher(TIdDigestAlgorithm A);
  ~THasher();
  THasher(const THasher&) = delete;
  THasher& operator=(const THasher&) = delete;
  // A failure surfaces here under OpenSSL but only in HexFinal under BCrypt; callers must expect
  // the exception from either.
  void Update(const char* AData, size_t ACount);
  // The digest as lower-case hex; the hasher is spent afterwards.
  std::string HexFinal();

private:
  bool FMD5;
#ifdef _WIN32
  BCRYPT_ALG_HANDLE FAlgorithm = nullptr;
  BCRYPT_HASH_HANDLE FHash = nullptr;
  // Holds the first failure (a negative status); later steps are then skipped and HexFinal throws.
  NTSTATUS FStatus = 0;
#else
  EVP_MD_CTX* FContext = nullptr;
#endif
};

#ifdef _WIN32

THasher::THasher(TIdDigestAlgorithm A) : FMD5(IsMD5Family(A)) {
  FStatus = BCryptOpenAlgorithmProvider(
      &FAlgorithm, FMD5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (FStatus >= 0)
    FStatus = BCryptCreateHash(FAlgorithm, &FHash, nullptr, 0, nullptr, 0, 0);
  if (FStatus < 0)
    FHash = nullptr;
}

THasher::~THasher() {
  // The hash was created from the provider, so it is released first.
  if (FHash != nullptr)
    BCryptDestroyHash(FHash);
  if (FAlgorithm != nullptr)
    BCryptCloseAlgorithmProvider(FAlgorithm, 0);
}

void THasher::Update(const char* AData, size_t ACount) {
  // One call hashes at most 4 GiB.
  while (FStatus >= 0 && ACount > 0) {
    // Pieces of 1 GiB keep the count within a 32-bit ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    const ULONG piece = static_cast<ULONG>(std::min<size_t>(ACount, 0x40000000));
    FStatus = BCryptHashData(FHash, reinterpret_cast<PUCHAR>(const_cast<char*>(AData)), piece, 0);
    AData += piece;
    ACount -= piece;
  }
}

std::string THasher::HexFinal() {
  // MD5 and SHA-256 digests are 16 and 32 bytes.
  unsigned char out[32];
  const ULONG length = FMD5 ? 16 : 32;
  if (FStatus >= 0)
    FStatus = BCryptFinishHash(FHash, out, length, 0);
  if (FStatus < 0)
    throw EIdException(RSHTTPAuthHashFailed);
  return Hex(out, length);
}

#else

THasher::THasher(TIdDigestAlgorithm A) : FMD5(IsMD5Family(A)), FContext(EVP_MD_CTX_new()) {
  if (FContext == nullptr ||
      EVP_DigestInit_ex(FContext, FMD5 ? EVP_md5() : EVP_sha256(), nullptr) != 1) {
    // The destructor does not run for an object whose constructor throws, so the context is freed
    // here. Freeing a null one does nothing.
    EVP_MD_CTX_free(FContext);
    throw EIdException(RSHTTPAuthHashFailed);
  }
}

THasher::~THasher() {
  EVP_MD_CTX_free(FContext);
}

void THasher::Update(const char* AData, size_t ACount) {
  if (EVP_DigestUpdate(FContext, AData, ACount) != 1)
    throw EIdException(RSHTTPAuthHashFailed);
}

std::string THasher::HexFinal() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(FContext, out, &length) != 1)
    throw EIdException(RSHTTPAuthHashFailed);
  return Hex(out, length);
}

#endif

std::string HexHash(TIdDigestAlgorithm A, std::string_view AData) {
  THasher hasher(A);
  hasher.Update(AData.data(), AData.size());
  return hasher.HexFinal();
}

// The reverse of ReadQuoted: a"b becomes "a\"b". Control characters are not filtered here.
std::string QuotedString(std::string_view AText) {
  std::string out = "\"";
  for (char c : AText) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

// Decides between the plain username parameter and the encoded username* form.
bool IsPlainAscii(std::string_view AText) {
  for (char c : AText)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
      return false;
  return true;
}

// RFC 8187 ext-value: UTF-8'' then the bytes, attr-chars as they are.
std::string ExtValue(std::string_view AText) {
  // The bytes are labelled UTF-8 without a check, so the caller must pass UTF-8. An e with an
  // acute accent, bytes C3 A9, gives UTF-8''%C3%A9.
  std::string out = "UTF-8''";
  for (char c : AText) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      out += c;
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", u);
      out += buf;
    }
  }
  return out;
}

// Whether a comma-separated list (a qop offer) names AItem.
bool ListNames(std::string_view AList, std::string_view AItem) {
  // Compares whole items with blanks trimmed, so "auth" is not found in a list that holds only
  // "auth-int". Without a comma, substr yields the rest of the list, which is the last item.
  for (;;) {
    const size_t comma = AList.find(',');
    std::string_view item = AList.substr(0, comma);
    while (!item.empty() && IsBlank(item.front()))
      item.remove_prefix(1);
    while (!item.empty() && IsBlank(item.back()))
      item.remove_suffix(1);
    if (SameText(item, AItem))
      return true;
    if (comma == std::string_view::npos)
      return false;
    AList.remove_prefix(comma + 1);
  }
}

// Strength of a challenge this client can answer: 0 none, 1 Basic, 2 Digest
// MD5, 3 Digest SHA-256. Fills AParams for a Digest one; AProblem says why a
// Digest challenge of a usable algorithm cannot be answered.
int Rank(const TIdAuthChallenge& AChallenge, TIdAuthMode AMode, TIdDigestParams& AParams,
         std::string& AProblem) {
  if (SameText(AChallenge.Scheme, "Basic"))
    return AMode == amDigest ? 0 : 1;
  if (!SameText(AChallenge.Scheme, "Digest") || AMode == amBasic)
    return 0;
  // Collected in a local copy so that AParams changes only when the challenge can be answered.
  TIdDigestParams p;
  const std::string algorithm = AChallenge.Param("algorithm");
  p.AlgorithmGiven = AChallenge.HasParam("algorithm");
  // An unknown algorithm is passed over without a problem text, so another challenge can still be
  // used and this one alone causes no exception.
  if (p.AlgorithmGiven && !ParseAlgorithm(algorithm, p.Algorithm))
    return 0;
  if (!AChallenge.HasParam("nonce") || AChallenge.Param("nonce").empty()) {
    AProblem = Format(RSHTTPAuthChallengeInvalid, {std::string("Digest without a nonce")});
    return 0;
  }
  p.Realm = AChallenge.Param("realm");
  p.Nonce = AChallenge.Param("nonce");
  p.HasOpaque = AChallenge.HasParam("opaque");
  p.Opaque = AChallenge.Param("opaque");
  p.UserHash = SameText(AChallenge.Param("userhash"), "true");
  if (AChallenge.HasParam("qop")) {
    const std::string qop = AChallenge.Param("qop");
    // "auth" wins when both are offered, which spares hashing the request body. An offer with
    // neither counts as unusable.
    if (ListNames(qop, "auth"))
      p.Qop = "auth";
    else if (ListNames(qop, "auth-int"))
      p.Qop = "auth-int";
    else
      return 0;
  } else if (IsSess(p.Algorithm)) {
    // The -sess variants mix the client nonce into the first hash, but the answer carries that
    // nonce only together with a qop. Without one the server could not repeat the calculation.
    AProblem = Format(RSHTTPAuthSessWithoutQop, {std::string(AlgorithmName(p.Algorithm))});
    return 0;
  }
  AParams = p;
  return IsMD5Family(p.Algorithm) ? 2 : 3;
}

} // namespace

// The name is matched without regard to case. A missing parameter and an empty one both give an
// empty string; HasParam tells them apart.
std::string TIdAuthChallenge::Param(const std::string& AName) const {
  for (const auto& [name, value] : Params)
    if (SameText(name, AName))
      return value;
  return {};
}

bool TIdAuthChallenge::HasParam(const std::string& AName) const {
  for (const auto& param : Params)
    if (SameText(param.first, AName))
      return true;
  return false;
}

std::vector<TIdAuthChallenge> ParseAuthChallenges(const std::vector<std::string>& AValues) {
  std::string joined;
  for (const std::string& value : AValues) {
    // Tested before the value is added, so the joined text exceeds the limit by at most the two
    // characters of a separator.
    if (joined.size() + value.size() > static_cast<size_t>(IdMaxAuthChallengeLength))
      throw EIdHTTPAuthChallengeInvalid(
          Format(RSHTTPAuthChallengeTooLong, {IdMaxAuthChallengeLength}));
    if (!joined.empty())
      joined += ", ";
    joined += value;
  }
  // One malformed value makes the whole call throw, which is why TakeChallenge passes its values
  // one at a time.
  return TChallengeReader(joined).ReadAll();
}

namespace {

// The answer with the body's hash already known (qop auth-int only).
std::string DigestAnswerForBodyHash(const TIdDigestParams& AParams, const std::string& AUsername,
                                    const std::string& APassword, const std::string& AMethod,
                                    const std::string& AURI, const std::string& ABodyHash,
                                    uint32_t ANonceCount, const std::string& ACnonce) {
  const TIdDigestAlgorithm alg = AParams.Algorithm;
  // Eight hex digits and the terminator: a count of 1 is "00000001". The same text goes into the
  // hash and the nc parameter, which must agree.
  char ncText[9];
  std::snprintf(ncText, sizeof ncText, "%08x", ANonceCount);

  std::string ha1 = HexHash(alg, AUsername + ":" + AParams.Realm + ":" + APassword);
  // The session form hashes the hex text of the first hash again with both nonces.
  if (IsSess(alg))
    ha1 = HexHash(alg, ha1 + ":" + AParams.Nonce + ":" + ACnonce);
  std::string a2 = AMethod + ":" + AURI;
  if (AParams.Qop == "auth-int")
    a2 += ":" + ABodyHash;
  const std::string ha2 = HexHash(alg, a2);
  // Without a qop the older, shorter formula applies, with neither count nor client nonce; the
  // parameters written below follow the same condition.
  const std::string response = AParams.Qop.empty()
                                   ? HexHash(alg, ha1 + ":" + AParams.Nonce + ":" + ha2)
                                   : HexHash(alg, ha1 + ":" + AParams.Nonce + ":" + ncText + ":" +
                                                      ACnonce + ":" + AParams.Qop + ":" + ha2);

  std::string out = "Digest ";
  // Only the name shown in the header is hashed; the first hash above still uses the real user
  // name.
  if (AParams.UserHash)
    out += "username=\"" + HexHash(alg, AUsername + ":" + AParams.Realm) + "\"";
  else if (IsPlainAscii(AUsername))
    out += "username=" + QuotedString(AUsername);
  else
    out += "username*=" + ExtValue(AUsername);
  out += ", realm=" + QuotedString(AParams.Realm);
  out += ", uri=" + QuotedString(AURI);
  if (AParams.AlgorithmGiven)
    out += std::string(", algorithm=") + AlgorithmName(alg);
  out += ", nonce=" + QuotedString(AParams.Nonce);
  if (!AParams.Qop.empty()) {
    out += std::string(", nc=") + ncText;
    out += ", cnonce=" + QuotedString(ACnonce);
    out += ", qop=" + AParams.Qop;
  }
  out += ", response=\"" + response + "\"";
  // An opaque value goes back as received, even an empty one, hence the separate flag.
  if (AParams.HasOpaque)
    out += ", opaque=" + QuotedString(AParams.Opaque);
  if (AParams.UserHash)
    out += ", userhash=true";
  return out;
}

} // namespace

// For a body already in memory. It is hashed only for auth-int; TIdAuthSession::Answer streams the
// body instead and calls the inner function directly.
std::string DigestAnswer(const TIdDigestParams& AParams, const std::string& AUsername,
                         const std::string& APassword, const std::string& AMethod,
                         const std::string& AURI, const std::string& AEntityBody,
                         uint32_t ANonceCount, const std::string& ACnonce) {
  return DigestAnswerForBodyHash(AParams, AUsername, APassword, AMethod, AURI,
                                 AParams.Qop == "auth-int" ? HexHash(AParams.Algorithm, AEntityBody)
                                                           : std::string(),
                                 ANonceCount, ACnonce);
}

// Sixteen bytes from the system's random source, returned as 32 hex digits. Throws when the source
// fails.
std::string RandomCnonce() {
  unsigned char bytes[16];
#ifdef _WIN32
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
    throw EIdException(RSHTTPAuthRandomFailed);
  return Hex(bytes, sizeof bytes);
#else
  size_t got = 0;
  // getrandom may be interrupted by a signal or deliver fewer bytes than asked, so the loop goes
  // on until the buffer is full.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw EIdException(RSHTTPAuthRandomFailed);
    }
    got += static_cast<size_t>(n);
  }
  return Hex(bytes, sizeof bytes);
#endif
}

// ---------------------------------------------------------------- the session

bool TIdAuthSession::BasicUpFront(const std::string& AOrigin) const {
  if (Mode != amBasicFirst && Mode != amBasic)
    return false;
  // Once the server chose a login, that one goes instead.
  return FScheme == scNone || FOrigin != AOrigin;
}

std::string TIdAuthSession::Answer(const std::string& AOrigin, const std::string& AUsername,
                                   const std::string& APassword, const std::string& AMethod,
                                   const std::string& AURI, const TIdBodySource& ABody) {
  // An empty result means there are no credentials to send. Comparing origins keeps a login
  // accepted for one server from going to another.
  if (FScheme == scNone || FOrigin != AOrigin || AUsername.empty())
    return {};
  if (FScheme == scBasic)
    return "Basic " + EncodeBase64(AUsername + ":" + APassword);
  if (FNonceCount == IdMaxDigestNonceCount) {
    // The count cannot go on: the server hands out a new nonce with its 401.
    Forget();
    return {};
  }
  // Raised before use, so the first answer to a new nonce carries 1. Each call uses up a count,
  // even if the request is never sent.
  ++FNonceCount;
  const std::string cnonce = CnonceSource ? CnonceSource() : RandomCnonce();
  std::string bodyHash;
  if (FDigest.Qop == "auth-int") {
    // The body goes through the hash piece by piece, never whole in memory.
    THasher hasher(FDigest.Algorithm);
    // Without a body source the hash is that of zero bytes. The source must deliver the same bytes
    // the request will carry, or the server's hash will differ.
    if (ABody)
      ABody([&hasher](const char* AData, size_t ACount) { hasher.Update(AData, ACount); });
    bodyHash = hasher.HexFinal();
  }
  return DigestAnswerForBodyHash(FDigest, AUsername, APassword, AMethod, AURI, bodyHash,
                                 FNonceCount, cnonce);
}

// Picks the strongest usable challenge and stores it for Answer. The verdict tells the caller
// whether to answer, to repeat with a fresh nonce or to give up.
TIdAuthSession::TVerdict TIdAuthSession::TakeChallenge(const std::vector<std::string>& AValues,
                                                       const std::string& AOrigin, TSent ASent) {
  int bestRank = 0;
  bool bestStale = false;
  TIdDigestParams best;
  // A challenge that cannot be used is passed over for one that can; only
  // when none is left is the first problem the error.
  Skipped.clear();
  // Each value counts two extra for its separator, although n values need only n - 1; the limit is
  // raised by two to match. Values of 10 and 20 bytes count as 34, and 32 once joined.
  size_t total = 0;
  for (const std::string& value : AValues)
    total += value.size() + 2;
  if (total > static_cast<size_t>(IdMaxAuthChallengeLength) + 2)
    throw EIdHTTPAuthChallengeInvalid(
        Format(RSHTTPAuthChallengeTooLong, {IdMaxAuthChallengeLength}));
  std::vector<TIdAuthChallenge> challenges;
  for (const std::string& value : AValues) {
    // Each value is parsed by itself, so a malformed one costs only its own challenges and its
    // message is kept in Skipped.
    try {
      for (TIdAuthChallenge& c : ParseAuthChallenges({value}))
        challenges.push_back(std::move(c));
    } catch (const EIdHTTPAuthChallengeInvalid& e) {
      Skipped.push_back(e.Message);
    }
  }
  for (const TIdAuthChallenge& challenge : challenges) {
    TIdDigestParams params;
    std::string problem;
    const int rank = Rank(challenge, Mode, params, problem);
    if (!problem.empty())
      Skipped.push_back(problem);
    // Strictly greater, so among challenges of equal strength the server's first one wins, and
    // rank 0 is never chosen.
    if (rank > bestRank) {
      bestRank = rank;
      best = params;
      bestStale = SameText(challenge.Param("stale"), "true");
    }
  }
  // The stale flag counts only if a Digest answer for this same origin was just sent; otherwise
  // the challenge is handled as a new one.
  if (bestRank > 1 && bestStale && ASent == asDigest && FScheme == scDigest && FOrigin == AOrigin) {
    // Same login, new nonce: nothing was wrong with the password.
    FDigest = best;
    // The count belongs to a nonce, so a new nonce starts it over.
    FNonceCount = 0;
    return avStale;
  }
  // A problem becomes an error only when nothing else was usable: a Digest without a nonce beside
  // an acceptable Basic leaves just a note in Skipped.
  if (bestRank == 0 && !Skipped.empty()) {
    Forget();
    throw EIdHTTPAuthChallengeInvalid(Skipped.front());
  }
  // If Basic was already sent and is still the best offer, the same credentials would only be
  // refused again. A Digest offer after Basic still gets its try.
  if (bestRank == 0 || (bestRank == 1 && ASent == asBasic)) {
    Forget();
    return avRefuse;
  }
  FOrigin = AOrigin;
  FNonceCount = 0;
  if (bestRank == 1) {
    FScheme = scBasic;
  } else {
    FScheme = scDigest;
    FDigest = best;
  }
  return avAnswer;
}

// Clears the login state only; Mode, CnonceSource and Skipped stay as they are.
void TIdAuthSession::Forget() {
  FScheme = scNone;
  FOrigin.clear();
  FDigest = TIdDigestParams();
  FNonceCount = 0;
}
