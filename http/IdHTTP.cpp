#include "http/IdHTTP.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <string_view>

#include "http/IdCoder3To4.h"
#include "http/IdGlobal.h"
#include "http/IdURI.h"
#include "stack/IdStack.h"
#include "transport/IdSSLIntercept.h"

namespace {

// Request words, indexed by TIdHTTPVerb.
const char* const VerbText[] = {"HEAD ", "GET ", "POST "};

bool IsBlankOrTab(char C) {
  return C == ' ' || C == '\t';
}

std::string_view TrimBlanks(std::string_view S) {
  while (!S.empty() && IsBlankOrTab(S.front()))
    S.remove_prefix(1);
  while (!S.empty() && IsBlankOrTab(S.back()))
    S.remove_suffix(1);
  return S;
}

bool SameAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size())
    return false;
  for (size_t i = 0; i < A.size(); ++i) {
    char a = A[i], b = B[i];
    if (a >= 'A' && a <= 'Z')
      a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z')
      b = static_cast<char>(b + 32);
    if (a != b)
      return false;
  }
  return true;
}

// Whether a comma-separated header value names AToken (any case).
bool ListHasToken(std::string_view AList, std::string_view AToken) {
  for (;;) {
    const size_t comma = AList.find(',');
    if (SameAscii(TrimBlanks(AList.substr(0, comma)), AToken))
      return true;
    if (comma == std::string_view::npos)
      return false;
    AList.remove_prefix(comma + 1);
  }
}

// The last coding of a comma-separated Transfer-Encoding value.
std::string_view LastCoding(std::string_view AList) {
  const size_t comma = AList.rfind(',');
  return TrimBlanks(comma == std::string_view::npos ? AList : AList.substr(comma + 1));
}

// A URL's port text as a number: decimal digits naming a port, else -1.
int32_t PortNumber(const std::string& APortText) {
  if (APortText.empty())
    return -1;
  int32_t value = 0;
  for (char c : APortText) {
    if (!IsDigitChar(c))
      return -1;
    value = value * 10 + (c - '0');
    if (value > IdMaxPortNumber)
      return -1;
  }
  return value >= IdMinPortNumber ? value : -1;
}

// A server's line, shortened and with control characters masked, fit to be
// quoted in a message.
std::string Quoted(std::string_view ALine) {
  std::string out(ALine.substr(0, static_cast<size_t>(IdMaxQuotedLineLength)));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      c = '?';
  if (ALine.size() > out.size())
    out += "...";
  return out;
}

// A URL is refused before anything connects when its authority holds user
// information or a port text that is no port; an empty port text keeps the
// scheme's default. SplitURL leaves user information in the host or the port
// text, so an "@" in either gives it away.
void CheckAuthority(const std::string& AHostName, const std::string& APortText) {
  const std::string authority = AHostName + (APortText.empty() ? "" : ":" + APortText);
  if (authority.find('@') != std::string::npos)
    throw EIdHTTPURLInvalid(
        Format(RSHTTPURLUserInfo, {Quoted(authority.substr(authority.rfind('@') + 1))}));
  if (!APortText.empty() && PortNumber(APortText) == -1)
    throw EIdHTTPURLInvalid(Format(RSHTTPURLPortInvalid, {Quoted(authority)}));
}

// "HTTP/" digit "." digit, a blank, three digits, then the end or a blank
// before the reason phrase.
bool ParseStatusLine(std::string_view ALine, int32_t& ACode, bool& AOldVersion) {
  auto digit = [&ALine](size_t i) { return i < ALine.size() && IsDigitChar(ALine[i]); };
  if (!ALine.starts_with("HTTP/") || !digit(5) || ALine.size() < 12 || ALine[6] != '.' ||
      !digit(7) || ALine[8] != ' ' || !digit(9) || !digit(10) || !digit(11) ||
      (ALine.size() > 12 && ALine[12] != ' '))
    return false;
  ACode = (ALine[9] - '0') * 100 + (ALine[10] - '0') * 10 + (ALine[11] - '0');
  AOldVersion = ALine.substr(5, 3) == "1.0";
  return true;
}

// A Location as a server sent it, fit for a request line: the blanks around
// it dropped, and a blank, a control byte or a byte above 0x7E inside it
// percent-encoded. A "%" already there is left alone, so an encoded Location
// stays as it is.
std::string SafeLocation(std::string_view ALocation) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  ALocation = TrimBlanks(ALocation);
  std::string out;
  out.reserve(ALocation.size());
  for (char c : ALocation) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) {
      out += '%';
      out += Hex[b >> 4];
      out += Hex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// A socket error that means the peer dropped the connection (a reset, an
// abort, or a send after its close), not that the network failed.
bool IsConnectionLoss(int32_t ACode) {
  return ACode == WSAECONNRESET || ACode == WSAECONNABORTED || ACode == WSAESHUTDOWN;
}

void CheckRequestTarget(const std::string& ATarget) {
  for (char c : ATarget)
    if (c == '\r' || c == '\n' || c == '\0')
      throw EIdHTTPHeaderInvalid(RSHTTPRequestTargetInvalid);
}

// Keeps a user name and password (the Basic or the proxy credentials) out of
// the request lines while it lives.
class TCredentialsWithheld {
public:
  TCredentialsWithheld(std::string& AUsername, std::string& APassword, bool AWithhold)
      : FUsernameField(AUsername), FPasswordField(APassword), FWithhold(AWithhold) {
    if (!FWithhold)
      return;
    FUsername.swap(FUsernameField);
    FPassword.swap(FPasswordField);
  }
  ~TCredentialsWithheld() {
    if (!FWithhold)
      return;
    FUsernameField.swap(FUsername);
    FPasswordField.swap(FPassword);
  }
  TCredentialsWithheld(const TCredentialsWithheld&) = delete;
  TCredentialsWithheld& operator=(const TCredentialsWithheld&) = delete;

private:
  std::string& FUsernameField;
  std::string& FPasswordField;
  bool FWithhold;
  std::string FUsername;
  std::string FPassword;
};

// Hands the POST body to ASink in pieces, for a login that covers it; the
// stream's position is left as it was.
void FeedBody(TStrings* ALines, TStream* AStream,
              const std::function<void(const char*, size_t)>& ASink) {
  if (ALines != nullptr) {
    const std::string text = ALines->Text();
    ASink(text.data(), text.size());
    return;
  }
  if (AStream == nullptr)
    return;
  const int64_t position = AStream->Position();
  std::vector<char> piece(IdBodyHashPieceSize);
  AStream->SetPosition(0);
  try {
    for (int64_t n; (n = AStream->Read(piece.data(), static_cast<int64_t>(piece.size()))) > 0;)
      ASink(piece.data(), static_cast<size_t>(n));
  } catch (...) {
    AStream->SetPosition(position);
    throw;
  }
  AStream->SetPosition(position);
}

// Every value of the header AName in the answer: the first one the header
// record took, then any further lines left among the extra headers.
std::vector<std::string> HeaderValues(const TIdHeaderInfo& AInfo, const std::string& AFirst,
                                      const char* AName) {
  std::vector<std::string> out;
  if (AInfo.ExtraHeaders()->IndexOfHeader(AName) >= 0 || !AFirst.empty())
    out.push_back(AFirst);
  for (int i = 0; i < AInfo.ExtraHeaders()->Count(); ++i)
    if (SameText(AInfo.ExtraHeaders()->HeaderNameAt(i), AName))
      out.push_back(AInfo.ExtraHeaders()->HeaderValueAt(i));
  return out;
}

// ---------------------------------------------------------------- URL resolution

// RFC 3986 scheme: a letter, then letters, digits, "+", "-", ".", then ":".
bool HasScheme(std::string_view S) {
  if (S.empty() || !std::isalpha(static_cast<unsigned char>(S[0])))
    return false;
  for (size_t i = 1; i < S.size(); ++i) {
    const char c = S[i];
    if (c == ':')
      return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return false;
}

// Drops the last segment (and its "/") from an output path.
void PopSegment(std::string& AOut) {
  const size_t slash = AOut.rfind('/');
  AOut.erase(slash == std::string::npos ? 0 : slash);
}

std::string RemoveDotSegments(std::string_view AIn) {
  std::string out;
  out.reserve(AIn.size());
  while (!AIn.empty()) {
    if (AIn.starts_with("../")) {
      AIn.remove_prefix(3);
    } else if (AIn.starts_with("./")) {
      AIn.remove_prefix(2);
    } else if (AIn.starts_with("/./")) {
      AIn.remove_prefix(2);
    } else if (AIn == "/.") {
      AIn = "/";
    } else if (AIn.starts_with("/../")) {
      AIn.remove_prefix(3);
      PopSegment(out);
    } else if (AIn == "/..") {
      AIn = "/";
      PopSegment(out);
    } else if (AIn == "." || AIn == "..") {
      AIn = {};
    } else {
      // The first segment, with its leading "/", moves to the output.
      const size_t next = AIn.find('/', AIn.front() == '/' ? 1 : 0);
      out.append(AIn.substr(0, next));
      AIn.remove_prefix(next == std::string_view::npos ? AIn.size() : next);
    }
  }
  return out;
}

// The host as a request line names it: a short numeric form ("127.1") is
// the address the connect reads it as, written in full; a name or a dotted
// address stays as given.
std::string HostAsSent(const std::string& AHost) {
  if (TIdStack::IsDottedQuad(AHost))
    return AHost;
  const std::string address = TIdStack::NumericIPv4(AHost);
  return address.empty() ? AHost : address;
}

} // namespace

std::string ResolveLocation(const std::string& ABaseURL, const std::string& ALocation) {
  if (HasScheme(ALocation))
    return ALocation;

  // The base: scheme "://" authority, then path, then "?" query.
  std::string_view base = ABaseURL;
  const size_t schemeEnd = base.find("://");
  const std::string_view scheme =
      schemeEnd == std::string_view::npos ? std::string_view("http") : base.substr(0, schemeEnd);
  if (schemeEnd != std::string_view::npos)
    base.remove_prefix(schemeEnd + 3);
  const size_t authorityEnd = base.find_first_of("/?#");
  const std::string_view authority = base.substr(0, authorityEnd);
  base.remove_prefix(authorityEnd == std::string_view::npos ? base.size() : authorityEnd);
  base = base.substr(0, base.find('#'));
  const size_t queryStart = base.find('?');
  const std::string_view basePath = base.substr(0, queryStart);
  const std::string_view baseQuery =
      queryStart == std::string_view::npos ? std::string_view() : base.substr(queryStart);

  std::string_view ref = ALocation;
  ref = ref.substr(0, ref.find('#'));
  if (ref.starts_with("//"))
    return std::string(scheme) + ":" + std::string(ref);

  const size_t refQueryStart = ref.find('?');
  const std::string_view refPath = ref.substr(0, refQueryStart);
  const std::string_view refQuery =
      refQueryStart == std::string_view::npos ? std::string_view() : ref.substr(refQueryStart);

  std::string path;
  std::string_view query = refQuery;
  if (refPath.empty()) {
    path = basePath.empty() ? "/" : std::string(basePath);
    if (refQueryStart == std::string_view::npos)
      query = baseQuery;
  } else if (refPath.front() == '/') {
    path = RemoveDotSegments(refPath);
  } else {
    const size_t lastSlash = basePath.rfind('/');
    std::string merged = lastSlash == std::string_view::npos
                             ? std::string("/")
                             : std::string(basePath.substr(0, lastSlash + 1));
    merged.append(refPath);
    path = RemoveDotSegments(merged);
  }
  return std::string(scheme) + "://" + std::string(authority) + path + std::string(query);
}

// ---------------------------------------------------------------- construction

TIdHTTP::TIdHTTP(TComponent* AOwner) : TIdTCPClient(AOwner) {
  Port = IdPortHTTP;
  RedirectMaximum = IdDefaultRedirectMaximum;
  HandleRedirects = false;
  Request = std::make_unique<TIdHeaderInfo>(this);
  ResponseInfo = std::make_unique<TIdHeaderInfo>(this);
  RawHeaders = std::make_unique<TIdHeaderList>();
  ProtocolVersion = pv1_1;
}

TIdHTTP::~TIdHTTP() {
  // The intercept outlives us when it is owned elsewhere: it must not call
  // into a destroyed client.
  if (FTunnelHookSet && Intercept() != nullptr)
    Intercept()->OnConnect = nullptr;
  Request.reset();
  ResponseInfo.reset();
  RawHeaders.reset();
}

// ---------------------------------------------------------------- public operations

bool TIdHTTP::FireRedirect(std::string& ALocation, int32_t ARedirectNumber) {
  bool handled = HandleRedirects;
  int32_t number = ARedirectNumber;
  if (OnRedirect)
    OnRedirect(this, ALocation, number, handled);
  return handled;
}

void TIdHTTP::GetToStream(const std::string& AURL, TStream* AResponseStream) {
  PerformRequest(hvGet, AURL, nullptr, AResponseStream);
}

void TIdHTTP::Head(const std::string& AURL) {
  PerformRequest(hvHead, AURL, nullptr, nullptr);
}

void TIdHTTP::Post(const std::string& AURL, TStrings& ASource, TStream* AResponseStream) {
  PerformRequest(hvPost, AURL, &ASource, AResponseStream);
}

void TIdHTTP::Post(const std::string& AURL, TStream& ASource, TStream* AResponseStream) {
  PerformRequest(hvPost, AURL, &ASource, AResponseStream);
}

void TIdHTTP::PerformRequest(TIdHTTPVerb AVerb, const std::string& AURL, TObject* ASource,
                             TStream* AResponseStream) {
  // A failed exchange gives the depth back, so failures do not eat into the
  // redirect allowance of the exchanges after them. Redirects are a loop, not
  // a recursion: a server that redirects forever meets RedirectMaximum,
  // whatever its value, and never the end of the stack.
  const int32_t entryDepth = RedirectDepth;
  TIdHTTPVerb verb = AVerb;
  std::string url = AURL;
  TObject* source = ASource;
  // TransferTimeout bounds the whole exchange, redirects included.
  BeginTransfer();
  try {
    do {
      ++RedirectDepth;
    } while (Exchange(verb, url, source, AResponseStream));
  } catch (...) {
    // A followed redirect rewound the stream over its own page: what is left
    // of that page past the failed answer's bytes was never part of it.
    if (RedirectDepth > entryDepth + 1 && AResponseStream != nullptr) {
      try {
        if (AResponseStream->Size() > AResponseStream->Position())
          AResponseStream->SetSize(AResponseStream->Position());
      } catch (...) {
      }
    }
    RedirectDepth = entryDepth;
    EndTransfer();
    throw;
  }
  EndTransfer();
}

// ---------------------------------------------------------------- the exchange

bool TIdHTTP::Exchange(TIdHTTPVerb& AVerb, std::string& AURL, TObject*& ASource,
                       TStream* AResponseStream) {
  std::string scheme, hostName, dirPath, resourceName, portText, fragment;
  TIdURI::SplitURL(AURL, scheme, hostName, dirPath, resourceName, portText, fragment);
  std::string target = dirPath + resourceName; // the fragment stays with the client

  // Everything that can be refused is refused before anything changes or goes out.
  CheckAuthority(hostName, portText);
  const int32_t portNumber = PortNumber(portText);
  CheckHeaderValue("Host", hostName);
  CheckRequestTarget(target);
  TStrings* sourceLines = nullptr;
  TStream* sourceStream = nullptr;
  if (AVerb == hvPost) {
    sourceLines = dynamic_cast<TStrings*>(ASource);
    sourceStream = dynamic_cast<TStream*>(ASource);
    if (sourceLines == nullptr && sourceStream == nullptr)
      throw EIdObjectTypeNotSupported();
  }

  const bool proxied = SelectServer(scheme, hostName, portNumber);
  const std::string requestHost = hostName.empty() ? LastHost : hostName;
  const std::string requestScheme = scheme.empty() ? LastProtocol : scheme;
  // The URL this request stands for: relative Locations are resolved against
  // it, and it tells whether the credentials may go along.
  const std::string baseScheme = requestScheme.empty() ? std::string("http") : requestScheme;
  const int32_t defaultPort = SameText(baseScheme, "HTTPS") ? IdPortHTTPS : IdPortHTTP;
  const int32_t originPort = portNumber != -1               ? portNumber
                             : hostName.empty() && !proxied ? Port
                                                            : defaultPort;
  // A server that tells its sites apart by port must see the port: without
  // it the request (and its login) could reach another site on that host.
  const std::string hostLine =
      HostAsSent(LastHost) +
      (originPort == defaultPort ? std::string() : ":" + IntToStr(originPort));
  // Inside a tunnel the request goes to the origin server itself, in the
  // origin form; only a plain request to a proxy names the whole URL.
  if (proxied && !(FTunnelHookSet && InterceptEnabled())) {
    std::string hostPart = requestHost;
    if (!portText.empty())
      hostPart += ":" + portText;
    target = requestScheme + "://" + hostPart + target;
  }
  CheckHeaderValue("Host", LastHost);
  CheckRequestTarget(target);

  const std::string portPart = hostName.empty()
                                   ? (originPort == defaultPort ? "" : ":" + IntToStr(originPort))
                                   : (portText.empty() ? "" : ":" + portText);
  const std::string baseURL = baseScheme + "://" + requestHost + portPart + dirPath + resourceName;
  const std::string origin =
      LowerCase(baseScheme) + "://" + LowerCase(requestHost) + ":" + IntToStr(originPort);
  if (RedirectDepth <= 1)
    FCredentialOrigin = origin;
  const std::string proxyOrigin =
      proxied ? "proxy://" + LowerCase(Host) + ":" + IntToStr(Port) : std::string();
  if (!FLoginRepeat) {
    FLoginAnswered = false;
    FLoginStaleAnswered = false;
    FProxyLoginAnswered = false;
    FProxyLoginStaleAnswered = false;
  }
  FLoginRepeat = false;

  CheckKeptConnection();
  // A request on a connection kept from before may meet the server's idle
  // close; one on a new connection meets a real failure.
  const bool keptConnection = SocketHandle->HasSocket();
  if (!IsConnected()) {
    FTunnelLoginAgain = false;
    try {
      OpenConnection();
    } catch (const EIdProtocolReplyError&) {
      DropConnection();
      // A proxy that asked for a login gets the answer with a new CONNECT on
      // a new connection: its 407 may have come with a close.
      if (!FTunnelLoginAgain)
        throw;
      FTunnelLoginAgain = false;
      try {
        OpenConnection();
      } catch (...) {
        DropConnection();
        throw;
      }
    } catch (...) {
      // A half-made connection (refused by the SOCKS proxy or the tunnel)
      // must not carry the next request.
      DropConnection();
      throw;
    }
  }

  RawHeaders->Clear();
  if (sourceLines != nullptr)
    Request->ContentLength = static_cast<int64_t>(sourceLines->Text().size());
  else if (sourceStream != nullptr)
    Request->ContentLength = sourceStream->Size();
  else
    Request->ContentLength = 0;
  // Credentials belong to the server the caller named, not to one a
  // redirect points at.
  const bool loginHere = !Request->Username.empty() && origin == FCredentialOrigin;
  const bool basicHere = loginHere && Authentication.BasicUpFront(origin);
  // Inside a tunnel the lines go to the origin server: the proxy's login was
  // given with the CONNECT.
  const bool tunnelled = proxied && FTunnelHookSet && InterceptEnabled();
  const bool proxyLogin = proxied && !tunnelled && !Request->ProxyUsername.empty();
  const bool proxyBasic = proxyLogin && ProxyAuthentication.BasicUpFront(proxyOrigin);
  {
    TCredentialsWithheld withheld(Request->Username, Request->Password, !basicHere);
    TCredentialsWithheld proxyWithheld(Request->ProxyUsername, Request->ProxyPassword,
                                       proxied && !proxyBasic);
    Request->ToHeaderLines(RawHeaders.get());
  }
  TIdAuthSession::TSent sent = basicHere ? TIdAuthSession::asBasic : TIdAuthSession::asNone;
  TIdAuthSession::TSent proxySent = proxyBasic ? TIdAuthSession::asBasic : TIdAuthSession::asNone;
  {
    std::string method = VerbText[AVerb];
    method.pop_back();
    const TIdBodySource body = [sourceLines, sourceStream](const auto& ASink) {
      FeedBody(sourceLines, sourceStream, ASink);
    };
    const auto addAnswer = [&](std::string AValue, const char* AName,
                               TIdAuthSession::TSent& ASent) {
      if (AValue.empty())
        return;
      ASent = AValue.starts_with("Digest") ? TIdAuthSession::asDigest : TIdAuthSession::asBasic;
      RawHeaders->Add(std::string(AName) + ": " + AValue);
    };
    if (loginHere)
      addAnswer(
          Authentication.Answer(origin, Request->Username, Request->Password, method, target, body),
          "Authorization", sent);
    if (proxyLogin)
      addAnswer(ProxyAuthentication.Answer(proxyOrigin, Request->ProxyUsername,
                                           Request->ProxyPassword, method, target, body),
                "Proxy-Authorization", proxySent);
  }

  bool answerStarted = false;
  // The repeat that answers a login has made its own decisions about its own
  // connection by the time anything it raises arrives here.
  bool loginRepeated = false;
  const int64_t streamStart = AResponseStream != nullptr ? AResponseStream->Position() : 0;
  try {
    // Each line is its own write, each but the last marked as having more to
    // follow, so the request leaves in one segment instead of each line
    // waiting for the server to acknowledge the one before. A body's first
    // write ends the marking.
    TMoreToSend more(*this);
    WriteLine(VerbText[AVerb] + target + " HTTP/" + ProtocolVersionText[ProtocolVersion]);
    WriteLine("Host: " + hostLine);
    for (int i = 0; i < RawHeaders->Count(); ++i)
      WriteLine(RawHeaders->At(i));
    MoreToSend = Request->ContentLength > 0;
    WriteLine("");
    MoreToSend = false;
    if (sourceLines != nullptr)
      WriteLines(*sourceLines);
    else if (sourceStream != nullptr)
      SendStream(*sourceStream, true, false);

    const bool oldVersion = ReadAnswerHead(answerStarted);
    const int32_t statusClass = ResultCode / 100;

    if ((ResultCode == 401 || ResultCode == 407) &&
        TakeLoginChallenge(proxied, origin, proxyOrigin, sent, proxySent)) {
      // The refused answer's body goes where the real one will, and is
      // written over by it.
      const bool keep =
          ReadResponseBody(AVerb, AResponseStream) && ServerKeepsConnection(oldVersion);
      if (!keep)
        CloseConnection();
      if (AResponseStream != nullptr)
        AResponseStream->SetPosition(streamStart);
      answerStarted = false;
      FLoginRepeat = true;
      loginRepeated = true;
      return Exchange(AVerb, AURL, ASource, AResponseStream);
    }

    // Only a 3xx other than 304 redirects; a Location on any other answer is
    // kept in ResponseInfo and changes nothing.
    if (statusClass == 3 && ResultCode != 304) {
      const bool mayFollow = HandleRedirects && RedirectDepth < RedirectMaximum;
      // A page that only the server's close ends is not waited for when the
      // redirect is followed anyway: the connection is dropped instead (a
      // server may announce its close and keep the socket open for long).
      bool framingKeeps = true;
      const bool bodyLeftUnread = mayFollow && AResponseStream != nullptr &&
                                  !ResponseInfo->Location.empty() &&
                                  BodyFraming(AVerb, framingKeeps) == TFraming::UntilClose;
      bool keep = !bodyLeftUnread && ReadResponseBody(AVerb, AResponseStream) &&
                  ServerKeepsConnection(oldVersion);
      if (ResponseInfo->Location.empty()) {
        // A redirect that names no target is nothing to follow.
        if (!keep)
          CloseConnection();
        throw EIdProtocolReplyError::CreateWithCode(ResultCode, ResultText);
      }
      // The handler and ResponseInfo see the same target: safe and resolved.
      std::string location = ResolveLocation(baseURL, SafeLocation(ResponseInfo->Location));
      ResponseInfo->Location = location;
      if (mayFollow && AResponseStream != nullptr)
        AResponseStream->SetPosition(0);
      const bool accepted = FireRedirect(location, RedirectDepth);
      if (mayFollow && accepted) {
        if (!keep)
          CloseConnection();
        // 303 means "see other": the other resource is fetched, not posted to.
        // After a 301 or 302 the target is fetched too, as browsers do: the
        // form's data never goes on to a place the user did not name. Only
        // 307 and 308 promise that the same request may be repeated.
        if ((ResultCode == 301 || ResultCode == 302 || ResultCode == 303) && AVerb == hvPost)
          AVerb = hvGet;
        if (AVerb != hvPost)
          ASource = nullptr;
        AURL = location;
        return true;
      }
      // The handler kept the redirect as the answer: its page is wanted after all.
      if (bodyLeftUnread) {
        keep = ReadResponseBody(AVerb, AResponseStream) && ServerKeepsConnection(oldVersion);
        AResponseStream->SetPosition(0);
      }
      if (!mayFollow) {
        if (!accepted) {
          if (!keep)
            CloseConnection();
          throw EIdProtocolReplyError::CreateWithCode(ResultCode, ResultText);
        }
        ResponseInfo->Location = location;
      }
      EndExchange(oldVersion, keep);
      return false;
    }

    if (statusClass == 2 && OnTakeBody && OnTakeBody()) {
      RedirectDepth = 0;
      return false;
    }
    const bool bodyKeeps = ReadResponseBody(AVerb, AResponseStream);
    if (statusClass == 2) {
      EndExchange(oldVersion, bodyKeeps);
      return false;
    }
    if (InterceptEnabled() || !bodyKeeps || !ServerKeepsConnection(oldVersion))
      CloseConnection();
    throw EIdProtocolReplyError::CreateWithCode(ResultCode, ResultText);
  } catch (const EIdProtocolReplyError&) {
    // Raised for a whole answer: the connection is in step.
    throw;
  } catch (const EIdConnClosedGracefully&) {
    const bool nothingCame = !answerStarted && !loginRepeated && InputSize() == 0;
    DropConnection();
    if (answerStarted)
      throw EIdHTTPAnswerIncomplete();
    if (!(nothingCame && keptConnection && (AVerb == hvGet || AVerb == hvHead)))
      throw;
  } catch (const EIdSocketError& e) {
    const bool nothingCame = !answerStarted && !loginRepeated && InputSize() == 0;
    DropConnection();
    if (!(nothingCame && keptConnection && (AVerb == hvGet || AVerb == hvHead) &&
          IsConnectionLoss(e.SocketErrorCode)))
      throw;
  } catch (...) {
    // A cut, malformed or timed-out answer leaves the connection out of step.
    DropConnection();
    throw;
  }
  // The server closed the kept connection while it sat idle, and our request
  // crossed its close: nothing of it was answered, so a request that changes
  // nothing is sent once more, on a new connection (which is never retried).
  FLoginRepeat = true;
  return Exchange(AVerb, AURL, ASource, AResponseStream);
}

bool TIdHTTP::SelectServer(const std::string& AScheme, const std::string& AHostName,
                           int32_t APortNumber) {
  auto* ssl = dynamic_cast<TIdSSLConnectionIntercept*>(Intercept());
  // Each request's own scheme decides whether the secure layer is in: a
  // connection of the other kind (a plain one, or a secure one kept from an
  // earlier https request) is not used for it.
  const bool https = SameText(AScheme.empty() ? LastProtocol : AScheme, "HTTPS");
  // Direct or through a proxy, a secure URL needs the intercept to see the connect.
  if (https && ssl == nullptr)
    throw EIdInterceptPropInvalid();
  if (ssl != nullptr && InterceptEnabled() != https) {
    if (SocketHandle->HasSocket())
      CloseConnection();
    SetInterceptEnabled(https);
  }
  if (!Request->ProxyServer.empty()) {
    const int32_t tunnelPort = APortNumber == -1 ? IdPortHTTPS : APortNumber;
    // A kept connection leads to one proxy, and a tunnel to one target.
    const bool otherProxy = !SameText(Host, Request->ProxyServer) || Port != Request->ProxyPort;
    const bool otherTunnel = ssl != nullptr && InterceptEnabled() &&
                             (!SameText(TunnelHost, AHostName) || TunnelPort != tunnelPort);
    if ((otherProxy || otherTunnel) && SocketHandle->HasSocket())
      CloseConnection();
    Host = Request->ProxyServer;
    Port = Request->ProxyPort;
    if (!AHostName.empty())
      LastHost = AHostName;
    if (!AScheme.empty())
      LastProtocol = AScheme;
    TunnelHost = AHostName;
    TunnelPort = tunnelPort;
    TunnelVersion = ProtocolVersionText[ProtocolVersion];
    if (ssl != nullptr) {
      ssl->OnConnect = [this](TObject* ASender) { OpenProxyTunnel(ASender); };
      FTunnelHookSet = true;
    } else if (Intercept() != nullptr) {
      Intercept()->OnConnect = nullptr;
    }
    return true;
  }

  // A direct connection asks no proxy for a tunnel.
  if (FTunnelHookSet && Intercept() != nullptr) {
    Intercept()->OnConnect = nullptr;
    FTunnelHookSet = false;
  }
  if (!AHostName.empty()) {
    if (!(SameText(Host, AHostName) && APortNumber == Port) && IsConnected())
      CloseConnection();
    Host = AHostName;
    LastHost = AHostName;
    if (!AScheme.empty())
      LastProtocol = AScheme;
  } else {
    LastHost = Host;
  }
  // A URL without a host stays with the server of the one before, port included.
  if (APortNumber != -1)
    Port = APortNumber;
  else if (!AHostName.empty())
    Port = https ? IdPortHTTPS : IdPortHTTP;
  return false;
}

void TIdHTTP::CheckKeptConnection() {
  CheckPeerClosed(false, false);
  if (!SocketHandle->HasSocket())
    return;
  try {
    // A close (or a reset) that arrived while the connection sat idle.
    if (InputSize() == 0)
      ReceiveFromSocket(false, IdPeerClosedLookMs, true, nullptr);
  } catch (const EIdSocketError&) {
    DropConnection();
    return;
  }
  // Bytes nobody asked for would be read as the next status line.
  if (InputSize() != 0)
    CloseConnection();
}

bool TIdHTTP::ReadAnswerHead(bool& AAnswerStarted) {
  FHeaderBudget = MaxHeaderSize;
  bool oldVersion = false;
  for (;;) {
    FStatusLine = ReadAnswerLine(FHeaderBudget);
    AAnswerStarted = true;
    if (!ParseStatusLine(FStatusLine, ResultCode, oldVersion))
      throw EIdHTTPStatusInvalid(Format(RSHTTPStatusLineInvalid, {Quoted(FStatusLine)}));
    ResultText = FStatusLine.substr(9);
    // No request of ours asks for another protocol: what follows a 101 could
    // not be read as HTTP, and the connection is lost for it.
    if (ResultCode == 101)
      throw EIdHTTPStatusInvalid(RSHTTPUnaskedSwitch);
    if (ResultCode < 100 || ResultCode > 199)
      break;
    // An interim answer (100 Continue, 103 Early Hints): its header block is
    // read and dropped, and the final answer follows.
    while (!ReadAnswerLine(FHeaderBudget).empty()) {
    }
  }
  ReadResponseHeaders();
  return oldVersion;
}

void TIdHTTP::ReadResponseHeaders() {
  RawHeaders->Clear();
  if (FHeaderBudget < 0)
    FHeaderBudget = MaxHeaderSize;
  for (;;) {
    std::string line = ReadAnswerLine(FHeaderBudget);
    if (line.empty())
      break;
    RawHeaders->Add(line);
  }
  FHeaderBudget = -1;
  if (OnResponseHeaders)
    OnResponseHeaders(this, FStatusLine, *RawHeaders);
  ResponseInfo->FromHeaderLines(RawHeaders.get());
}

TIdHTTP::TFraming TIdHTTP::BodyFraming(TIdHTTPVerb AVerb, bool& AKeeps) const {
  // The one place where the body's end is decided, in the order HTTP/1.1 gives.
  AKeeps = true;
  TFraming framing;
  std::string codings;
  for (int i = 0; i < ResponseInfo->ExtraHeaders()->Count(); ++i)
    if (SameText(ResponseInfo->ExtraHeaders()->HeaderNameAt(i), "Transfer-Encoding"))
      codings += (codings.empty() ? "" : ",") + ResponseInfo->ExtraHeaders()->HeaderValueAt(i);
  if (AVerb == hvHead || ResultCode == 204 || ResultCode == 304 || ResultCode / 100 == 1) {
    framing = TFraming::None;
  } else if (!TrimBlanks(codings).empty()) {
    // Only a final "chunked" marks the body's end; with another final coding
    // the body runs until the close. A length stated beside a coding is
    // ignored, and a server that sends both cannot be trusted with a second
    // request on this connection.
    framing = SameAscii(LastCoding(codings), "chunked") ? TFraming::Chunked : TFraming::UntilClose;
    if (ResponseInfo->HasContentLength)
      AKeeps = false;
  } else if (ResponseInfo->HasContentLength) {
    framing = TFraming::Length;
  } else {
    framing = TFraming::UntilClose;
  }
  return framing;
}

bool TIdHTTP::ReadResponseBody(TIdHTTPVerb AVerb, TStream* AStream) {
  bool keeps = true;
  const TFraming framing = BodyFraming(AVerb, keeps);

  if (AStream == nullptr) {
    // Nothing is read; a body left on the connection would be taken for the
    // next answer.
    const bool noBody = framing == TFraming::None ||
                        (framing == TFraming::Length && ResponseInfo->ContentLength == 0);
    return keeps && noBody;
  }

  if (framing == TFraming::None) {
    if (AStream->Size() > AStream->Position())
      AStream->SetSize(AStream->Position());
    return keeps;
  }
  const int64_t length = framing == TFraming::Length ? ResponseInfo->ContentLength : 0;
  // One work bracket for the whole body, however many reads it takes.
  StartWork(wkRead, static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX)));
  try {
    switch (framing) {
    case TFraming::Chunked: ReadChunkedBody(*AStream); break;
    case TFraming::Length: ReadBodyBytes(*AStream, length); break;
    case TFraming::UntilClose:
      // One read takes at most 2 GiB - 1 bytes; a longer body takes more.
      do {
        ReadIntoStream(*AStream, -1, true);
      } while (IsConnected());
      keeps = false;
      break;
    case TFraming::None: break;
    }
  } catch (...) {
    FinishWork(wkRead);
    // The stream ends at the last byte that really arrived, not at a size
    // reserved for bytes that never came.
    try {
      if (AStream->Size() > AStream->Position())
        AStream->SetSize(AStream->Position());
    } catch (...) {
    }
    throw;
  }
  FinishWork(wkRead);
  // The stream holds this body only, also when an earlier (redirect) body
  // was longer.
  if (AStream->Size() > AStream->Position())
    AStream->SetSize(AStream->Position());
  return keeps;
}

void TIdHTTP::ReadBodyBytes(TStream& AStream, int64_t AByteCount) {
  // A stated length is the server's word, not data: each piece sizes the
  // stream only as far as IdMaxBodyReserveAhead past what has arrived, and
  // only the piece (never position plus length) is ever added to a position.
  while (AByteCount > 0) {
    const int32_t piece =
        static_cast<int32_t>(std::min<int64_t>(AByteCount, IdMaxBodyReserveAhead));
    ReadIntoStream(AStream, piece, false);
    AByteCount -= piece;
  }
}

void TIdHTTP::ReadChunkedBody(TStream& AStream) {
  NotifyStatus(stText, {RSHTTPChunkStarted});
  for (;;) {
    // chunk-size [ ";" extension ] CRLF
    const int64_t size = ReadChunkSize();
    if (size == 0)
      break;
    // chunk-data CRLF
    ReadBodyBytes(AStream, size);
    std::string lineEnd;
    if (!ReadLimitedLine(IdMaxChunkSizeLineLength, lineEnd) || !lineEnd.empty())
      throw EIdHTTPChunkInvalid(RSHTTPChunkEndMissing);
  }
  // trailer lines, then the empty line that ends the message; all of it is
  // read so that a kept connection stays in step.
  int64_t budget = MaxHeaderSize;
  while (!ReadAnswerLine(budget).empty()) {
  }
}

int64_t TIdHTTP::ReadChunkSize() {
  std::string line;
  if (!ReadLimitedLine(IdMaxChunkSizeLineLength, line))
    throw EIdHTTPChunkInvalid(Format(RSHTTPChunkSizeLineTooLong, {IdMaxChunkSizeLineLength}));
  // The size ends at the first blank or at the ";" of an extension.
  std::string_view text = TrimBlanks(line);
  text = text.substr(0, text.find_first_of("; \t"));
  auto invalid = [&line] {
    return EIdHTTPChunkInvalid(Format(RSHTTPChunkSizeInvalid, {Quoted(line)}));
  };
  if (text.empty())
    throw invalid();
  int64_t size = 0;
  int32_t digits = 0;
  for (char c : text) {
    const int value = HexDigitValue(c);
    if (value < 0)
      throw invalid();
    // Leading zeros do not count; the digit limit is checked before the
    // digit is taken, so the size never overflows.
    if ((size != 0 || value != 0) && ++digits > IdMaxChunkSizeDigits)
      throw invalid();
    size = size * 16 + value;
  }
  return size;
}

bool TIdHTTP::ServerKeepsConnection(bool AOldVersion) const {
  return ProtocolVersion == pv1_1 && !AOldVersion &&
         !ListHasToken(ResponseInfo->Connection, "close");
}

void TIdHTTP::EndExchange(bool AOldVersion, bool ABodyKeepsConnection) {
  if (ProtocolVersion == pv1_0 || AOldVersion) {
    CloseConnection();
  } else if (ListHasToken(ResponseInfo->Connection, "close") && IsConnected()) {
    CloseConnection();
  } else if (!ABodyKeepsConnection) {
    if (IsConnected())
      CloseConnection();
  } else if (SocketHandle->HasSocket()) {
    // A close the server has already made is noticed now, not by the next
    // request's write.
    try {
      ReceiveFromSocket(false, IdPeerClosedLookMs, true, nullptr);
    } catch (const EIdSocketError&) {
      DropConnection();
    }
  }
  RedirectDepth = 0;
}

// ---------------------------------------------------------------- lines

bool TIdHTTP::ReadLimitedLine(int32_t ALimit, std::string& ALine) {
  // The caller's own MaxLineLength stays in force where it is the tighter one.
  const int32_t saved = MaxLineLength;
  const bool ours = saved <= 0 || ALimit < saved;
  MaxLineLength = ours ? ALimit : saved;
  try {
    ALine = ReadLine("", WaitForever);
  } catch (const EIdLineTooLong&) {
    MaxLineLength = saved;
    if (!ours)
      throw;
    return false;
  } catch (...) {
    MaxLineLength = saved;
    throw;
  }
  MaxLineLength = saved;
  // An empty result with bytes left unterminated: the server closed mid-line.
  if (LineTimedOut)
    throw EIdHTTPAnswerIncomplete();
  return true;
}

std::string TIdHTTP::ReadAnswerLine(int64_t& ABudget) {
  auto tooLarge = [this] {
    return EIdHTTPHeaderTooLarge(Format(RSHTTPHeaderTooLarge, {MaxHeaderSize}));
  };
  if (ABudget < 2)
    throw tooLarge();
  const int64_t room = ABudget - 2;
  const int32_t limit = static_cast<int32_t>(std::clamp<int64_t>(room, 1, INT32_MAX));
  std::string line;
  if (!ReadLimitedLine(limit, line) || static_cast<int64_t>(line.size()) > room)
    throw tooLarge();
  ABudget -= static_cast<int64_t>(line.size()) + 2;
  return line;
}

TIdHTTP::TMoreToSend::TMoreToSend(TIdTCPConnection& AConnection) : FConnection(AConnection) {
  FConnection.MoreToSend = true;
}

TIdHTTP::TMoreToSend::~TMoreToSend() {
  FConnection.MoreToSend = false;
}

void TIdHTTP::DropConnection() {
  if (!SocketHandle->HasSocket())
    return;
  try {
    CloseConnection();
  } catch (...) {
  }
}

// ---------------------------------------------------------------- logins

bool TIdHTTP::TakeLoginChallenge(bool AProxied, const std::string& AOrigin,
                                 const std::string& AProxyOrigin, TIdAuthSession::TSent ASent,
                                 TIdAuthSession::TSent AProxySent) {
  const bool proxy = ResultCode == 407;
  if (proxy ? !AProxied || Request->ProxyUsername.empty()
            : Request->Username.empty() || AOrigin != FCredentialOrigin)
    return false;
  const std::vector<std::string> values =
      proxy ? HeaderValues(*ResponseInfo, ResponseInfo->ProxyAuthenticate, "Proxy-Authenticate")
            : HeaderValues(*ResponseInfo, ResponseInfo->WWWAuthenticate, "WWW-Authenticate");
  return proxy ? AnswerChallenge(ProxyAuthentication, values, AProxyOrigin, AProxySent,
                                 FProxyLoginAnswered, FProxyLoginStaleAnswered)
               : AnswerChallenge(Authentication, values, AOrigin, ASent, FLoginAnswered,
                                 FLoginStaleAnswered);
}

bool TIdHTTP::AnswerChallenge(TIdAuthSession& ASession, const std::vector<std::string>& AValues,
                              const std::string& AOrigin, TIdAuthSession::TSent ASent,
                              bool& AAnswered, bool& AStaleAnswered) {
  const TIdAuthSession::TVerdict verdict = ASession.TakeChallenge(AValues, AOrigin, ASent);
  for (const std::string& skipped : ASession.Skipped)
    NotifyStatus(stText, {Format(RSHTTPAuthChallengeSkipped, {skipped})});
  if (verdict == TIdAuthSession::avStale && !AStaleAnswered) {
    AStaleAnswered = true;
    return true;
  }
  if (verdict == TIdAuthSession::avAnswer && !AAnswered) {
    AAnswered = true;
    return true;
  }
  // The login was refused: the next request does not offer it again unasked.
  ASession.Forget();
  return false;
}

// ---------------------------------------------------------------- proxy tunnel

void TIdHTTP::OpenProxyTunnel(TObject* /*ASender*/) {
  // The secure channel runs to the tunnel's target, and proves that name.
  if (auto* secure = dynamic_cast<TIdSSLConnectionIntercept*>(Intercept()))
    secure->PeerHost = TunnelHost;
  SetInterceptEnabled(false);
  try {
    CheckHeaderValue("Host", TunnelHost);
    const std::string authority = HostAsSent(TunnelHost) + ":" + IntToStr(TunnelPort);
    WriteLine("CONNECT " + authority + " HTTP/" + TunnelVersion);
    WriteLine("Host: " + authority);
    // The proxy's login: Basic up front, or the answer it accepted before.
    const std::string proxyOrigin = "proxy://" + LowerCase(Host) + ":" + IntToStr(Port);
    const bool login = !Request->ProxyUsername.empty();
    TIdAuthSession::TSent sent = TIdAuthSession::asNone;
    if (login && ProxyAuthentication.BasicUpFront(proxyOrigin)) {
      WriteLine("Proxy-Authorization: Basic " +
                EncodeBase64(Request->ProxyUsername + ":" + Request->ProxyPassword));
      sent = TIdAuthSession::asBasic;
    } else if (login) {
      const std::string answer =
          ProxyAuthentication.Answer(proxyOrigin, Request->ProxyUsername, Request->ProxyPassword,
                                     "CONNECT", authority, nullptr);
      if (!answer.empty()) {
        WriteLine("Proxy-Authorization: " + answer);
        sent = answer.starts_with("Digest") ? TIdAuthSession::asDigest : TIdAuthSession::asBasic;
      }
    }
    WriteLine("");
    // status line, header lines, empty line
    int64_t budget = MaxHeaderSize;
    const std::string status = ReadAnswerLine(budget);
    int32_t code = 0;
    bool oldVersion = false;
    if (!ParseStatusLine(status, code, oldVersion))
      throw EIdHTTPStatusInvalid(Format(RSHTTPStatusLineInvalid, {Quoted(status)}));
    const std::string text = status.substr(9);
    std::vector<std::string> challenges;
    for (std::string line; !(line = ReadAnswerLine(budget)).empty();) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos &&
          SameText(TrimBlanks(std::string_view(line).substr(0, colon)), "Proxy-Authenticate"))
        challenges.emplace_back(TrimBlanks(std::string_view(line).substr(colon + 1)));
    }
    if (code / 100 != 2) {
      ResultCode = code;
      ResultText = text;
      if (code == 407 && login)
        FTunnelLoginAgain = AnswerChallenge(ProxyAuthentication, challenges, proxyOrigin, sent,
                                            FProxyLoginAnswered, FProxyLoginStaleAnswered);
      throw EIdProtocolReplyError::CreateWithCode(code, text);
    }
  } catch (...) {
    // The intercept stays in charge of the connection whatever the proxy said.
    if (Intercept() != nullptr)
      SetInterceptEnabled(true);
    throw;
  }
  SetInterceptEnabled(true);
}
