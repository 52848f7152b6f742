#include "http/IdHeaderInfo.h"

#include "http/IdCoder3To4.h"
#include "http/IdGlobal.h"

namespace {

const char* const DefaultAccept = "text/html, */*";
const char* const DefaultUserAgent = "Mozilla/3.0 (compatible; Net Library)";

// The runtime's own wording for a text that is not an integer, so a bad
// Content-Range reads like any other conversion failure.
const char* const RSNotInteger = "'%s' is not a valid integer value";

bool IsLineBreaking(char c) {
  return c == '\r' || c == '\n' || c == '\0';
}

bool HasLineBreaking(const std::string& S) {
  for (char c : S)
    if (IsLineBreaking(c))
      return true;
  return false;
}

bool HasControl(const std::string& S) {
  for (char c : S)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return true;
  return false;
}

// An extra line is written as it stands, so its name and value are checked
// together. The message shows the line's name only when that name is plain
// text; otherwise it names the list, never the line's content.
void CheckExtraLines(const TIdHeaderList& Lines) {
  for (int i = 0; i < Lines.Count(); ++i) {
    const std::string& line = Lines.At(i);
    if (!HasLineBreaking(line))
      continue;
    size_t colon = line.find(':');
    std::string name = colon == std::string::npos ? std::string() : line.substr(0, colon);
    if (name.empty() || HasControl(name))
      name = "ExtraHeaders";
    throw EIdHTTPHeaderInvalid(Format(RSHTTPHeaderInvalid, {name}));
  }
}

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) < 33;
}

std::string TrimBlanks(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && IsBlank(S[b]))
    ++b;
  while (e > b && IsBlank(S[e - 1]))
    --e;
  return S.substr(b, e - b);
}

// Decimal digits only (no sign, no hexadecimal); false on anything else or
// on overflow of Max.
bool ParseDigits(const std::string& S, uint64_t Max, uint64_t& Out) {
  if (S.empty())
    return false;
  uint64_t v = 0;
  for (char c : S) {
    if (c < '0' || c > '9')
      return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (Max - d) / 10)
      return false;
    v = v * 10 + d;
  }
  Out = v;
  return true;
}

// A Content-Range part: leading spaces as the runtime's integer conversion
// allows them, then decimal digits.
uint64_t RangeValue(const std::string& Part) {
  size_t i = 0;
  while (i < Part.size() && Part[i] == ' ')
    ++i;
  uint64_t v;
  if (!ParseDigits(Part.substr(i), UINT64_MAX, v))
    throw EConvertError(Format(RSNotInteger, {Part}));
  return v;
}

// One Content-Length value; a list of equal values ("42, 42"), which some
// intermediaries produce, stands for that value.
int64_t ContentLengthValue(const std::string& Value) {
  int64_t result = -1;
  size_t start = 0;
  for (;;) {
    size_t comma = Value.find(',', start);
    std::string item = TrimBlanks(
        Value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    uint64_t v;
    if (!ParseDigits(item, INT64_MAX, v) || (result >= 0 && static_cast<int64_t>(v) != result))
      throw EIdHTTPContentLengthInvalid(Format(RSHTTPContentLengthInvalid, {TrimBlanks(Value)}));
    result = static_cast<int64_t>(v);
    if (comma == std::string::npos)
      return result;
    start = comma + 1;
  }
}

// Every Content-Length line must agree: two different lengths mean two
// parties disagree about where the body ends, and guessing would let one of
// them smuggle bytes into the next answer.
bool ReadContentLength(TIdHeaderList& Headers, int64_t& Length) {
  bool present = false;
  std::string first;
  for (int i = 0; i < Headers.Count(); ++i) {
    if (!AnsiSameText(Headers.HeaderNameAt(i), "Content-Length"))
      continue;
    std::string value = Headers.HeaderValueAt(i);
    int64_t v = ContentLengthValue(value);
    if (!present) {
      Length = v;
      first = TrimBlanks(value);
      present = true;
    } else if (v != Length) {
      throw EIdHTTPContentLengthInvalid(
          Format(RSHTTPContentLengthInvalid, {first + ", " + TrimBlanks(value)}));
    }
  }
  return present;
}

} // namespace

void CheckHeaderValue(const std::string& AName, const std::string& AValue) {
  if (HasLineBreaking(AValue))
    throw EIdHTTPHeaderInvalid(Format(RSHTTPHeaderInvalid, {AName}));
}

TIdHeaderInfo::TIdHeaderInfo(TComponent* AOwner)
    : Accept(DefaultAccept), UserAgent(DefaultUserAgent), FOwnerComponent(AOwner),
      FExtraHeaders(std::make_unique<TIdHeaderList>()) {}

TIdHeaderInfo::~TIdHeaderInfo() = default;

void TIdHeaderInfo::SetExtraHeaders(TStrings* AValue) {
  if (AValue != FExtraHeaders.get())
    FExtraHeaders->Assign(AValue);
}

void TIdHeaderInfo::ToHeaderLines(TIdHeaderList* AHeaders) {
  struct TextLine {
    const char* Name;
    const std::string& Value;
  };
  const TextLine texts[] = {
      {"Accept", Accept},
      {"Accept-Charset", AcceptCharSet},
      {"Accept-Encoding", AcceptEncoding},
      {"Accept-Language", AcceptLanguage},
      {"From", From},
      {"Referer", Referer},
      {"User-Agent", UserAgent},
      {"Connection", Connection},
      {"Content-Version", ContentVersion},
      {"Content-Encoding", ContentEncoding},
      {"Content-Language", ContentLanguage},
      {"Content-Type", ContentType},
  };

  // Everything is checked before the list is touched, so a refused record
  // leaves nothing half-written for the caller to send.
  for (const TextLine& t : texts)
    CheckHeaderValue(t.Name, t.Value);
  CheckExtraLines(*FExtraHeaders);
  if (ContentLength < 0)
    throw EIdHTTPContentLengthInvalid(
        Format(RSHTTPContentLengthInvalid, {IntToStr(ContentLength)}));

  AHeaders->Clear();
  for (const TextLine& t : texts)
    if (!t.Value.empty())
      AHeaders->Add(std::string(t.Name) + ": " + t.Value);
  if (ContentLength != 0)
    AHeaders->Add("Content-Length: " + IntToStr(ContentLength));
  // An end of 0 means "to the end of the resource", so bytes=0-0 cannot be
  // asked for.
  if (ContentRangeEnd != 0)
    AHeaders->Add("Range: bytes=" + std::to_string(ContentRangeStart) + "-" +
                  std::to_string(ContentRangeEnd));
  else if (ContentRangeStart != 0)
    AHeaders->Add("Range: bytes=" + std::to_string(ContentRangeStart) + "-");
  if (!Username.empty())
    AHeaders->Add("Authorization: Basic " + EncodeBase64(Username + ":" + Password));
  if (!ProxyServer.empty() && !ProxyUsername.empty())
    AHeaders->Add("Proxy-Authorization: Basic " +
                  EncodeBase64(ProxyUsername + ":" + ProxyPassword));
  AHeaders->AddStrings(*FExtraHeaders);
}

void TIdHeaderInfo::FromHeaderLines(TIdHeaderList* AHeaders) {
  FExtraHeaders->Clear();

  // Reads the first line of a header and then removes it with its
  // continuation lines; a second line of the same name stays behind.
  auto take = [AHeaders](const char* Name) {
    std::string value = AHeaders->GetHeaderValue(Name);
    AHeaders->SetHeaderValue(Name, "");
    return value;
  };

  Location = take("Location");
  Server = take("Server");
  Connection = take("Connection");
  ContentVersion = take("Content-Version");
  WWWAuthenticate = take("WWW-Authenticate");
  ContentEncoding = take("Content-Encoding");
  ContentLanguage = take("Content-Language");
  ContentType = take("Content-Type");

  int64_t length = 0;
  HasContentLength = ReadContentLength(*AHeaders, length);
  ContentLength = length;
  AHeaders->SetHeaderValue("Content-Length", "");

  std::string range = AHeaders->GetHeaderValue("Content-Range");
  if (!range.empty()) {
    TakeToken(range, " ", true); // the unit ("bytes") and its space
    if (range.rfind("*/", 0) == 0) {
      // "bytes */1234" comes with 416 answers: no range was satisfied, which
      // is a statement, not a malformed header.
      ContentRangeStart = 0;
      ContentRangeEnd = 0;
    } else {
      ContentRangeStart = RangeValue(TakeToken(range, "-", true));
      ContentRangeEnd = RangeValue(TakeToken(range, "/", true));
    }
  }
  AHeaders->SetHeaderValue("Content-Range", "");

  Date = HttpDateToLocal(take("Date"));
  LastModified = HttpDateToLocal(take("Last-Modified"));
  Expires = HttpDateToLocal(take("Expires"));
  ProxyAuthenticate = take("Proxy-Authenticate");

  FExtraHeaders->AddStrings(*AHeaders);
}

void TIdHeaderInfo::AssignTo(TPersistent* Dest) {
  auto* d = dynamic_cast<TIdHeaderInfo*>(Dest);
  if (d == nullptr) {
    TPersistent::AssignTo(Dest);
    return;
  }
  if (d == this)
    return;
  // Connection is not carried over: the destination keeps its own.
  d->Accept = Accept;
  d->AcceptCharSet = AcceptCharSet;
  d->AcceptEncoding = AcceptEncoding;
  d->AcceptLanguage = AcceptLanguage;
  d->ContentEncoding = ContentEncoding;
  d->ContentLanguage = ContentLanguage;
  d->ContentLength = ContentLength;
  d->HasContentLength = HasContentLength;
  d->ContentRangeEnd = ContentRangeEnd;
  d->ContentRangeStart = ContentRangeStart;
  d->ContentType = ContentType;
  d->ContentVersion = ContentVersion;
  d->Date = Date;
  d->Expires = Expires;
  d->FExtraHeaders->Assign(FExtraHeaders.get());
  d->From = From;
  d->LastModified = LastModified;
  d->Location = Location;
  d->Password = Password;
  d->ProxyAuthenticate = ProxyAuthenticate;
  d->ProxyPassword = ProxyPassword;
  d->ProxyPort = ProxyPort;
  d->ProxyServer = ProxyServer;
  d->ProxyUsername = ProxyUsername;
  d->Referer = Referer;
  d->Server = Server;
  d->UserAgent = UserAgent;
  d->Username = Username;
  d->WWWAuthenticate = WWWAuthenticate;
}
