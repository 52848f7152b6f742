#include "recorder/SnapshotSource.h"

#include <algorithm>
#include <cstdlib>

#include "recorder/Options.h"

TSnapshotSource SnapshotSource;

namespace {

std::string Lower(std::string S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z')
      C = static_cast<char>(C - 'A' + 'a');
  return S;
}

// Names of query keys that carry a login or a signature. A key that contains
// one of these counts too ("loginPassword", "api_key", "X-Amz-Signature"):
// hiding a harmless value costs less than showing a password.
bool IsSecretKey(std::string Key) {
  Key = Lower(Key);
  static const char* const Parts[] = {"pass",   "pwd",  "psw", "token", "key",  "auth",   "sig",
                                      "secret", "user", "usr", "login", "cred", "session"};
  return std::any_of(std::begin(Parts), std::end(Parts),
                     [&Key](const char* Part) { return Key.find(Part) != std::string::npos; });
}

// Calls Fn(KeyStart, KeyEnd, ValueEnd) for every "key=value" of the query in
// URL (ValueEnd == KeyEnd: no "=").
template <typename TFn> void ForEachQueryPair(const std::string& URL, TFn Fn) {
  const size_t Query = URL.find('?');
  if (Query == std::string::npos)
    return;
  const size_t End = std::min(URL.size(), URL.find('#', Query));
  for (size_t Pos = Query + 1; Pos < End;) {
    size_t PairEnd = URL.find_first_of("&;", Pos);
    if (PairEnd == std::string::npos || PairEnd > End)
      PairEnd = End;
    const size_t Eq = URL.find('=', Pos);
    const size_t KeyEnd = Eq != std::string::npos && Eq < PairEnd ? Eq : PairEnd;
    Fn(Pos, KeyEnd, PairEnd);
    Pos = PairEnd + 1;
  }
}

// Bytes a request line cannot carry, percent-encoded as a redirect target is;
// a "%" already there stays.
std::string SafeTarget(const std::string& Target) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string Out;
  for (char C : Target) {
    const auto B = static_cast<unsigned char>(C);
    if (B <= 0x20 || B >= 0x7F) {
      Out += '%';
      Out += Hex[B >> 4];
      Out += Hex[B & 0xF];
    } else {
      Out += C;
    }
  }
  return Out;
}

std::string Authority(const TSnapshotURL& URL) {
  return URL.Host + ":" + std::to_string(URL.Port);
}

} // namespace

std::string HideURLSecrets(const std::string& Text) {
  // User information (user:password@) too, with or without a scheme: text
  // that is refused is still shown in the message that refuses it.
  std::string URL = Text;
  const size_t Sep = URL.find("://");
  const size_t AuthorityStart = Sep == std::string::npos ? 0 : Sep + 3;
  const size_t AuthorityEnd = std::min(URL.size(), URL.find_first_of("/?#", AuthorityStart));
  const size_t At = URL.find_last_of('@', AuthorityEnd == 0 ? 0 : AuthorityEnd - 1);
  if (AuthorityEnd > AuthorityStart && At != std::string::npos && At >= AuthorityStart &&
      At < AuthorityEnd)
    URL.replace(AuthorityStart, At - AuthorityStart, "***");
  std::string Out;
  size_t Copied = 0;
  ForEachQueryPair(URL, [&](size_t KeyStart, size_t KeyEnd, size_t ValueEnd) {
    if (KeyEnd == ValueEnd || KeyEnd + 1 == ValueEnd ||
        !IsSecretKey(URL.substr(KeyStart, KeyEnd - KeyStart)))
      return;
    Out += URL.substr(Copied, KeyEnd + 1 - Copied) + "***";
    Copied = ValueEnd;
  });
  return Out + URL.substr(Copied);
}

bool URLHasSecrets(const std::string& URL) {
  return HideURLSecrets(URL) != URL;
}

bool ParseSnapshotURL(const std::string& Text, TSnapshotURL& URL, std::string& Error) {
  URL = TSnapshotURL{};
  const std::string Scheme = Lower(Text.substr(0, Text.find("://")));
  if (Text.find("://") == std::string::npos || (Scheme != "http" && Scheme != "https")) {
    Error = "not an http:// or https:// URL: \"" + HideURLSecrets(Text) + "\"";
    return false;
  }
  URL.Https = Scheme == "https";
  const size_t AuthorityStart = Scheme.size() + 3;
  const size_t AuthorityEnd = std::min(Text.size(), Text.find_first_of("/?#", AuthorityStart));
  const std::string Auth = Text.substr(AuthorityStart, AuthorityEnd - AuthorityStart);
  if (Auth.find('@') != std::string::npos) {
    // Not repeated: what stands before the "@" is most likely a password.
    Error = "a URL with user information (user:password@) is not accepted; give the user with "
            "--user and the password with --password-file";
    return false;
  }
  std::string Host = Auth;
  URL.Port = URL.Https ? 443 : 80;
  if (const size_t Colon = Auth.rfind(':'); Colon != std::string::npos) {
    Host = Auth.substr(0, Colon);
    const std::string Port = Auth.substr(Colon + 1);
    const bool Digits = !Port.empty() && Port.size() <= 5 &&
                        Port.find_first_not_of("0123456789") == std::string::npos;
    const long Number = Digits ? std::strtol(Port.c_str(), nullptr, 10) : 0;
    if (Number < 1 || Number > 65535) {
      Error = "not a port in the URL: \"" + HideURLSecrets(Text) + "\"";
      return false;
    }
    URL.Port = static_cast<int>(Number);
  }
  if (!IsCameraHost(Host)) {
    Error = "not a camera host in the URL: \"" + HideURLSecrets(Text) +
            "\" (give a host name or the dotted IPv4 address of one machine)";
    return false;
  }
  URL.Host = Host;
  // The fragment belongs to the client and never goes out.
  std::string Target = Text.substr(AuthorityEnd, Text.find('#', AuthorityEnd) - AuthorityEnd);
  if (Target.empty() || Target[0] == '?')
    Target = "/" + Target;
  URL.Target = SafeTarget(Target);
  return true;
}

void TSnapshotSource::Set(const TSnapshotURL& URL) {
  FURL = URL;
  const std::string Scheme = URL.Https ? "https://" : "http://";
  FFetch = Scheme + Authority(URL) + URL.Target;
  const bool DefaultPort = URL.Port == (URL.Https ? 443 : 80);
  FShown = HideURLSecrets(Scheme + (DefaultPort ? URL.Host : Authority(URL)) + URL.Target);
}

void TSnapshotSource::Clear() {
  *this = TSnapshotSource{};
}
