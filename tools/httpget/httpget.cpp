// httpget: a command-line client over the library's HTTP client. It fetches
// each URL in turn with one TIdHTTP, so a kept connection is reused exactly as
// the client decides, and writes the bodies one after the other to standard
// output or to a file.
//
// Bodies go straight to the output descriptor through a write buffer, never
// through memory, so a download of any size needs a few hundred KiB.
//
// Exit status: 0 success; 2 usage error; 3 the server answered with an error
// status (the body was still written); 4 network failure (connect, closed
// connection, SOCKS, time-out, protocol error); 5 local file error. Errors
// print the exception's message on standard error and never a credential.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/IdHTTP.h"
#include "platform/rtl/Classes.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitUsage = 2;
constexpr int ExitServerError = 3;
constexpr int ExitNetwork = 4;
constexpr int ExitFile = 5;

// One socket receive: large enough that a fast download costs few calls.
constexpr int32_t ReceiveBufferSize = 256 * 1024;
// Output buffer, for the small pieces (header dumps, short chunks).
constexpr size_t WriteBufferSize = 256 * 1024;
// A piece at least this large goes straight to the descriptor: copying it into
// the buffer costs more than the write call it saves. A receive hands over
// whatever has arrived, often well below a full receive buffer, so a bar as
// high as half the buffer would send much of a fast download through a copy.
constexpr size_t DirectWriteMinimum = 16 * 1024;
// The progress bar is drawn at most this often.
constexpr auto ProgressInterval = std::chrono::milliseconds(100);
constexpr int ProgressBarWidth = 30;

const char* const UsageText =
    "Usage: httpget [options] URL [URL...]\n"
    "Fetches each URL in turn over one connection where the server keeps it,\n"
    "writing the bodies one after the other.\n"
    "\n"
    "  -o FILE               write the bodies to FILE (default: standard output)\n"
    "  -I                    HEAD request; the header block goes to standard output\n"
    "                        unless -D names another place\n"
    "  -d TEXT               POST exactly the bytes of TEXT\n"
    "      --data-file FILE  POST the contents of FILE\n"
    "  -H \"Name: value\"      extra request header (repeatable; a request field such\n"
    "                        as Accept is replaced, an empty value removes it)\n"
    "  -A TEXT               User-Agent\n"
    "  -u USER[:PASS]        Basic credentials (not sent to another server after a\n"
    "                        redirect)\n"
    "  -x HOST:PORT          HTTP proxy\n"
    "      --proxy-user USER[:PASS]  proxy credentials\n"
    "      --socks4 HOST:PORT  SOCKS 4 proxy\n"
    "      --socks4a HOST:PORT SOCKS 4A proxy\n"
    "      --socks5 HOST:PORT  SOCKS 5 proxy\n"
    "      --socks-user USER[:PASS]  SOCKS user (and SOCKS 5 password)\n"
    "  -L                    follow redirects\n"
    "      --max-redirs N    follow at most N redirects in a row (default 14)\n"
    "  -0                    HTTP/1.0\n"
    "      --connect-timeout MS  limit for each connect\n"
    "      --timeout MS      limit for each wait for data\n"
    "  -m, --max-time SECONDS  limit for each whole exchange (connect, request\n"
    "                        and answer; decimals allowed)\n"
    "  -D FILE               write each answer's status line and header lines to\n"
    "                        FILE (\"-\": standard output)\n"
    "  -v                    status notifications on standard error\n"
    "      --progress        progress bar on standard error\n"
    "  -h, --help            this text\n"
    "\n"
    "Exit status: 0 success, 2 usage error, 3 the server answered with an error\n"
    "status, 4 network or protocol failure, 5 local file error.\n";

class EUsage : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- options

struct TEndpoint {
  std::string Host;
  int32_t Port = 0;
};

struct TOptions {
  std::vector<std::string> URLs;
  std::string Output;
  bool Head = false;
  std::optional<std::string> PostText;
  std::optional<std::string> PostFile;
  std::vector<std::string> Headers;
  std::optional<std::string> UserAgent;
  std::optional<std::string> User;
  std::optional<TEndpoint> Proxy;
  std::optional<std::string> ProxyUser;
  TSocksVersion SocksVersion = svNoSocks;
  TEndpoint Socks;
  std::optional<std::string> SocksUser;
  bool Follow = false;
  std::optional<int32_t> MaxRedirects;
  bool Http10 = false;
  int32_t ConnectTimeout = 0;
  int32_t Timeout = 0;
  int32_t MaxTimeMs = 0;
  std::optional<std::string> DumpHeaders;
  bool Verbose = false;
  bool Progress = false;
  bool Help = false;
};

int32_t ParseCount(const std::string& AOption, const std::string& AText) {
  if (AText.empty() || AText.size() > 9 ||
      !std::all_of(AText.begin(), AText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw EUsage(AOption + " needs a whole number of at most 9 digits");
  return std::stoi(AText);
}

// Seconds with up to three decimals ("10", "0.5"), as milliseconds above 0.
int32_t ParseSeconds(const std::string& AOption, const std::string& AText) {
  const size_t dot = AText.find('.');
  const std::string whole = AText.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : AText.substr(dot + 1);
  auto digits = [](const std::string& S) {
    return std::all_of(S.begin(), S.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if ((whole.empty() && fraction.empty()) || whole.size() > 6 || fraction.size() > 3 ||
      (dot != std::string::npos && fraction.empty()) || !digits(whole) || !digits(fraction))
    throw EUsage(AOption + " needs seconds (at most 6 digits, up to 3 decimals)");
  fraction.resize(3, '0');
  const int32_t ms = (whole.empty() ? 0 : std::stoi(whole)) * 1000 + std::stoi(fraction);
  if (ms == 0)
    throw EUsage(AOption + " needs more than 0 seconds");
  return ms;
}

TEndpoint ParseEndpoint(const std::string& AOption, const std::string& AText) {
  const size_t colon = AText.rfind(':');
  if (colon == std::string::npos || colon == 0)
    throw EUsage(AOption + " needs HOST:PORT");
  TEndpoint e;
  e.Host = AText.substr(0, colon);
  e.Port = ParseCount(AOption + " port", AText.substr(colon + 1));
  if (e.Port < 1 || e.Port > 65535)
    throw EUsage(AOption + " port must be 1 to 65535");
  return e;
}

// The value goes into a request line as it stands: a line break in it would
// start a line of its own. The message never repeats the value.
void CheckLineSafe(const std::string& AOption, const std::string& AValue) {
  if (AValue.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw EUsage(AOption + " must not contain line breaks");
}

// A URL that carries credentials would show them in every status message
// about its host; they belong in -u.
void CheckUrl(const std::string& AURL) {
  const size_t schemeEnd = AURL.find("://");
  if (schemeEnd == std::string::npos)
    return;
  const size_t start = schemeEnd + 3;
  const size_t end = AURL.find_first_of("/?#", start);
  if (AURL.substr(start, end == std::string::npos ? std::string::npos : end - start).find('@') !=
      std::string::npos)
    throw EUsage("a URL with credentials in it is not accepted; use -u USER:PASS");
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions o;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      CheckUrl(arg);
      o.URLs.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::optional<std::string> inlineValue;
    if (arg.starts_with("--")) {
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    auto value = [&]() -> std::string {
      if (inlineValue)
        return *inlineValue;
      if (i + 1 >= argc)
        throw EUsage(arg + " needs a value");
      return argv[++i];
    };
    auto socks = [&](TSocksVersion AVersion) {
      if (o.SocksVersion != svNoSocks)
        throw EUsage("only one of --socks4, --socks4a and --socks5 may be given");
      o.SocksVersion = AVersion;
      o.Socks = ParseEndpoint(arg, value());
    };

    if (arg == "-h" || arg == "--help") {
      o.Help = true;
    } else if (arg == "-o") {
      o.Output = value();
    } else if (arg == "-I") {
      o.Head = true;
    } else if (arg == "-d") {
      o.PostText = value();
    } else if (arg == "--data-file") {
      o.PostFile = value();
    } else if (arg == "-H") {
      std::string h = value();
      CheckLineSafe("-H", h);
      const size_t colon = h.find(':');
      if (colon == std::string::npos || colon == 0 || h.find_first_of(" \t") < colon)
        throw EUsage("-H needs \"Name: value\"");
      // The client writes these itself; a second copy would contradict it.
      const std::string name = h.substr(0, colon);
      if (SameText(name, "Host") || SameText(name, "Content-Length") ||
          SameText(name, "Transfer-Encoding"))
        throw EUsage("-H " + name + " is not supported");
      o.Headers.push_back(h);
    } else if (arg == "-A") {
      o.UserAgent = value();
      CheckLineSafe("-A", *o.UserAgent);
    } else if (arg == "-u") {
      o.User = value();
    } else if (arg == "-x") {
      o.Proxy = ParseEndpoint(arg, value());
    } else if (arg == "--proxy-user") {
      o.ProxyUser = value();
    } else if (arg == "--socks4") {
      socks(svSocks4);
    } else if (arg == "--socks4a") {
      socks(svSocks4A);
    } else if (arg == "--socks5") {
      socks(svSocks5);
    } else if (arg == "--socks-user") {
      o.SocksUser = value();
    } else if (arg == "-L") {
      o.Follow = true;
    } else if (arg == "--max-redirs") {
      o.MaxRedirects = ParseCount(arg, value());
    } else if (arg == "-0") {
      o.Http10 = true;
    } else if (arg == "--connect-timeout") {
      o.ConnectTimeout = ParseCount(arg, value());
    } else if (arg == "--timeout") {
      o.Timeout = ParseCount(arg, value());
    } else if (arg == "-m" || arg == "--max-time") {
      o.MaxTimeMs = ParseSeconds(arg, value());
    } else if (arg == "-D") {
      o.DumpHeaders = value();
    } else if (arg == "-v") {
      o.Verbose = true;
    } else if (arg == "--progress") {
      o.Progress = true;
    } else {
      throw EUsage("unknown option " + arg);
    }
  }
  if (o.Help)
    return o;
  if (o.URLs.empty())
    throw EUsage("no URL given");
  if (o.PostText && o.PostFile)
    throw EUsage("-d and --data-file cannot be combined");
  if (o.Head && (o.PostText || o.PostFile))
    throw EUsage("-I cannot be combined with -d or --data-file");
  if (o.SocksUser && o.SocksVersion == svNoSocks)
    throw EUsage("--socks-user needs --socks4, --socks4a or --socks5");
  if (o.ProxyUser && !o.Proxy)
    throw EUsage("--proxy-user needs -x");
  return o;
}

// "USER:PASS" or "USER" (empty password).
void SplitCredentials(const std::string& AText, std::string& AUser, std::string& APassword) {
  const size_t colon = AText.find(':');
  AUser = AText.substr(0, colon);
  APassword = colon == std::string::npos ? std::string() : AText.substr(colon + 1);
}

// ---------------------------------------------------------------- output

// A stream writing to a descriptor through a buffer. Each URL's body is a
// part: its position counts from the part's start, and rewinding to 0 (as
// the client does before following a redirect) drops what the part wrote, as
// long as that is still in the buffer. Out-of-band text (a header dump on the
// same descriptor) goes in front of the part.
class TFdOutputStream : public TStream {
public:
  TFdOutputStream(int AFd, std::string AName, bool AOwnsFd)
      : FFd(AFd), FName(std::move(AName)), FOwnsFd(AOwnsFd) {
    FBuffer.reserve(WriteBufferSize);
  }
  ~TFdOutputStream() override {
    if (FOwnsFd)
      ::close(FFd);
  }
  TFdOutputStream(const TFdOutputStream&) = delete;
  TFdOutputStream& operator=(const TFdOutputStream&) = delete;

  int64_t Read(void*, int64_t) override { return 0; }

  int64_t Write(const void* ABuffer, int64_t ACount) override {
    if (ACount <= 0)
      return 0;
    if (FDiscard) {
      // The body of a redirect that will be followed: counted, never shown.
      FPosition += ACount;
      return ACount;
    }
    const char* data = static_cast<const char*>(ABuffer);
    if (static_cast<size_t>(ACount) >= DirectWriteMinimum) {
      // Large pieces go straight out: copying them first would only cost.
      Flush();
      WriteAll(data, static_cast<size_t>(ACount));
      FPartWritten = true;
    } else {
      if (FBuffer.size() + static_cast<size_t>(ACount) > WriteBufferSize)
        Flush();
      FBuffer.insert(FBuffer.end(), data, data + ACount);
    }
    FPosition += ACount;
    return ACount;
  }

  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
    const int64_t target = AOrigin == soBeginning ? AOffset : FPosition + AOffset;
    if (target == FPosition)
      return FPosition;
    if (target == 0 && !FPartWritten) {
      FBuffer.resize(FPartStart);
      FPosition = 0;
      return 0;
    }
    throw EStreamError("Cannot rewind " + FName + ": the output has already been written");
  }

  // The size is where the writing stands; a size set ahead (a known length)
  // needs nothing here.
  int64_t Size() override { return FPosition; }
  void SetSize(int64_t ANewSize) override {
    if (ANewSize < FPosition)
      throw EStreamError("Cannot shorten " + FName);
  }

  // Text that belongs before the current part's body.
  void WriteOutOfBand(const std::string& AText) {
    if (FPosition != 0 || FPartWritten) {
      Flush();
      WriteAll(AText.data(), AText.size());
      return;
    }
    if (FBuffer.size() + AText.size() > WriteBufferSize)
      Flush();
    FBuffer.insert(FBuffer.end(), AText.begin(), AText.end());
    FPartStart = FBuffer.size();
  }

  // While set, body bytes are dropped: whatever their size, rewinding to
  // the part's start stays possible.
  void SetDiscard(bool ADiscard) { FDiscard = ADiscard; }

  void StartPart() {
    Flush();
    FDiscard = false;
    FPosition = 0;
    FPartWritten = false;
  }

  void Flush() {
    if (!FBuffer.empty()) {
      WriteAll(FBuffer.data(), FBuffer.size());
      if (FPosition > 0)
        FPartWritten = true;
      FBuffer.clear();
    }
    FPartStart = 0;
  }

private:
  void WriteAll(const char* AData, size_t ACount) {
    while (ACount > 0) {
      const ssize_t n = ::write(FFd, AData, ACount);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        throw EWriteError("Cannot write to " + FName + ": " + std::strerror(n < 0 ? errno : EIO));
      AData += n;
      ACount -= static_cast<size_t>(n);
    }
  }

  int FFd;
  std::string FName;
  bool FOwnsFd;
  std::vector<char> FBuffer;
  int64_t FPosition = 0;
  // Buffer bytes before this index are out-of-band text, not part of the body.
  size_t FPartStart = 0;
  // Some of the current part has reached the descriptor.
  bool FPartWritten = false;
  bool FDiscard = false;
};

// The same test the client makes: a 3xx other than 304, or any Location.
bool IsRedirectAnswer(const std::string& AStatus, const TIdHeaderList& ALines) {
  const size_t space = AStatus.find(' ');
  const int32_t code =
      space == std::string::npos ? 0 : StrToIntDef(AStatus.substr(space + 1, 3), 0);
  return (code / 100 == 3 && code != 304) || !ALines.GetHeaderValue("Location").empty();
}

std::unique_ptr<TFdOutputStream> OpenOutput(const std::string& AName) {
  if (AName.empty() || AName == "-")
    return std::make_unique<TFdOutputStream>(STDOUT_FILENO, "standard output", false);
  const int fd = ::open(AName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    throw EFCreateError("Cannot create file " + AName + ": " + std::strerror(errno));
  return std::make_unique<TFdOutputStream>(fd, AName, true);
}

// ---------------------------------------------------------------- progress

// Redrawn on the client's read work events; the figures are the bytes of the
// body written so far (bytes that came with the header block included) and
// the stated length, both 64-bit.
class TProgressBar {
public:
  void Begin(int64_t AMax) {
    FMax = AMax;
    FLast = {};
    FActive = true;
    Draw(0, true);
  }
  void Update(int64_t ACount) {
    if (FActive)
      Draw(ACount, false);
  }
  void End(int64_t ACount) {
    if (!FActive)
      return;
    Draw(ACount, true);
    std::fputc('\n', stderr);
    FActive = false;
  }

private:
  void Draw(int64_t ACount, bool AForce) {
    const auto now = std::chrono::steady_clock::now();
    if (!AForce && now - FLast < ProgressInterval)
      return;
    FLast = now;
    const double mib = static_cast<double>(ACount) / (1024.0 * 1024.0);
    if (FMax > 0) {
      const double share = std::min(1.0, static_cast<double>(ACount) / static_cast<double>(FMax));
      std::string bar(static_cast<size_t>(share * ProgressBarWidth), '=');
      bar.resize(ProgressBarWidth, ' ');
      std::fprintf(stderr, "\r[%s] %3d%% %9.1f MiB", bar.c_str(), static_cast<int>(share * 100),
                   mib);
    } else {
      std::fprintf(stderr, "\r%9.1f MiB", mib);
    }
    std::fflush(stderr);
  }

  int64_t FMax = 0;
  std::chrono::steady_clock::time_point FLast{};
  bool FActive = false;
};

// ---------------------------------------------------------------- the run

std::string OneLine(std::string AText) {
  for (char& c : AText)
    if (c == '\r' || c == '\n')
      c = ' ';
  // "Socket Error # 10061  Connection refused." reads better with one blank.
  std::string out;
  for (char c : AText)
    if (!(c == ' ' && !out.empty() && out.back() == ' '))
      out += c;
  return out;
}

void ReportError(const std::string& AMessage) {
  std::fprintf(stderr, "httpget: %s\n", OneLine(AMessage).c_str());
}

// Request fields that -H replaces instead of adding a second line.
bool SetRequestField(TIdHeaderInfo& ARequest, const std::string& AName, const std::string& AValue) {
  struct TField {
    const char* Name;
    std::string TIdHeaderInfo::*Field;
  };
  static const TField fields[] = {
      {"Accept", &TIdHeaderInfo::Accept},
      {"Accept-Charset", &TIdHeaderInfo::AcceptCharSet},
      {"Accept-Encoding", &TIdHeaderInfo::AcceptEncoding},
      {"Accept-Language", &TIdHeaderInfo::AcceptLanguage},
      {"From", &TIdHeaderInfo::From},
      {"Referer", &TIdHeaderInfo::Referer},
      {"User-Agent", &TIdHeaderInfo::UserAgent},
      {"Connection", &TIdHeaderInfo::Connection},
      {"Content-Version", &TIdHeaderInfo::ContentVersion},
      {"Content-Encoding", &TIdHeaderInfo::ContentEncoding},
      {"Content-Language", &TIdHeaderInfo::ContentLanguage},
      {"Content-Type", &TIdHeaderInfo::ContentType},
  };
  for (const TField& f : fields)
    if (SameText(AName, f.Name)) {
      ARequest.*f.Field = AValue;
      return true;
    }
  return false;
}

void Configure(TIdHTTP& AHttp, const TOptions& AOptions) {
  TIdHeaderInfo& request = *AHttp.Request;
  for (const std::string& h : AOptions.Headers) {
    const size_t colon = h.find(':');
    const std::string name = h.substr(0, colon);
    const std::string value = Trim(h.substr(colon + 1));
    if (!SetRequestField(request, name, value))
      request.ExtraHeaders()->Add(name + ": " + value);
  }
  if (AOptions.UserAgent)
    request.UserAgent = *AOptions.UserAgent;
  if (AOptions.User)
    SplitCredentials(*AOptions.User, request.Username, request.Password);
  if (AOptions.Proxy) {
    request.ProxyServer = AOptions.Proxy->Host;
    request.ProxyPort = AOptions.Proxy->Port;
  }
  if (AOptions.ProxyUser)
    SplitCredentials(*AOptions.ProxyUser, request.ProxyUsername, request.ProxyPassword);
  if (AOptions.SocksVersion != svNoSocks) {
    TSocksInfo& socks = *AHttp.SocksInfo();
    socks.Version = AOptions.SocksVersion;
    socks.Host = AOptions.Socks.Host;
    socks.Port = AOptions.Socks.Port;
    if (AOptions.SocksUser) {
      SplitCredentials(*AOptions.SocksUser, socks.UserID, socks.Password);
      if (AOptions.SocksVersion == svSocks5)
        socks.Authentication = saUsernamePassword;
    }
  }
  AHttp.HandleRedirects = AOptions.Follow;
  // RedirectMaximum bounds the nesting depth, which starts at 1.
  if (AOptions.MaxRedirects)
    AHttp.RedirectMaximum = *AOptions.MaxRedirects + 1;
  // A redirect that is not followed is an answer like any other.
  AHttp.OnRedirect = [](TObject*, std::string&, int32_t&, bool& AHandled) { AHandled = true; };
  AHttp.ProtocolVersion = AOptions.Http10 ? pv1_0 : pv1_1;
  AHttp.ConnectTimeout = AOptions.ConnectTimeout;
  AHttp.ReadTimeout = AOptions.Timeout;
  AHttp.TransferTimeout = AOptions.MaxTimeMs;
  AHttp.SetRecvBufferSize(ReceiveBufferSize);
}

bool IsRedirect(const TIdHTTP& AHttp) {
  return (AHttp.ResultCode / 100 == 3 && AHttp.ResultCode != 304) ||
         !AHttp.ResponseInfo->Location.empty();
}

// Each URL in turn; a refused status is reported and the next URL still
// fetched, any other failure ends the run.
int FetchAll(const TOptions& AOptions, TIdHTTP& AHttp, TFdOutputStream& AOutput) {
  std::unique_ptr<TStream> postFile;
  if (AOptions.PostFile)
    postFile = std::make_unique<TFileStream>(*AOptions.PostFile, fmOpenRead | fmShareDenyWrite);
  TStringStream postText(AOptions.PostText.value_or(""));
  int status = ExitOk;
  for (const std::string& url : AOptions.URLs) {
    AOutput.StartPart();
    try {
      if (AOptions.Head)
        AHttp.Head(url);
      else if (postFile)
        AHttp.Post(url, *postFile, &AOutput);
      else if (AOptions.PostText)
        AHttp.Post(url, postText, &AOutput);
      else
        AHttp.GetToStream(url, &AOutput);
      if (AOptions.Follow && IsRedirect(AHttp)) {
        ReportError(Format("Maximum (%d) redirects followed", {AHttp.RedirectMaximum - 1}));
        return ExitNetwork;
      }
    } catch (const EIdProtocolReplyError& e) {
      ReportError(e.Message);
      status = ExitServerError;
    }
  }
  return status;
}

int Fetch(const TOptions& AOptions) {
  std::unique_ptr<TFdOutputStream> output = OpenOutput(AOptions.Output);
  const bool headersToStdout = AOptions.DumpHeaders ? *AOptions.DumpHeaders == "-" : AOptions.Head;
  const bool headersWithBody =
      headersToStdout && (AOptions.Output.empty() || AOptions.Output == "-");
  std::unique_ptr<TFdOutputStream> headerFile;
  if (AOptions.DumpHeaders && !headersToStdout)
    headerFile = OpenOutput(*AOptions.DumpHeaders);
  else if (headersToStdout && !headersWithBody)
    headerFile = OpenOutput("-");
  TFdOutputStream* headers = headersWithBody ? output.get() : headerFile.get();

  TIdHTTP http(nullptr);
  Configure(http, AOptions);
  TFdOutputStream* body = output.get();
  TIdHTTP* client = &http;
  http.OnResponseHeaders = [headers, body, client](TObject*, const std::string& AStatus,
                                                   const TIdHeaderList& ALines) {
    if (headers != nullptr) {
      std::string block = AStatus + "\r\n";
      for (int i = 0; i < ALines.Count(); ++i)
        block += ALines.At(i) + "\r\n";
      headers->WriteOutOfBand(block + "\r\n");
    }
    // A redirect the client is about to follow: its page is not the answer
    // the user asked for, so it never reaches the output.
    body->SetDiscard(client->HandleRedirects && client->RedirectDepth < client->RedirectMaximum &&
                     IsRedirectAnswer(AStatus, ALines));
  };
  if (AOptions.Verbose)
    http.OnStatus = [](TObject*, TIdStatus, const std::string& AText) {
      std::fprintf(stderr, "* %s\n", AText.c_str());
    };
  TProgressBar progress;
  if (AOptions.Progress) {
    http.OnWorkBegin = [&progress, client](TObject*, TWorkMode AMode, int32_t) {
      if (AMode == wkRead)
        progress.Begin(client->ResponseInfo->HasContentLength ? client->ResponseInfo->ContentLength
                                                              : 0);
    };
    http.OnWork = [&progress, body](TObject*, TWorkMode AMode, int32_t) {
      if (AMode == wkRead)
        progress.Update(body->Size());
    };
    http.OnWorkEnd = [&progress, body](TObject*, TWorkMode AMode) {
      if (AMode == wkRead)
        progress.End(body->Size());
    };
  }

  int status = ExitOk;
  try {
    status = FetchAll(AOptions, http, *output);
  } catch (...) {
    // What did arrive is kept, as far as it can be written.
    try {
      output->Flush();
      if (headerFile)
        headerFile->Flush();
    } catch (...) {
    }
    throw;
  }
  output->Flush();
  if (headerFile)
    headerFile->Flush();
  return status;
}

int Run(int argc, char** argv) {
  TOptions options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const EUsage& e) {
    std::fprintf(stderr, "httpget: %s\nTry 'httpget -h' for help.\n", e.what());
    return ExitUsage;
  }
  if (options.Help) {
    std::fputs(UsageText, stdout);
    return ExitOk;
  }
  // A closed pipe is a write error like any other, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return Fetch(options);
  } catch (const EUsage& e) {
    std::fprintf(stderr, "httpget: %s\nTry 'httpget -h' for help.\n", e.what());
    return ExitUsage;
  } catch (const EStreamError& e) {
    ReportError(e.Message);
    return ExitFile;
  } catch (const Exception& e) {
    ReportError(e.Message);
    return ExitNetwork;
  } catch (const std::exception& e) {
    ReportError(e.what());
    return ExitNetwork;
  }
}

} // namespace

int main(int argc, char** argv) {
  return Run(argc, argv);
}
