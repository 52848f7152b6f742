/*
 * Asks an ONVIF device over SOAP where its snapshot picture is. SnapshotURI runs the steps in a
 * fixed order: LearnClock finds the clock offset that the login header needs, FindMedia finds the
 * media service, and the profile and snapshot requests then go to that service. Each request
 * passes through Call, which spends one common deadline and turns failures into EOnvifError, whose
 * Answered flag tells a device that replied from one that did not. Addresses the device gives are
 * rewritten by AsReached when they name the device itself.
 */
#include "recorder/Onvif.h"

#include <chrono>
#include <cstdio>

#include "http/IdAuthentication.h"
#include "http/IdCoder3To4.h"
#include "recorder/Options.h"
#include "recorder/RecorderLimits.h"
#include "recorder/SnapshotSource.h"

#ifdef _WIN32
#include "platform/rtl/WindowsHeaders.h"

#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace {

const char* const WsseNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
const char* const WsuNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
const char* const PasswordDigestType = "http://docs.oasis-open.org/wss/2004/01/"
                                       "oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
const char* const NonceEncodingType = "http://docs.oasis-open.org/wss/2004/01/"
                                      "oasis-200401-wss-soap-message-security-1.0#Base64Binary";

// Gives the raw digest bytes, not hex digits, because the caller encodes them as Base64. Both
// platform branches raise EOnvifError when hashing fails.
std::string Sha1(const std::string& AData) {
#ifdef _WIN32
  unsigned char Out[20];
  BCRYPT_ALG_HANDLE Algorithm = nullptr;
  BCRYPT_HASH_HANDLE Hash = nullptr;
  NTSTATUS Status = BCryptOpenAlgorithmProvider(&Algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
  // A negative status is a failure. Each step runs only after the one before succeeded, and the
  // handles are released before the error is raised.
  if (Status >= 0)
    Status = BCryptCreateHash(Algorithm, &Hash, nullptr, 0, nullptr, 0, 0);
  if (Status >= 0) {
    // The nonce, a time stamp and a password: far below one call's 4 GiB.
    Status = BCryptHashData(Hash, reinterpret_cast<PUCHAR>(const_cast<char*>(AData.data())),
                            static_cast<ULONG>(AData.size()), 0);
    if (Status >= 0)
      Status = BCryptFinishHash(Hash, Out, sizeof Out, 0);
    BCryptDestroyHash(Hash);
  }
  if (Algorithm != nullptr)
    BCryptCloseAlgorithmProvider(Algorithm, 0);
  if (Status < 0)
    throw EOnvifError(RSHTTPAuthHashFailed);
  return std::string(reinterpret_cast<const char*>(Out), sizeof Out);
#else
  unsigned char Out[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  if (EVP_Digest(AData.data(), AData.size(), Out, &Length, EVP_sha1(), nullptr) != 1)
    throw EOnvifError(RSHTTPAuthHashFailed);
  return std::string(reinterpret_cast<const char*>(Out), Length);
#endif
}

// The library's random source gives its bytes as hex digits.
std::string RandomNonce() {
  // Each pair of digits becomes one byte, so "7f" gives the byte 127. Draws are repeated until
  // there are enough bytes, and the surplus is cut off at the end.
  std::string Raw;
  while (static_cast<int>(Raw.size()) < RecorderLimits::OnvifNonceBytes) {
    const std::string Hex = RandomCnonce();
    for (size_t i = 0; i + 1 < Hex.size(); i += 2)
      Raw += static_cast<char>(std::stoi(Hex.substr(i, 2), nullptr, 16));
  }
  Raw.resize(static_cast<size_t>(RecorderLimits::OnvifNonceBytes));
  return Raw;
}

// For text that goes between XML tags, such as a user name or a profile token: "a&b" becomes
// "a&amp;b". A single pass, so the ampersands it writes are not escaped again.
std::string XmlEscaped(const std::string& AText) {
  std::string Out;
  for (char C : AText) {
    switch (C) {
    case '&': Out += "&amp;"; break;
    case '<': Out += "&lt;"; break;
    case '>': Out += "&gt;"; break;
    case '"': Out += "&quot;"; break;
    case '\'': Out += "&apos;"; break;
    default: Out += C;
    }
  }
  return Out;
}

// Also refuses what std::stoi would let through, such as a leading sign or blank, or digits
// followed by letters.
bool IsDigits(const std::string& S) {
  return !S.empty() && S.find_first_not_of("0123456789") == std::string::npos;
}

// A URL's parts as far as discovery needs them: "http", "host:port" (the
// authority without user information), the rest (path and query), and
// whether user information was there.
struct TUrlParts {
  std::string Scheme;
  std::string Authority;
  std::string Rest;
  bool UserInfo = false;
};

bool SplitUrl(const std::string& AURL, TUrlParts& AParts) {
  const size_t Sep = AURL.find("://");
  if (Sep == std::string::npos || Sep == 0)
    return false;
  AParts.Scheme = AURL.substr(0, Sep);
  for (char& C : AParts.Scheme)
    if (C >= 'A' && C <= 'Z')
      C = static_cast<char>(C - 'A' + 'a');
  const size_t Start = Sep + 3;
  const size_t End = AURL.find_first_of("/?#", Start);
  std::string Authority = AURL.substr(Start, End == std::string::npos ? End : End - Start);
  AParts.Rest = End == std::string::npos ? "/" : AURL.substr(End);
  // A query or fragment straight after the host gets the missing slash: "?x=1" becomes "/?x=1".
  if (!AParts.Rest.empty() && AParts.Rest[0] != '/')
    AParts.Rest.insert(0, "/");
  // The last @ counts, so a password with an @ of its own is cut off whole and no piece of it
  // stays in the host.
  const size_t At = Authority.rfind('@');
  AParts.UserInfo = At != std::string::npos;
  if (AParts.UserInfo)
    Authority.erase(0, At + 1);
  AParts.Authority = Authority;
  return !Authority.empty();
}

// host:port with the scheme's port named, so that two spellings of one
// address compare equal.
std::string WithPort(const TUrlParts& AParts) {
  // Under http both "cam" and "cam:80" give "cam:80"; under https a bare "cam" gives "cam:443".
  const size_t Colon = AParts.Authority.rfind(':');
  if (Colon != std::string::npos && AParts.Authority.find(']') == std::string::npos)
    return AParts.Authority;
  return AParts.Authority + (AParts.Scheme == "https" ? ":443" : ":80");
}

// A device names itself by the address it has on its own network, which may
// not be how we reach it (port forwarding, NAT, a second interface). An
// address equal to the device's own view of itself is replaced by the one
// the device was reached at; any other is taken as given.
std::string AsReached(const std::string& AURL, const std::string& ASelf,
                      const std::string& ADeviceURL) {
  // If the device calls itself inner:80 and was reached at outer:8080, a path on inner is asked
  // for at outer:8080. When one of the three URLs cannot be split, an empty ASelf included, AURL
  // comes back unchanged.
  TUrlParts Url, Self, Device;
  if (!SplitUrl(AURL, Url) || !SplitUrl(ASelf, Self) || !SplitUrl(ADeviceURL, Device))
    return AURL;
  if (Url.Scheme != Self.Scheme || WithPort(Url) != WithPort(Self))
    return AURL;
  return Device.Scheme + "://" + Device.Authority + Url.Rest;
}

// Both arguments are inserted as they are, so values inside them must be escaped already. An empty
// AHeader leaves the Header element out.
std::string Envelope(const std::string& AHeader, const std::string& ABody) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n") + "<s:Envelope xmlns:s=\"" +
         SoapEnvelopeNamespace + "\">" +
         (AHeader.empty() ? std::string() : "<s:Header>" + AHeader + "</s:Header>") + "<s:Body>" +
         ABody + "</s:Body></s:Envelope>";
}

// The answer buffer: a device (or anything posing as one) that sends more
// than a SOAP answer can need is cut off.
class TAnswerStream : public TStream {
public:
  int64_t Read(void* Buffer, int64_t Count) override { return FData.Read(Buffer, Count); }
  int64_t Write(const void* Buffer, int64_t Count) override {
    // Count is subtracted from the limit instead of being added to the position, so the test
    // cannot overflow. Exactly reaching the limit is allowed; one byte more raises.
    if (Count > 0 && FData.Position() > RecorderLimits::MaxOnvifAnswerBytes - Count)
      TooLarge();
    return FData.Write(Buffer, Count);
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FData.Seek(Offset, Origin); }
  // A size set ahead is held to the same limit, before the buffer is asked to grow.
  void SetSize(int64_t NewSize) override {
    if (NewSize > RecorderLimits::MaxOnvifAnswerBytes)
      TooLarge();
    FData.SetSize(NewSize);
  }
  int64_t Size() override { return FData.Size(); }
  const std::string& Data() const { return FData.DataString(); }

private:
  [[noreturn]] static void TooLarge() {
    throw EStreamError("The device's answer is larger than " +
                       std::to_string(RecorderLimits::MaxOnvifAnswerBytes) + " bytes.");
  }
  TStringStream FData;
};

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Keeps a report from ending in nothing after its colon when the exception carries no text.
std::string MessageOf(const std::exception& E) {
  std::string M = E.what();
  return M.empty() ? "the connection was closed" : M;
}

} // namespace

// Takes HOST, HOST:PORT or a URL. AURL is set only on success and AError only on failure.
// "cam:8000" becomes an http URL for that host and port with the default service path.
bool OnvifDeviceURL(const std::string& ADevice, std::string& AURL, std::string& AError) {
  // Never with what may be a password in it, even in a message refusing it.
  const std::string Shown = "\"" + HideURLSecrets(ADevice) + "\"";
  // Unsigned, because bytes from 128 up would be negative in a signed char and be refused as
  // control characters.
  for (unsigned char C : ADevice)
    if (C <= 0x20 || C == 0x7F) {
      AError = "--onvif: not a device: blanks or control characters";
      return false;
    }
  std::string Scheme = "http", HostPort = ADevice, Rest;
  if (ADevice.find("://") != std::string::npos) {
    TUrlParts Parts;
    if (!SplitUrl(ADevice, Parts) || (Parts.Scheme != "http" && Parts.Scheme != "https")) {
      AError = "--onvif: not an http:// or https:// device URL: " + Shown;
      return false;
    }
    if (Parts.UserInfo) {
      AError = "--onvif: a device URL with user information is not taken; use --user and "
               "--password-file";
      return false;
    }
    Scheme = Parts.Scheme;
    HostPort = Parts.Authority;
    // The fragment goes first, so that "/#x" becomes "/" and counts as no path in the next test.
    if (Parts.Rest.find('#') != std::string::npos)
      Parts.Rest.erase(Parts.Rest.find('#'));
    // A bare "/" leaves Rest empty, which selects the default path below.
    if (Parts.Rest != "/")
      Rest = Parts.Rest;
  }
  std::string Host = HostPort;
  // The first colon ends the host. A second one would fall into the port and fail the digit test.
  const size_t Colon = HostPort.find(':');
  if (Colon != std::string::npos) {
    Host = HostPort.substr(0, Colon);
    const std::string Port = HostPort.substr(Colon + 1);
    // The order matters: after the digit and length tests the value is at most 99999, so std::stoi
    // cannot throw.
    if (!IsDigits(Port) || Port.size() > 5 || std::stoi(Port) < IdMinPortNumber ||
        std::stoi(Port) > IdMaxPortNumber) {
      AError = "--onvif: not a port: " + Shown;
      return false;
    }
  }
  if (!IsCameraHost(Host)) {
    AError = "--onvif: not a device: " + Shown +
             " (give HOST, HOST:PORT or the device service's http:// URL)";
    return false;
  }
  AURL = Scheme + "://" + HostPort + (Rest.empty() ? OnvifDefaultPath : Rest);
  return true;
}

// ANonce is the raw bytes, although the header sends them as Base64. Nonce and time must be the
// very ones sent, since the device computes the digest again from them.
std::string OnvifPasswordDigest(const std::string& ANonce, const std::string& ACreated,
                                const std::string& APassword) {
  return EncodeBase64(Sha1(ANonce + ACreated + APassword));
}

// Formats UTC seconds without the C library's calendar functions. 951782400 is day 11016 and gives
// 2000-02-29T00:00:00Z.
std::string OnvifCreated(int64_t AUnixSeconds) {
  int64_t Days = AUnixSeconds / 86400;
  int64_t Secs = AUnixSeconds % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: -1 becomes day -1, second
  // 86399, which is 1969-12-31T23:59:59Z.
  if (Secs < 0) {
    Secs += 86400;
    --Days;
  }
  // Civil date from days since 1970 (proleptic Gregorian).
  const int64_t Z = Days + 719468;
  // Days are now counted from 1 March of year 0, which puts the leap day at the end of a year.
  // 146097 days make 400 years; the subtraction makes negative values round down. Day 11016 gives
  // Z 730484, era 4 and day of era 146096.
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const int64_t DayOfEra = Z - Era * 146097;
  // Takes the leap days out before dividing by 365: 146096 - 100 + 4 - 1 is 145999, which gives
  // year 399 of the era and, below, day of year 365.
  const int64_t YearOfEra =
      (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  const int64_t DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  // Months count from March as 0, and five of them in a row have 153 days. Day 365 gives index 11,
  // thus February, and day 29.
  const int64_t MonthIndex = (5 * DayOfYear + 2) / 153;
  const int64_t Day = DayOfYear - (153 * MonthIndex + 2) / 5 + 1;
  const int64_t Month = MonthIndex < 10 ? MonthIndex + 3 : MonthIndex - 9;
  // January and February belong to the next civil year, as the counted year starts in March: 399 +
  // 1600 + 1 is 2000.
  const int64_t Year = YearOfEra + Era * 400 + (Month <= 2);
  char Text[128];
  std::snprintf(Text, sizeof Text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(Year), static_cast<long long>(Month),
                static_cast<long long>(Day), static_cast<long long>(Secs / 3600),
                static_cast<long long>(Secs / 60 % 60), static_cast<long long>(Secs % 60));
  return Text;
}

// Wall-clock seconds since 1970. The clock offset is measured against this same source, so both
// uses must go through here.
int64_t TOnvifClient::Now() const {
  if (Clock)
    return Clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Empty without a user, in which case a secured call goes out with no header. Otherwise each call
// gets its own nonce and time stamp.
std::string TOnvifClient::SecurityHeader() {
  if (User.empty())
    return {};
  const std::string Nonce = NonceSource ? NonceSource() : RandomNonce();
  // The device checks the time stamp against its own clock.
  const std::string Created = OnvifCreated(Now() + FClockOffset);
  // Only the user name needs escaping; the digest and the nonce are Base64. The password itself
  // does not appear in this header.
  return std::string("<Security s:mustUnderstand=\"1\" xmlns=\"") + WsseNamespace +
         "\"><UsernameToken><Username>" + XmlEscaped(User) + "</Username><Password Type=\"" +
         PasswordDigestType + "\">" + OnvifPasswordDigest(Nonce, Created, Password) +
         "</Password><Nonce EncodingType=\"" + NonceEncodingType + "\">" + EncodeBase64(Nonce) +
         "</Nonce><Created xmlns=\"" + WsuNamespace + "\">" + Created +
         "</Created></UsernameToken></Security>";
}

// Posts one action and returns its response element. ABody must be finished XML. Raises
// EOnvifError with Answered false when no answer came or the time ran out, and true when the
// device replied with something unusable.
TXmlElement TOnvifClient::Call(const std::string& AURL, const char* ANamespace, const char* AAction,
                               const std::string& ABody, bool ASecured) {
  const std::string What = std::string("ONVIF ") + AAction;
  TStringStream Request(Envelope(ASecured ? SecurityHeader() : std::string(),
                                 std::string("<") + AAction + " xmlns=\"" + ANamespace + "\"" +
                                     (ABody.empty() ? "/>" : ">" + ABody + "</" + AAction + ">")));
  // SOAP 1.2 carries the action in the content type. It is cleared after the post, so that it does
  // not stick to the client's later requests.
  FHttp.Request->ContentType = std::string("application/soap+xml; charset=utf-8; action=\"") +
                               ANamespace + "/" + AAction + "\"";
  // The HTTP login is set besides the SOAP header, for devices that ask for it at the HTTP level,
  // and also when ASecured is false.
  if (!User.empty()) {
    FHttp.Request->Username = User;
    FHttp.Request->Password = Password;
    FHttp.Authentication.Mode = amAny;
  }
  // All calls of one discovery share the time: with a limit of 5000 ms and 3200 used, this one
  // gets 1800. Zero means no deadline.
  if (FDeadline != 0) {
    const int64_t Left = FDeadline - SteadyMs();
    if (Left <= 0)
      throw EOnvifError(
          What + ": the discovery took longer than " + std::to_string(TimeoutMs) + " ms", false);
    FHttp.TransferTimeout = static_cast<int32_t>(Left);
  }
  TAnswerStream Answer;
  int32_t Refused = 0;
  std::string RefusedText;
  try {
    // An error status is only noted here, because the body may still explain it. Other errors mean
    // there is no answer to read, and end the call.
    FHttp.Post(AURL, Request, &Answer);
  } catch (const EIdProtocolReplyError& E) {
    // Faults come as 400 or 500 with an envelope that says why.
    Refused = E.ReplyNumber;
    RefusedText = E.Message;
  } catch (const std::exception& E) {
    FHttp.Request->ContentType.clear();
    throw EOnvifError(What + " to " + AURL + ": " + MessageOf(E), false);
  }
  FHttp.Request->ContentType.clear();
  TOnvifAnswer Read;
  try {
    Read = ReadOnvifAnswer(Answer.Data());
  } catch (const EOnvifAnswerInvalid& E) {
    // "HTTP 401" is passed on as the subcode, by which FindMedia knows that another request would
    // not help.
    if (Refused == 401)
      throw EOnvifError(What + (User.empty()
                                    ? ": the device wants a login (HTTP " + RefusedText +
                                          "); give --user and a password"
                                    : ": the device refused the login (HTTP " + RefusedText + ")"),
                        true, "HTTP 401");
    if (Refused != 0)
      throw EOnvifError(What + ": the device answered HTTP " + RefusedText, true);
    throw EOnvifError(What + ": unreadable answer: " + E.Message, true);
  }
  // Tested before the bare status, since the fault gives the device's own reason.
  if (Read.Fault)
    throw EOnvifError(What + ": the device answered: " + Read.FaultText(), true, Read.FaultSubcode);
  // A readable envelope without a fault does not make an error status a success.
  if (Refused != 0)
    throw EOnvifError(What + ": the device answered HTTP " + RefusedText, true);
  return std::move(Read.Response);
}

// Asked without a login, because a time stamp the device accepts needs the offset that is learned
// here. The offset is zeroed first, so our own time applies if the device does not tell its clock.
void TOnvifClient::LearnClock(const std::string& ADeviceURL) {
  FClockOffset = 0;
  try {
    const TXmlElement Response =
        Call(ADeviceURL, OnvifDeviceNamespace, "GetSystemDateAndTime", {}, false);
    int64_t Device;
    // With the device at 1000 and our clock at 940 the offset is 60, which SecurityHeader adds to
    // each later time stamp.
    if (ReadDeviceClock(Response, Device))
      FClockOffset = Device - Now();
  } catch (const EOnvifError& E) {
    // A device that wants a login even for its clock is asked the rest with
    // our own time; one that cannot be reached at all ends discovery here.
    if (!E.Answered)
      throw;
  }
}

// Sets FMediaURL, FMediaNamespace and FSelfURL together. GetServices is tried first, then
// GetCapabilities. The URLs are cleared at the start so that a failed run does not leave those of
// an earlier one.
void TOnvifClient::FindMedia(const std::string& ADeviceURL) {
  FMediaURL.clear();
  FSelfURL.clear();
  std::string Refusal;
  try {
    const std::vector<TOnvifService> Services =
        ReadServices(Call(ADeviceURL, OnvifDeviceNamespace, "GetServices",
                          "<IncludeCapability>false</IncludeCapability>", true));
    // The address listed for the device service is how the device sees itself; AsReached compares
    // against it.
    for (const TOnvifService& S : Services)
      if (S.Namespace == OnvifDeviceNamespace)
        FSelfURL = S.XAddr;
    // The order of this list is the preference: Media2 wins over the older service even when the
    // device names it later.
    for (const char* Wanted : {OnvifMedia2Namespace, OnvifMediaNamespace})
      for (const TOnvifService& S : Services)
        if (FMediaURL.empty() && S.Namespace == Wanted && !S.XAddr.empty()) {
          // Without an entry for the device service, the media address stands in for the device's
          // own, so its host is replaced by the one reached.
          if (FSelfURL.empty())
            FSelfURL = S.XAddr;
          FMediaURL = AsReached(S.XAddr, FSelfURL, ADeviceURL);
          FMediaNamespace = Wanted;
        }
    // A list that names no media service is no error yet; GetCapabilities below is still asked.
    if (!FMediaURL.empty())
      return;
  } catch (const EOnvifError& E) {
    // Older devices know only GetCapabilities; a wrong login is not helped
    // by asking something else.
    if (!E.Answered || E.Subcode == "NotAuthorized" || E.Subcode == "HTTP 401")
      throw;
    // Kept so that the final message can name both failures.
    Refusal = E.Message;
  }
  const std::string XAddr = ReadMediaXAddr(Call(ADeviceURL, OnvifDeviceNamespace, "GetCapabilities",
                                                "<Category>Media</Category>", true));
  if (XAddr.empty())
    throw EOnvifError("ONVIF GetCapabilities: the device names no media service" +
                          (Refusal.empty() ? std::string() : " (and " + Refusal + ")"),
                      true);
  // This answer is read for the media address alone, so that address also serves as the device's
  // view of itself.
  FSelfURL = XAddr;
  FMediaURL = AsReached(XAddr, FSelfURL, ADeviceURL);
  FMediaNamespace = OnvifMediaNamespace;
}

// Each step needs the one before: the clock for the login, the media service for the profiles, a
// profile for the URI. Returns a URL without user information, or raises EOnvifError.
std::string TOnvifClient::SnapshotURI(const std::string& ADeviceURL) {
  FDeadline = TimeoutMs > 0 ? SteadyMs() + TimeoutMs : 0;
  LearnClock(ADeviceURL);
  FindMedia(ADeviceURL);

  const std::vector<std::string> Tokens =
      ReadProfileTokens(Call(FMediaURL, FMediaNamespace, "GetProfiles", {}, true));
  if (Tokens.empty())
    throw EOnvifError("ONVIF GetProfiles: the device has no media profiles", true);
  // The device's first profile is the default. A configured one replaces it only if the device
  // lists it.
  std::string Token = Tokens.front();
  if (!ProfileToken.empty()) {
    bool Known = false;
    std::string All;
    // Runs through the whole list even after a match, because the error message names every token.
    for (const std::string& T : Tokens) {
      Known = Known || T == ProfileToken;
      All += (All.empty() ? "" : ", ") + T;
    }
    if (!Known)
      throw EOnvifError("ONVIF GetProfiles: the device has no profile \"" + ProfileToken +
                            "\" (it has: " + All + ")",
                        true);
    Token = ProfileToken;
  }

  const std::string Uri =
      ReadSnapshotUri(Call(FMediaURL, FMediaNamespace, "GetSnapshotUri",
                           "<ProfileToken>" + XmlEscaped(Token) + "</ProfileToken>", true));
  if (Uri.empty())
    throw EOnvifError("ONVIF GetSnapshotUri: the device gave no snapshot URI for profile \"" +
                          Token + "\"",
                      true);
  TUrlParts Parts;
  // SplitUrl has lowered the scheme, so "HTTP" passes as well.
  if (!SplitUrl(Uri, Parts) || (Parts.Scheme != "http" && Parts.Scheme != "https")) {
    // Whatever it is, it is not shown with its user information.
    std::string Shown = HideURLSecrets(Uri);
    // A URI that can be split but has another scheme, such as rtsp, is rebuilt from its parts,
    // which leaves the user information out.
    if (SplitUrl(Uri, Parts))
      Shown = Parts.Scheme + "://" + Parts.Authority + Parts.Rest;
    throw EOnvifError(
        "ONVIF GetSnapshotUri: the device's snapshot URI is not an HTTP URL: " + Shown, true);
  }
  // Credentials in the URI itself are not taken: the login is --user's, and a
  // URL with user information is refused by the client.
  const std::string Clean = Parts.Scheme + "://" + Parts.Authority + Parts.Rest;
  // FSelfURL was set by FindMedia. A picture address on some other host is returned with that
  // host.
  return AsReached(Clean, FSelfURL, ADeviceURL);
}
