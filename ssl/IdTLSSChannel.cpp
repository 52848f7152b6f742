// The secure channel over the system's own TLS on Windows (SChannel through
// SSPI): the same class, options and errors as the OpenSSL one. The socket
// I/O is ours, so the stack's waits and error numbers apply to the records
// as to every other byte of the connection.
//
// The server's certificate is always checked here, never by the system's
// automatic validation: that one takes a rogue CA or a wrong host on some
// implementations, and a chain policy may call a partial chain fine. So the
// chain must come out of the chain engine without a single error bit, with
// --cacert it must end at one of the given CAs, names go through the SSL
// policy and addresses are matched against the certificate's IP entries.
#ifdef _WIN32

#include "ssl/IdTLSIntercept.h"

#include "platform/rtl/WindowsHeaders.h"

#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <bcrypt.h>
#include <security.h>
#include <subauth.h>
#include <wincrypt.h>

#include <schannel.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ssl/IdTLSPinList.h"
#include "stack/IdSocketHandle.h"
#include "transport/IdDeadline.h"
#include "transport/IdTCPConnection.h"

namespace {

// Chain building may fetch missing issuers over the network: never for long.
constexpr DWORD kUrlRetrievalMs = 5000;
// SECURITY_FLAG_IGNORE_UNKNOWN_CA of the internet headers, which bring far more.
constexpr DWORD kIgnoreUnknownCA = 0x00000100;

std::string Hex32(uint32_t AValue) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(AValue));
  return text;
}

// The system's text for a status, with its number, for the reasons in messages.
std::string StatusText(SECURITY_STATUS AStatus) {
  struct TKnown {
    SECURITY_STATUS Status;
    const char* Text;
  };
  static const TKnown known[] = {
      {SEC_E_ALGORITHM_MISMATCH, "no protocol version or cipher in common"},
      {SEC_E_ILLEGAL_MESSAGE, "the server sent an alert or a malformed message"},
      {SEC_E_INTERNAL_ERROR, "the system's TLS gave up (no protocol version in common?)"},
      {SEC_E_DECRYPT_FAILURE, "a record could not be decrypted"},
      {SEC_E_MESSAGE_ALTERED, "a record was altered"},
      {SEC_E_UNSUPPORTED_FUNCTION, "the server asked for something unsupported"},
      {SEC_E_INVALID_TOKEN, "the server's message was not understood"},
      {SEC_E_NO_CREDENTIALS, "no credentials"},
      {SEC_E_CERT_UNKNOWN, "the server's certificate is unknown"},
  };
  for (const TKnown& k : known)
    if (k.Status == AStatus)
      return std::string(k.Text) + " (" + Hex32(static_cast<uint32_t>(AStatus)) + ")";
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(AStatus), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = length > 0 && text != nullptr ? std::string(text, length) : "";
  if (text != nullptr)
    LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == '.' || reason.back() == ' '))
    reason.pop_back();
  if (reason.empty())
    reason = "error";
  return reason + " (" + Hex32(static_cast<uint32_t>(AStatus)) + ")";
}

std::string SocketErrorText(int32_t ACode) {
  try {
    ProcessStack->RaiseErrorCode(ACode);
  } catch (const EIdSocketError& e) {
    return e.Message;
  }
}

std::wstring Wide(const std::string& AText) {
  if (AText.empty())
    return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, AText.data(), static_cast<int>(AText.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, AText.data(), static_cast<int>(AText.size()), out.data(), length);
  return out;
}

bool Sha256(const void* AData, ULONG ALength, unsigned char (&ADigest)[IdTLSPinDigestBytes]) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (status >= 0)
    status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  if (status >= 0) {
    status = BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void*>(AData)), ALength, 0);
    if (status >= 0)
      status = BCryptFinishHash(hash, ADigest, IdTLSPinDigestBytes, 0);
    BCryptDestroyHash(hash);
  }
  if (algorithm != nullptr)
    BCryptCloseAlgorithmProvider(algorithm, 0);
  return status >= 0;
}

std::string EncodePin(const unsigned char* ADigest) {
  char text[IdTLSPinTextLength + 8];
  DWORD length = sizeof text;
  if (!CryptBinaryToStringA(ADigest, IdTLSPinDigestBytes, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
                            text, &length))
    return {};
  std::string pin(text, length);
  pin.erase(std::remove_if(pin.begin(), pin.end(), [](char c) { return c == '\r' || c == '\n'; }),
            pin.end());
  return "sha256//" + pin;
}

// The SHA-256 of the certificate's DER SubjectPublicKeyInfo.
bool PublicKeyDigest(PCCERT_CONTEXT ACert, unsigned char (&ADigest)[IdTLSPinDigestBytes]) {
  DWORD length = 0;
  CERT_PUBLIC_KEY_INFO* info = &ACert->pCertInfo->SubjectPublicKeyInfo;
  if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, nullptr, &length))
    return false;
  std::string der(length, '\0');
  if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info,
                         reinterpret_cast<BYTE*>(der.data()), &length))
    return false;
  return Sha256(der.data(), length, ADigest);
}

// Every PEM certificate of a text into the store; the number added.
int AddPemCertificates(HCERTSTORE AStore, const std::string& AText) {
  static const std::string begin = "-----BEGIN CERTIFICATE-----";
  static const std::string end = "-----END CERTIFICATE-----";
  int added = 0;
  size_t at = 0;
  while ((at = AText.find(begin, at)) != std::string::npos) {
    const size_t stop = AText.find(end, at);
    if (stop == std::string::npos)
      break;
    const std::string block = AText.substr(at, stop + end.size() - at);
    at = stop + end.size();
    DWORD length = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &length, nullptr, nullptr))
      continue;
    std::string der(length, '\0');
    if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                             CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()),
                             &length, nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(AStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()), length,
                                         CERT_STORE_ADD_ALWAYS, nullptr))
      ++added;
  }
  return added;
}

bool ReadFile(const std::string& APath, std::string& AText) {
  std::ifstream in(APath, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream all;
  all << in.rdbuf();
  AText = all.str();
  return true;
}

// The reason of a chain's first error bit, in the words the OpenSSL build uses.
std::string ChainErrorText(DWORD AStatus) {
  struct TBit {
    DWORD Bit;
    const char* Text;
  };
  static const TBit bits[] = {
      {CERT_TRUST_IS_PARTIAL_CHAIN, "unable to get local issuer certificate"},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, "self-signed certificate in certificate chain"},
      {CERT_TRUST_IS_NOT_TIME_VALID, "certificate has expired or is not yet valid"},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "certificate signature failure"},
      {CERT_TRUST_IS_REVOKED, "certificate revoked"},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "unsupported certificate purpose"},
      {CERT_TRUST_IS_CYCLIC, "certificate chain is cyclic"},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "invalid CA certificate"},
      {CERT_TRUST_INVALID_NAME_CONSTRAINTS, "name constraints violation"},
  };
  for (const TBit& b : bits)
    if ((AStatus & b.Bit) != 0)
      return b.Text;
  return "certificate chain error " + Hex32(AStatus);
}

bool ParseAddress(const std::string& AText, BYTE (&AOut)[4]) {
  unsigned parts[4];
  char rest = 0;
  if (std::sscanf(AText.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                  &rest) != 4)
    return false;
  for (int i = 0; i < 4; ++i) {
    if (parts[i] > 255)
      return false;
    AOut[i] = static_cast<BYTE>(parts[i]);
  }
  return true;
}

// The certificate names the address among its subject alternative names.
bool NamesAddress(PCCERT_CONTEXT ACert, const std::string& AAddress) {
  BYTE wanted[4];
  if (!ParseAddress(AAddress, wanted))
    return false;
  const CERT_INFO* info = ACert->pCertInfo;
  const CERT_EXTENSION* extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr)
    return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                           &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == 4 &&
            std::memcmp(entry.IPAddress.pbData, wanted, 4) == 0;
  }
  LocalFree(names);
  return found;
}

} // namespace

namespace {

// Takes the output tokens of a handshake step, whatever happens next.
class TOutputToken {
public:
  SecBuffer Buffer{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc Desc{SECBUFFER_VERSION, 1, &Buffer};
  ~TOutputToken() { Free(); }
  void Free() {
    if (Buffer.pvBuffer != nullptr)
      FreeContextBuffer(Buffer.pvBuffer);
    Buffer = {0, SECBUFFER_TOKEN, nullptr};
  }
};

// The handshake's own failure, with the reason; the caller names the host.
class EHandshakeStep : public std::exception {
public:
  explicit EHandshakeStep(std::string AReason, bool ATimedOut = false)
      : Reason(std::move(AReason)), TimedOut(ATimedOut) {}
  std::string Reason;
  bool TimedOut;
};

// One DNS entry against the host: equal without regard to case, or a "*"
// standing for the whole leftmost label (never for part of one, and with two
// labels at least after it).
bool DnsEntryMatches(std::string AEntry, std::string AHost) {
  auto lower = [](std::string& AText) {
    for (char& c : AText)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
  };
  lower(AEntry);
  lower(AHost);
  if (!AHost.empty() && AHost.back() == '.')
    AHost.pop_back();
  if (AEntry.rfind("*.", 0) != 0)
    return AEntry.find('*') == std::string::npos && AEntry == AHost;
  const std::string rest = AEntry.substr(1); // ".example.test"
  const size_t dot = AHost.find('.');
  return rest.find('*') == std::string::npos && rest.find('.', 1) != std::string::npos &&
         dot != std::string::npos && dot > 0 && AHost.substr(dot) == rest;
}

// The certificate names the host among its subject alternative names (DNS).
bool NamesHost(PCCERT_CONTEXT ACert, const std::string& AHost) {
  const CERT_INFO* info = ACert->pCertInfo;
  const CERT_EXTENSION* extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr)
    return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                           &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    if (entry.dwAltNameChoice != CERT_ALT_NAME_DNS_NAME || entry.pwszDNSName == nullptr)
      continue;
    std::string name;
    for (const wchar_t* c = entry.pwszDNSName; *c != 0; ++c)
      name += *c < 0x80 ? static_cast<char>(*c) : '?';
    found = DnsEntryMatches(name, AHost);
  }
  LocalFree(names);
  return found;
}

} // namespace

// Everything of the channel lives here, beside the intercept's options; the
// intercept's members of the other build stay unused.
struct TIdTLSIntercept::TSystemChannel {
  explicit TSystemChannel(TIdTLSIntercept& AOwner) : Owner(AOwner) {}
  ~TSystemChannel() {
    Free();
    if (HasCredentials)
      FreeCredentialsHandle(&Credentials);
  }
  TSystemChannel(const TSystemChannel&) = delete;
  TSystemChannel& operator=(const TSystemChannel&) = delete;

  void Prepare();
  void Connect();
  void Handshake();
  void RunHandshake(bool AHaveInput);
  void ReadRecordBytes(bool AHandshake);
  void SendRaw(const char* AData, size_t ACount, bool AHandshakeFailure);
  void CheckPin();
  HCERTSTORE LoadTrustedCAs() const;
  void CheckCertificate();
  bool DecryptRecords();
  int32_t Receive(void* ABuffer, int32_t ABufferSize);
  int32_t Send(const void* ABuffer, int32_t AByteCount);
  void SendHeld();
  void WriteAll(const char* AData, size_t ACount);
  void Free();
  bool Pending() const;
  std::string HostText() const;
  // The address a host stands for ("127.1" included), empty for a name.
  std::string AddressOf(const std::string& AHost) const;

  TIdTLSIntercept& Owner;
  CredHandle Credentials{};
  bool HasCredentials = false;
  std::string CredentialsKey; // the versions the credentials were made for
  CtxtHandle Context{};
  bool HasContext = false;
  SecPkgContext_StreamSizes Sizes{};
  std::vector<std::string> Pins;
  bool WarnedInsecure = false;
  // The moment (IdSteadyNowNs) the whole handshake must end by, 0: none.
  int64_t DeadlineNs = 0;
  // Records received and not yet decrypted (a partial one at most once
  // decryption has run), then plaintext not yet handed out.
  std::string Encrypted;
  std::string Plain;
  bool CloseNotified = false;
  std::string Held; // plaintext held back until the rest of it comes
};

TIdTLSIntercept::TIdTLSIntercept(TComponent* AOwner)
    : TIdSSLConnectionIntercept(AOwner), FSystem(std::make_unique<TSystemChannel>(*this)) {}

TIdTLSIntercept::~TIdTLSIntercept() = default;

std::vector<std::string> TIdTLSIntercept::ParsePins(const std::string& AText) {
  return IdParsePinList(AText, [](const std::string& AText64, std::string& ADigest) {
    // The system's decoder passes over what is not Base64: the text is checked first.
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    BYTE digest[IdTLSPinDigestBytes + 2];
    DWORD length = sizeof digest;
    if (AText64.find_first_not_of(alphabet) != static_cast<size_t>(IdTLSPinTextLength - 1) ||
        !CryptStringToBinaryA(AText64.data(), static_cast<DWORD>(AText64.size()),
                              CRYPT_STRING_BASE64, digest, &length, nullptr, nullptr) ||
        length != static_cast<DWORD>(IdTLSPinDigestBytes))
      return false;
    ADigest.assign(reinterpret_cast<char*>(digest), IdTLSPinDigestBytes);
    return true;
  });
}

void TIdTLSIntercept::HookConnect(TIdSocketHandle* ASocket) {
  // The base stores the handle and fires OnConnect, which is where a proxy
  // tunnel is opened: the handshake comes after it.
  TIdSSLConnectionIntercept::HookConnect(ASocket);
  FSystem->Connect();
}

void TIdTLSIntercept::HookDisconnect() {
  // The socket is closed by now, so there is no close_notify to send; the
  // server learns of the end from the TCP close, which is fine for a client.
  FSystem->Free();
  TIdSSLConnectionIntercept::HookDisconnect();
}

int32_t TIdTLSIntercept::HookReceive(void* ABuffer, int32_t ABufferSize) {
  return FSystem->Receive(ABuffer, ABufferSize);
}

int32_t TIdTLSIntercept::HookSend(const void* ABuffer, int32_t AByteCount) {
  return FSystem->Send(ABuffer, AByteCount);
}

bool TIdTLSIntercept::HasPendingInput() {
  return FSystem->Pending();
}

std::string TIdTLSIntercept::TSystemChannel::AddressOf(const std::string& AHost) const {
  return TIdStack::IsDottedQuad(AHost) ? AHost : TIdStack::NumericIPv4(AHost);
}

std::string TIdTLSIntercept::TSystemChannel::HostText() const {
  if (!Owner.PeerHost.empty())
    return Owner.PeerHost;
  return Owner.SocketHandle != nullptr ? Owner.SocketHandle->RemoteIP() : std::string();
}

namespace {

DWORD ProtocolBits(TIdTLSVersion AMin, TIdTLSVersion AMax) {
  DWORD bits = 0;
  if (AMin <= tlsv1_2 && AMax >= tlsv1_2)
    bits |= SP_PROT_TLS1_2_CLIENT;
  if (AMax >= tlsv1_3)
    bits |= SP_PROT_TLS1_3_CLIENT;
  return bits;
}

// The certificate is checked by hand after the handshake, never by the system.
constexpr DWORD kCredentialFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;

} // namespace

void TIdTLSIntercept::TSystemChannel::Prepare() {
  Pins =
      Owner.PinnedPublicKey.empty() ? std::vector<std::string>{} : ParsePins(Owner.PinnedPublicKey);
  const std::string key{char('0' + Owner.MinVersion), char('0' + Owner.MaxVersion)};
  if (HasCredentials && CredentialsKey == key)
    return;
  if (HasCredentials)
    FreeCredentialsHandle(&Credentials);
  HasCredentials = false;
  const DWORD wanted = ProtocolBits(Owner.MinVersion, Owner.MaxVersion);
  if (wanted == 0)
    throw EIdTLSSettingError("TLS versions: the lowest allowed is above the highest");

  // The current form first (TLS 1.3 needs it), the older one where the system
  // does not know it, and TLS 1.2 alone where the older one refuses 1.3.
  TimeStamp expiry;
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols =
      static_cast<DWORD>(~wanted) &
      (SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT |
       SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
  SCH_CREDENTIALS current{};
  current.dwVersion = SCH_CREDENTIALS_VERSION;
  current.dwFlags = kCredentialFlags;
  current.cTlsParameters = 1;
  current.pTlsParameters = &parameters;
  SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                nullptr, &current, nullptr, nullptr, &Credentials, &expiry);
  for (DWORD bits : {wanted, wanted & ~static_cast<DWORD>(SP_PROT_TLS1_3_CLIENT)}) {
    if (status == SEC_E_OK || bits == 0)
      break;
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.grbitEnabledProtocols = bits;
    older.dwFlags = kCredentialFlags;
    status =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                  nullptr, &older, nullptr, nullptr, &Credentials, &expiry);
  }
  if (status != SEC_E_OK)
    throw EIdTLSSettingError("TLS credentials cannot be made: " + StatusText(status));
  HasCredentials = true;
  CredentialsKey = key;
}

void TIdTLSIntercept::TSystemChannel::Connect() {
  Free();
  Owner.FVersion.clear();
  Prepare();
  const std::string host = HostText();
  if (Owner.Insecure && Pins.empty() && !WarnedInsecure) {
    std::fprintf(stderr, "Warning: the TLS certificate of %s is not checked (insecure mode)\n",
                 host.c_str());
    WarnedInsecure = true;
  }
  Handshake();
  if (!Pins.empty())
    CheckPin();
  else if (!Owner.Insecure)
    CheckCertificate();

  SecPkgContext_ConnectionInfo info{};
  if (QueryContextAttributesW(&Context, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK)
    Owner.FVersion = (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0   ? "TLSv1.3"
                     : (info.dwProtocol & SP_PROT_TLS1_2_CLIENT) != 0 ? "TLSv1.2"
                                                                      : "TLS";
}

void TIdTLSIntercept::TSystemChannel::Handshake() {
  DeadlineNs =
      Owner.ConnectTimeout > 0 ? IdSteadyNowNs() + int64_t{Owner.ConnectTimeout} * 1'000'000 : 0;
  if (Owner.ConnectDeadlineNs != 0 && (DeadlineNs == 0 || Owner.ConnectDeadlineNs < DeadlineNs))
    DeadlineNs = Owner.ConnectDeadlineNs;
  try {
    RunHandshake(false);
  } catch (const EHandshakeStep& step) {
    DeadlineNs = 0;
    const std::string host = HostText();
    Free();
    if (step.TimedOut)
      throw EIdTLSHandshakeError("TLS handshake with " + host + " timed out");
    throw EIdTLSHandshakeError("TLS handshake with " + host + " failed: " + step.Reason);
  } catch (...) {
    // The exchange's deadline, or a failure of the stack itself.
    DeadlineNs = 0;
    Free();
    throw;
  }
  DeadlineNs = 0;
  const SECURITY_STATUS status =
      QueryContextAttributesW(&Context, SECPKG_ATTR_STREAM_SIZES, &Sizes);
  if (status != SEC_E_OK) {
    const std::string host = HostText();
    Free();
    throw EIdTLSHandshakeError("TLS handshake with " + host + " failed: " + StatusText(status));
  }
}

// Runs InitializeSecurityContext until it is done: the first step, or (with
// AHaveInput) a step the server started after the handshake, its bytes
// waiting in Encrypted.
void TIdTLSIntercept::TSystemChannel::RunHandshake(bool AHaveInput) {
  const std::string host = HostText();
  // Server names go out by name only: an address is no name to ask for.
  std::wstring target = AddressOf(host).empty() ? Wide(host) : std::wstring();
  wchar_t* targetName = target.empty() ? nullptr : target.data();
  const ULONG wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                       ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                       ISC_REQ_MANUAL_CRED_VALIDATION;
  bool first = !HasContext;
  bool needInput = !first && !AHaveInput;
  for (;;) {
    if (needInput) {
      ReadRecordBytes(true);
      needInput = false;
    }
    SecBuffer input[2] = {{static_cast<ULONG>(Encrypted.size()), SECBUFFER_TOKEN, Encrypted.data()},
                          {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inputDesc{SECBUFFER_VERSION, 2, input};
    TOutputToken output;
    ULONG got = 0;
    TimeStamp expiry;
    const SECURITY_STATUS status = InitializeSecurityContextW(
        &Credentials, first ? nullptr : &Context, targetName, wanted, 0, 0,
        first ? nullptr : &inputDesc, 0, &Context, &output.Desc, &got, &expiry);
    if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED))
      HasContext = true;
    first = false;
    const bool going = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED;
    // A failing step may still carry an alert for the server.
    if (output.Buffer.cbBuffer > 0 && output.Buffer.pvBuffer != nullptr &&
        (going || (got & ISC_RET_EXTENDED_ERROR) != 0)) {
      try {
        SendRaw(static_cast<const char*>(output.Buffer.pvBuffer), output.Buffer.cbBuffer, true);
      } catch (const EHandshakeStep&) {
        if (going)
          throw;
      }
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      needInput = true;
      continue;
    }
    if (!going && status != SEC_I_INCOMPLETE_CREDENTIALS)
      throw EHandshakeStep(StatusText(status));
    // What the step did not take belongs to the next one (or to the data).
    if (input[1].BufferType == SECBUFFER_EXTRA && input[1].cbBuffer > 0)
      Encrypted.erase(0, Encrypted.size() - input[1].cbBuffer);
    else if (status != SEC_I_INCOMPLETE_CREDENTIALS)
      Encrypted.clear();
    if (status == SEC_E_OK)
      return;
    // Asked for a client certificate: go on without one.
    needInput = status == SEC_I_CONTINUE_NEEDED && Encrypted.empty();
  }
}

// Appends what one socket read gives to Encrypted, after a wait bounded by
// the handshake's deadline and ReadTimeout.
void TIdTLSIntercept::TSystemChannel::ReadRecordBytes(bool AHandshake) {
  // The nearest of the handshake's deadline, the exchange's and the limit of
  // one read bounds the wait, and the one that ends it is the news.
  enum TLimit { lNone, lHandshake, lTransfer, lRead } limit = lNone;
  int32_t wait = WaitForever;
  if (AHandshake && DeadlineNs != 0) {
    wait = IdMsUntil(DeadlineNs);
    limit = lHandshake;
  }
  if (Owner.TransferDeadlineNs != 0) {
    const int32_t left = IdMsUntil(Owner.TransferDeadlineNs);
    if (wait == WaitForever || left < wait) {
      wait = left;
      limit = lTransfer;
    }
  }
  if (Owner.ReadTimeout > 0 && (wait == WaitForever || Owner.ReadTimeout < wait)) {
    wait = Owner.ReadTimeout;
    limit = lRead;
  }
  TIdSocketHandle* socket = Owner.SocketHandle;
  if (limit != lNone && (wait == 0 || !socket->WaitReadable(wait))) {
    if (limit == lTransfer)
      throw EIdTransferTimeout();
    if (AHandshake)
      throw EHandshakeStep("", true);
    throw EIdReadTimeout();
  }
  const size_t had = Encrypted.size();
  Encrypted.resize(had + IdTLSReadAheadBytes);
  const int32_t count = socket->ReceiveBytes(Encrypted.data() + had, IdTLSReadAheadBytes, 0);
  Encrypted.resize(had + static_cast<size_t>(std::max(count, 0)));
  if (count > 0)
    return;
  if (count < 0) {
    const int32_t code = ProcessStack->SockLastError();
    if (AHandshake)
      throw EHandshakeStep(SocketErrorText(code));
    ProcessStack->RaiseErrorCode(code);
  }
  if (AHandshake)
    throw EHandshakeStep("connection closed by the server");
  // A TCP close without close_notify could be anyone's cut: what came so far
  // may be only part of what the server meant to send.
  throw EIdSocketError::CreateWithCode(WSAECONNRESET, "TLS connection to " + HostText() +
                                                          " cut: closed without close_notify");
}

void TIdTLSIntercept::TSystemChannel::SendRaw(const char* AData, size_t ACount, bool AHandshake) {
  TIdSocketHandle* socket = Owner.SocketHandle;
  const int64_t transfer = Owner.TransferDeadlineNs;
  const int64_t handshake = AHandshake ? DeadlineNs : 0;
  const int64_t deadline =
      transfer != 0 && (handshake == 0 || transfer < handshake) ? transfer : handshake;
  auto fail = [&](int32_t ACode) {
    if (AHandshake)
      throw EHandshakeStep(SocketErrorText(ACode));
    ProcessStack->RaiseErrorCode(ACode);
  };
  if (deadline == 0) {
    // Without a deadline the send may block as long as the peer takes.
    while (ACount > 0) {
      const int32_t piece = static_cast<int32_t>(std::min<size_t>(ACount, 1 << 20));
      const int32_t sent = socket->SendBytes(AData, piece, 0);
      if (sent <= 0)
        fail(ProcessStack->SockLastError());
      AData += sent;
      ACount -= static_cast<size_t>(sent);
    }
    return;
  }
  // A peer that stops reading must not hold the write past the deadline: the
  // socket takes only what fits while it does not block, and the waits for
  // room are bounded.
  ProcessStack->SockSetBlocking(socket->OsSocket(), false);
  struct TBlockingAgain {
    TIdSocketHandle* Socket;
    ~TBlockingAgain() {
      if (Socket->HasSocket())
        ProcessStack->SockSetBlocking(Socket->OsSocket(), true);
    }
  } again{socket};
  while (ACount > 0) {
    const int32_t left = IdMsUntil(deadline);
    TList writable;
    writable.Add(SocketToListItem(socket->OsSocket()));
    if (left == 0 || ProcessStack->SockSelect(nullptr, &writable, nullptr, left) == 0) {
      if (deadline == transfer)
        throw EIdTransferTimeout();
      throw EHandshakeStep("", true);
    }
    const int32_t piece = static_cast<int32_t>(std::min<size_t>(ACount, 1 << 20));
    const int32_t sent = socket->SendBytes(AData, piece, 0);
    if (sent > 0) {
      AData += sent;
      ACount -= static_cast<size_t>(sent);
      continue;
    }
    const int32_t error = sent < 0 ? ProcessStack->SockLastError() : 0;
    if (error != WSAEWOULDBLOCK)
      fail(error);
  }
}

void TIdTLSIntercept::TSystemChannel::CheckPin() {
  PCCERT_CONTEXT certificate = nullptr;
  unsigned char digest[IdTLSPinDigestBytes];
  const bool have = QueryContextAttributesW(&Context, SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                            &certificate) == SEC_E_OK &&
                    certificate != nullptr && PublicKeyDigest(certificate, digest);
  if (certificate != nullptr)
    CertFreeCertificateContext(certificate);
  if (have) {
    const std::string got(reinterpret_cast<char*>(digest), IdTLSPinDigestBytes);
    for (const std::string& pin : Pins)
      if (pin == got)
        return;
  }
  const std::string host = HostText();
  Free();
  // The server's pin is no secret, and it is what the user needs to pin it.
  throw EIdTLSPinMismatch("TLS public key of " + host + " does not match the pinned key" +
                          (have ? " (the server's is " + EncodePin(digest) + ")" : ""));
}

namespace {

// Closes what the certificate check opened, in every way out of it.
struct TTrustHandles {
  HCERTSTORE Roots = nullptr;
  HCERTCHAINENGINE Engine = nullptr;
  PCCERT_CONTEXT Certificate = nullptr;
  PCCERT_CHAIN_CONTEXT Chain = nullptr;
  TTrustHandles() = default;
  TTrustHandles(const TTrustHandles&) = delete;
  TTrustHandles& operator=(const TTrustHandles&) = delete;
  ~TTrustHandles() {
    if (Chain != nullptr)
      CertFreeCertificateChain(Chain);
    if (Engine != nullptr)
      CertFreeCertificateChainEngine(Engine);
    if (Certificate != nullptr)
      CertFreeCertificateContext(Certificate);
    if (Roots != nullptr)
      CertCloseStore(Roots, 0);
  }
};

} // namespace

// The CAs of CAFile and of every file in CAPath, in a store of their own.
HCERTSTORE TIdTLSIntercept::TSystemChannel::LoadTrustedCAs() const {
  const std::string& file = Owner.CAFile;
  const std::string& folder = Owner.CAPath;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr)
    throw EIdTLSSettingError("Trusted CAs cannot be loaded: no memory store");
  std::string reason;
  int added = 0;
  std::string text;
  if (!file.empty()) {
    if (ReadFile(file, text))
      added += AddPemCertificates(store, text);
    else
      reason = "cannot read it";
  }
  if (!folder.empty() && reason.empty()) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      reason = "cannot read it";
    } else {
      do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            ReadFile(folder + "\\" + found.cFileName, text))
          added += AddPemCertificates(store, text);
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
  }
  if (reason.empty() && added == 0)
    reason = "no PEM certificate in it";
  if (!reason.empty()) {
    CertCloseStore(store, 0);
    throw EIdTLSSettingError("Trusted CAs cannot be loaded from " + (file.empty() ? folder : file) +
                             ": " + reason);
  }
  return store;
}

void TIdTLSIntercept::TSystemChannel::CheckCertificate() {
  const std::string host = HostText();
  TTrustHandles handles;
  try {
    if (!Owner.CAFile.empty() || !Owner.CAPath.empty())
      handles.Roots = LoadTrustedCAs();
  } catch (...) {
    Free();
    throw;
  }
  auto untrusted = [&](const std::string& AReason) {
    Free();
    throw EIdTLSCertificateUntrusted("TLS certificate of " + host + " is not trusted: " + AReason);
  };
  if (QueryContextAttributesW(&Context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &handles.Certificate) !=
          SEC_E_OK ||
      handles.Certificate == nullptr)
    untrusted("the server sent no certificate");

  // The layout of Windows 7 (exclusive roots, without the later flags): the
  // full one of today's headers is refused by some implementations.
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
  config.dwUrlRetrievalTimeout = kUrlRetrievalMs;
  config.hExclusiveRoot = handles.Roots;
  if (!CertCreateCertificateChainEngine(&config, &handles.Engine))
    untrusted("no chain engine (" + Hex32(GetLastError()) + ")");

  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  if (!CertGetCertificateChain(handles.Engine, handles.Certificate, nullptr,
                               handles.Certificate->hCertStore, &para, 0, nullptr, &handles.Chain))
    untrusted("no chain (" + Hex32(GetLastError()) + ")");
  // Any error bit at all, whatever a policy says of it afterwards.
  const DWORD errors = handles.Chain->TrustStatus.dwErrorStatus;
  if (errors != 0)
    untrusted(ChainErrorText(errors));
  if (handles.Roots != nullptr) {
    // The chain has to end at one of the given CAs, not at one of the system's.
    const CERT_SIMPLE_CHAIN* simple =
        handles.Chain->cChain > 0 ? handles.Chain->rgpChain[0] : nullptr;
    const CERT_CHAIN_ELEMENT* top = simple != nullptr && simple->cElement > 0
                                        ? simple->rgpElement[simple->cElement - 1]
                                        : nullptr;
    PCCERT_CONTEXT given =
        top != nullptr ? CertFindCertificateInStore(handles.Roots, X509_ASN_ENCODING, 0,
                                                    CERT_FIND_EXISTING, top->pCertContext, nullptr)
                       : nullptr;
    if (given == nullptr)
      untrusted(ChainErrorText(CERT_TRUST_IS_PARTIAL_CHAIN));
    CertFreeCertificateContext(given);
  }

  const std::string address = AddressOf(host);
  if (!address.empty()) {
    if (!NamesAddress(handles.Certificate, address)) {
      Free();
      throw EIdTLSHostMismatch("TLS certificate does not match the host name " + host +
                               ": IP address mismatch");
    }
    return;
  }
  std::wstring name = Wide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
  extra.cbSize = sizeof extra;
  extra.dwAuthType = AUTHTYPE_SERVER;
  // The chain was judged above; the policy judges the name.
  extra.fdwChecks = kIgnoreUnknownCA;
  extra.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &extra;
  CERT_CHAIN_POLICY_STATUS result{};
  result.cbSize = sizeof result;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, handles.Chain, &policy, &result))
    untrusted("no policy check (" + Hex32(GetLastError()) + ")");
  // The policy may take the subject's common name, or a wildcard inside a
  // label: the name must also be one of the certificate's DNS entries.
  if (result.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH) ||
      (result.dwError == 0 && !NamesHost(handles.Certificate, host))) {
    Free();
    throw EIdTLSHostMismatch("TLS certificate does not match the host name " + host +
                             ": hostname mismatch");
  }
  if (result.dwError != 0)
    untrusted(StatusText(static_cast<SECURITY_STATUS>(result.dwError)));
}

void TIdTLSIntercept::TSystemChannel::Free() {
  Held.clear();
  if (HasContext)
    DeleteSecurityContext(&Context);
  HasContext = false;
  Encrypted.clear();
  Plain.clear();
  CloseNotified = false;
}

bool TIdTLSIntercept::TSystemChannel::Pending() const {
  // Held bytes count too: a receive must not wait for the answer to a
  // request that has not left yet.
  return HasContext && (!Held.empty() || !Plain.empty() || !Encrypted.empty() || CloseNotified);
}

// Decrypts the whole records in Encrypted into Plain. False when a record is
// incomplete (or there is none); true when one was taken, or the server said
// close_notify.
bool TIdTLSIntercept::TSystemChannel::DecryptRecords() {
  while (!Encrypted.empty() && !CloseNotified) {
    SecBuffer buffers[4] = {
        {static_cast<ULONG>(Encrypted.size()), SECBUFFER_DATA, Encrypted.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    // The record's content type, in the clear before TLS 1.3 (21: an alert).
    const bool alert = Encrypted[0] == 21;
    const SECURITY_STATUS status = DecryptMessage(&Context, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE)
      return false;
    if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED && status != SEC_I_RENEGOTIATE)
      throw EIdTLSError("TLS receive from " + HostText() + " failed: " + StatusText(status));
    size_t plain = 0;
    size_t extra = 0;
    for (const SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA && b.pvBuffer != nullptr) {
        Plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        plain += b.cbBuffer;
      } else if (b.BufferType == SECBUFFER_EXTRA) {
        extra = b.cbBuffer;
      }
    }
    Encrypted.erase(0, Encrypted.size() - extra);
    // Some implementations report close_notify as an alert record that
    // decrypts to nothing rather than as the context's end: both end the
    // stream on purpose. An empty record of data ends nothing.
    if (status == SEC_I_CONTEXT_EXPIRED || (status == SEC_E_OK && plain == 0 && alert)) {
      CloseNotified = true;
      return true;
    }
    if (status == SEC_I_RENEGOTIATE) {
      // Messages after the handshake (TLS 1.3 session tickets, a key update)
      // go back to the handshake, the bytes after them with them.
      try {
        RunHandshake(true);
      } catch (const EHandshakeStep& step) {
        throw EIdTLSError("TLS receive from " + HostText() +
                          " failed: " + (step.TimedOut ? "timed out" : step.Reason));
      }
    }
    if (plain > 0)
      return true;
  }
  return CloseNotified;
}

int32_t TIdTLSIntercept::TSystemChannel::Receive(void* ABuffer, int32_t ABufferSize) {
  if (!HasContext)
    return 0;
  // Whatever was held back is part of what the answer answers.
  SendHeld();
  while (Plain.empty() && !CloseNotified) {
    if (!DecryptRecords())
      ReadRecordBytes(false);
  }
  // Whole records already received are handed out in the same call; a
  // partial one would make the read wait for the socket.
  while (Plain.size() < static_cast<size_t>(ABufferSize) && !Encrypted.empty() && !CloseNotified &&
         DecryptRecords()) {
  }
  const size_t count = std::min(Plain.size(), static_cast<size_t>(ABufferSize));
  std::memcpy(ABuffer, Plain.data(), count);
  Plain.erase(0, count);
  return static_cast<int32_t>(count);
}

int32_t TIdTLSIntercept::TSystemChannel::Send(const void* ABuffer, int32_t AByteCount) {
  if (!HasContext)
    return 0;
  const char* data = static_cast<const char*>(ABuffer);
  // Lines written one by one would each become a record and a segment of
  // their own, and the server would wait for the last one behind Nagle.
  if (Owner.MoreToFollow &&
      Held.size() + static_cast<size_t>(AByteCount) <= static_cast<size_t>(IdTLSMaxHeldBytes)) {
    Held.append(data, static_cast<size_t>(AByteCount));
    return AByteCount;
  }
  if (!Held.empty()) {
    Held.append(data, static_cast<size_t>(AByteCount));
    SendHeld();
  } else {
    WriteAll(data, static_cast<size_t>(AByteCount));
  }
  return AByteCount;
}

void TIdTLSIntercept::TSystemChannel::SendHeld() {
  if (Held.empty() || !HasContext)
    return;
  std::string held;
  held.swap(Held);
  WriteAll(held.data(), held.size());
}

void TIdTLSIntercept::TSystemChannel::WriteAll(const char* AData, size_t ACount) {
  std::string record;
  while (ACount > 0) {
    const size_t piece = std::min<size_t>(ACount, Sizes.cbMaximumMessage);
    record.assign(Sizes.cbHeader + piece + Sizes.cbTrailer, '\0');
    std::memcpy(record.data() + Sizes.cbHeader, AData, piece);
    SecBuffer buffers[4] = {
        {Sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
        {static_cast<ULONG>(piece), SECBUFFER_DATA, record.data() + Sizes.cbHeader},
        {Sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + Sizes.cbHeader + piece},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&Context, 0, &desc, 0);
    if (status != SEC_E_OK)
      throw EIdTLSError("TLS send to " + HostText() + " failed: " + StatusText(status));
    SendRaw(record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer, false);
    AData += piece;
    ACount -= piece;
  }
}

#endif // _WIN32
