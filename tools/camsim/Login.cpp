/*
 * Checks a request's Authorization value against one user and password, and writes the challenge
 * that goes out with a refusal. For Digest, Challenge makes a random nonce and remembers it;
 * Accepts recomputes the client's hash and then spends one use of that nonce, so a login needs a
 * Challenge from the same object first. Both work on the nonce maps under FLock, because
 * connections on different threads can share one object.
 */
#include "tools/camsim/Login.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/camsim/CamsimLimits.h"

namespace {

const char* const Realm = "camsim";

// Lower-case digits, two per byte (10 gives "0a"). Accepts compares the result as plain text, so a
// response in upper case does not match.
std::string Hex(const unsigned char* Data, size_t Count) {
  std::string Out;
  char Buf[3];
  for (size_t i = 0; i < Count; ++i) {
    std::snprintf(Buf, sizeof Buf, "%02x", Data[i]);
    Out += Buf;
  }
  return Out;
}

std::string Hash(bool Sha256, const std::string& Text) {
  unsigned char Out[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  EVP_Digest(Text.data(), Text.size(), Out, &Length, Sha256 ? EVP_sha256() : EVP_md5(), nullptr);
  return Hex(Out, Length);
}

std::string Base64(const std::string& Text) {
  // Four characters for each group of three bytes begun, plus the NUL that EVP_EncodeBlock
  // appends: 10 bytes need 4 * 4 + 1 = 17. The returned N leaves the NUL out.
  std::vector<unsigned char> Out(4 * ((Text.size() + 2) / 3) + 1);
  const int N = EVP_EncodeBlock(Out.data(), reinterpret_cast<const unsigned char*>(Text.data()),
                                static_cast<int>(Text.size()));
  return std::string(reinterpret_cast<char*>(Out.data()), static_cast<size_t>(N));
}

// name=value and name="value" pairs of a Digest answer.
std::map<std::string, std::string> Params(const std::string& Text) {
  std::map<std::string, std::string> Out;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    while (Pos < Text.size() && (Text[Pos] == ' ' || Text[Pos] == ','))
      ++Pos;
    const size_t Eq = Text.find('=', Pos);
    if (Eq == std::string::npos)
      break;
    std::string Name = Text.substr(Pos, Eq - Pos);
    while (!Name.empty() && Name.back() == ' ')
      Name.pop_back();
    Pos = Eq + 1;
    while (Pos < Text.size() && Text[Pos] == ' ')
      ++Pos;
    std::string Value;
    if (Pos < Text.size() && Text[Pos] == '"') {
      // Inside quotes a comma belongs to the value, and a backslash makes the next character
      // literal, even a quote.
      for (++Pos; Pos < Text.size() && Text[Pos] != '"'; ++Pos) {
        if (Text[Pos] == '\\' && Pos + 1 < Text.size())
          ++Pos;
        Value += Text[Pos];
      }
      ++Pos;
    } else {
      const size_t End = Text.find(',', Pos);
      Value = Text.substr(Pos, End == std::string::npos ? std::string::npos : End - Pos);
      while (!Value.empty() && Value.back() == ' ')
        Value.pop_back();
      Pos = End == std::string::npos ? Text.size() : End;
    }
    Out[Name] = Value;
  }
  return Out;
}

} // namespace

std::optional<TLoginScheme> ParseLoginScheme(const std::string& Name) {
  if (Name == "basic")
    return TLoginScheme::Basic;
  if (Name == "digest-md5")
    return TLoginScheme::DigestMD5;
  if (Name == "digest-sha256")
    return TLoginScheme::DigestSHA256;
  return std::nullopt;
}

TLoginCheck::TLoginCheck(TLoginScheme Scheme, std::string User, std::string Password,
                         int64_t NonceUses)
    : FScheme(Scheme), FUser(std::move(User)), FPassword(std::move(Password)),
      FNonceUses(NonceUses) {}

std::string TLoginCheck::Challenge(bool Stale) {
  if (FScheme == TLoginScheme::Basic)
    return std::string("Basic realm=\"") + Realm + "\"";
  unsigned char Bytes[16];
  if (getrandom(Bytes, sizeof Bytes, 0) != static_cast<ssize_t>(sizeof Bytes))
    return {};
  const std::string Nonce = Hex(Bytes, sizeof Bytes);
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FNonces[Nonce] = TNonce{0, FNonceUses};
    FOrder[++FIssued] = Nonce;
    // FIssued only grows, so the first entry of FOrder is the oldest nonce. Both maps lose it
    // together; a client still using it is told that it is stale.
    while (FOrder.size() > CamsimLimits::MaxDigestNonces) {
      FNonces.erase(FOrder.begin()->second);
      FOrder.erase(FOrder.begin());
    }
  }
  return std::string("Digest realm=\"") + Realm + "\", qop=\"auth\", algorithm=" +
         (FScheme == TLoginScheme::DigestSHA256 ? "SHA-256" : "MD5") + ", nonce=\"" + Nonce +
         "\", opaque=\"cam0\"" + (Stale ? ", stale=true" : "");
}

bool TLoginCheck::Accepts(const std::string& Authorization, const std::string& Method,
                          const std::string& Target, bool& Stale) {
  Stale = false;
  if (FScheme == TLoginScheme::Basic)
    return Authorization == "Basic " + Base64(FUser + ":" + FPassword);
  if (Authorization.rfind("Digest ", 0) != 0)
    return false;
  auto P = Params(Authorization.substr(7));
  const bool Sha256 = FScheme == TLoginScheme::DigestSHA256;
  // A missing field reads as an empty string here. The uri has to equal the request's target with
  // its query, since the hash below is taken over that same text.
  if (P["username"] != FUser || P["realm"] != Realm || P["uri"] != Target || P["qop"] != "auth" ||
      P["opaque"] != "cam0" || P["algorithm"] != (Sha256 ? "SHA-256" : "MD5"))
    return false;
  const std::string HA1 = Hash(Sha256, FUser + ":" + Realm + ":" + FPassword);
  const std::string HA2 = Hash(Sha256, Method + ":" + Target);
  const std::string Expected =
      Hash(Sha256, HA1 + ":" + P["nonce"] + ":" + P["nc"] + ":" + P["cnonce"] + ":auth:" + HA2);
  // The hash is compared before the nonce is looked up, so Stale is set only for a client that
  // knew the password. Eight hex digits fit the 32-bit counter.
  if (P["response"] != Expected || P["nc"].size() != 8)
    return false;
  const uint32_t Count = static_cast<uint32_t>(std::strtoul(P["nc"].c_str(), nullptr, 16));
  std::lock_guard<std::mutex> Guard(FLock);
  auto It = FNonces.find(P["nonce"]);
  // A nonce of ours, used up or forgotten: the password was right.
  if (It == FNonces.end() || It->second.UsesLeft <= 0) {
    Stale = true;
    return false;
  }
  // A count that does not go up is a replay.
  if (Count <= It->second.LastCount)
    return false;
  // With two uses, nc 1 and nc 2 pass and take UsesLeft from 2 to 0; nc 3 is then stale. LastCount
  // starts at 0, so the first nc must be at least 1.
  It->second.LastCount = Count;
  --It->second.UsesLeft;
  return true;
}
