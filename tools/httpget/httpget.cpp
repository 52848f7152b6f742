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
// print the exception's message on standard error and never a credential;
// text from the server in a message has its control bytes escaped.
#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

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
#include "http/IdURI.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/WideText.h"
#include "platform/winsock/Winsock.h"
#include "ssl/IdTLSIntercept.h"
#include "tools/httpget/Credentials.h"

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
    "                        as Accept is replaced, an empty value removes it;\n"
    "                        Authorization, Cookie and Proxy-Authorization are not\n"
    "                        sent to another server after a redirect)\n"
    "  -A TEXT               User-Agent\n"
    "  -u USER[:PASS]        login (never sent to another server after a redirect);\n"
    "                        without :PASS the password is asked for (typed without\n"
    "                        echo, or one line of standard input)\n"
    "      --netrc-file FILE  logins by host from FILE (netrc format) where -u\n"
    "                        gives none"
    "      --anyauth         answer the login the server asks for, Digest before\n"
    "                        Basic (the default with -u)\n"
    "      --digest          Digest only, answering the server's challenge\n"
    "      --basic           Basic only, sent with the request\n"
    "  -x [http://][USER:PASS@]HOST:PORT  HTTP proxy (with its login)\n"
    "      --proxy-user USER[:PASS]  proxy credentials (Basic, and Digest when the\n"
    "                        proxy asks for it)\n"
    "      --proxy-digest    proxy login by Digest only\n"
    "      --socks4 [USER@]HOST:PORT  SOCKS 4 proxy\n"
    "      --socks4a [USER@]HOST:PORT SOCKS 4A proxy\n"
    "      --socks5 [USER:PASS@]HOST:PORT  SOCKS 5 proxy\n"
    "      --socks-user USER[:PASS]  SOCKS user (and SOCKS 5 password)\n"
    "  -L                    follow redirects\n"
    "      --max-redirs N    follow at most N redirects in a row (default 14)\n"
    "  -0                    HTTP/1.0\n"
    "      --cacert FILE     trust the CA certificates in FILE (PEM) for https\n"
    "      --capath DIR      trust the CA certificates in DIR (hashed names)\n"
    "      --pinnedpubkey sha256//BASE64[;...]  accept the server whose public key\n"
    "                        has one of these hashes, certificate or not\n"
    "  -k, --insecure        https without any check of the server's certificate\n"
    "      --connect-timeout MS  limit for setting up each connection (connect, proxy,\n"
    "                        TLS; default 300000, 0: none)\n"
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
  std::optional<std::string> NetrcFile;
  // The netrc file's text, read once before the first request.
  std::string NetrcText;
  TIdAuthMode AuthMode = amAny;
  TIdAuthMode ProxyAuthMode = amBasicFirst;
  std::optional<TEndpoint> Proxy;
  std::optional<std::string> ProxyUser;
  TSocksVersion SocksVersion = svNoSocks;
  TEndpoint Socks;
  std::optional<std::string> SocksUser;
  bool Follow = false;
  std::optional<int32_t> MaxRedirects;
  bool Http10 = false;
  // Five minutes unless told otherwise: a stalled handshake or a quiet
  // proxy must not hold the program for ever.
  int32_t ConnectTimeout = 300'000;
  int32_t Timeout = 0;
  int32_t MaxTimeMs = 0;
  std::optional<std::string> DumpHeaders;
  bool Verbose = false;
  bool Progress = false;
  bool Help = false;
  std::string CAFile;
  std::string CAPath;
  std::string PinnedPublicKey;
  bool Insecure = false;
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

// "[USER[:PASS]@]HOST:PORT" for a proxy: the credentials, when given, go to
// ACredentials unless an option of their own set them. Nothing of the text is
// repeated in a message: it may hold a password.
TEndpoint ParseProxyEndpoint(const std::string& AOption, const std::string& AText,
                             std::optional<std::string>& ACredentials) {
  // An HTTP proxy may be written as a URL; no other scheme is taken, so a
  // SOCKS proxy given to -x is not spoken to as an HTTP one.
  std::string text = AText;
  if (AOption == "-x" && text.size() > 7 && SameText(text.substr(0, 7), "http://"))
    text.erase(0, 7);
  if (AOption == "-x" && !text.empty() && text.back() == '/')
    text.pop_back();
  if (text.find("://") != std::string::npos)
    throw EUsage(AOption + " needs [USER[:PASS]@]HOST:PORT (no scheme other than http:// for -x)");
  std::string userInfo, hostPort;
  if (!SplitUserInfo(text, userInfo, hostPort))
    return ParseEndpoint(AOption, text);
  if (userInfo.empty() || userInfo.front() == ':')
    throw EUsage(AOption + " needs a user name before \"@\"");
  if (!ACredentials)
    ACredentials = userInfo;
  return ParseEndpoint(AOption, hostPort);
}

// The part of a "[USER[:PASS]@]HOST:PORT" text that holds the password.
void BlankProxyPassword(char* AArgument, size_t AFrom) {
  const std::string text = AArgument + AFrom;
  const size_t at = text.rfind('@');
  const size_t colon = text.find(':');
  if (at != std::string::npos && colon < at)
    BlankArgument(AArgument, AFrom + colon + 1, at - colon - 1);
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
    // Where the value read last sits in the argument list, for blanking.
    char* valueArgument = nullptr;
    size_t valueStart = 0;
    auto value = [&]() -> std::string {
      if (inlineValue) {
        valueArgument = argv[i];
        valueStart = arg.size() + 1;
        return *inlineValue;
      }
      if (i + 1 >= argc)
        throw EUsage(arg + " needs a value");
      valueArgument = argv[++i];
      valueStart = 0;
      return valueArgument;
    };
    // A login's value leaves the argument list as soon as it is read, so the
    // process list never shows it.
    auto secret = [&]() -> std::string {
      const std::string text = value();
      BlankArgument(valueArgument, valueStart, text.size());
      return text;
    };
    auto socks = [&](TSocksVersion AVersion) {
      if (o.SocksVersion != svNoSocks)
        throw EUsage("only one of --socks4, --socks4a and --socks5 may be given");
      o.SocksVersion = AVersion;
      const std::string text = value();
      BlankProxyPassword(valueArgument, valueStart);
      o.Socks = ParseProxyEndpoint(arg, text, o.SocksUser);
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
      o.User = secret();
    } else if (arg == "--netrc-file") {
      o.NetrcFile = value();
    } else if (arg == "--anyauth") {
      o.AuthMode = amAny;
    } else if (arg == "--digest") {
      o.AuthMode = amDigest;
    } else if (arg == "--basic") {
      o.AuthMode = amBasic;
    } else if (arg == "--proxy-digest") {
      o.ProxyAuthMode = amDigest;
    } else if (arg == "-x") {
      const std::string text = value();
      BlankProxyPassword(valueArgument, valueStart);
      o.Proxy = ParseProxyEndpoint(arg, text, o.ProxyUser);
    } else if (arg == "--proxy-user") {
      o.ProxyUser = secret();
    } else if (arg == "--socks4") {
      socks(svSocks4);
    } else if (arg == "--socks4a") {
      socks(svSocks4A);
    } else if (arg == "--socks5") {
      socks(svSocks5);
    } else if (arg == "--socks-user") {
      o.SocksUser = secret();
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
    } else if (arg == "--cacert") {
      o.CAFile = value();
    } else if (arg == "--capath") {
      o.CAPath = value();
    } else if (arg == "--pinnedpubkey") {
      o.PinnedPublicKey = value();
      try {
        TIdTLSIntercept::ParsePins(o.PinnedPublicKey);
      } catch (const EIdTLSError& e) {
        throw EUsage(e.Message);
      }
    } else if (arg == "-k" || arg == "--insecure") {
      o.Insecure = true;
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
      // At most 1 GiB a call: Windows' C runtime counts in 32 bits.
      const auto n = ::write(FFd, AData, static_cast<unsigned>(std::min<size_t>(ACount, 1u << 30)));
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

bool IsRedirectCode(int32_t ACode) {
  return ACode / 100 == 3 && ACode != 304;
}

// The same test the client makes before it follows: a 3xx other than 304
// that names a target. A 3xx without a Location is an answer like any other.
bool IsRedirectAnswer(const std::string& AStatus, const TIdHeaderList& ALines) {
  const size_t space = AStatus.find(' ');
  const int32_t code =
      space == std::string::npos ? 0 : StrToIntDef(AStatus.substr(space + 1, 3), 0);
  return IsRedirectCode(code) && !ALines.GetHeaderValue("Location").empty();
}

#ifdef _WIN32
// Binary, or every LF of a body written becomes CR LF.
constexpr int OutputOpenFlags = O_BINARY | O_NOINHERIT;
#else
constexpr int OutputOpenFlags = O_CLOEXEC;
#endif

std::unique_ptr<TFdOutputStream> OpenOutput(const std::string& AName) {
  if (AName.empty() || AName == "-")
    return std::make_unique<TFdOutputStream>(STDOUT_FILENO, "standard output", false);
#ifdef _WIN32
  const int fd =
      ::_wopen(WideText(AName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | OutputOpenFlags, 0666);
#else
  const int fd = ::open(AName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | OutputOpenFlags, 0666);
#endif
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

// Length of the UTF-8 sequence of a printable character at AText[AIndex];
// 0 for a control byte, a C1 control (U+0080 to U+009F), an overlong or
// broken sequence.
size_t PrintableSequence(std::string_view AText, size_t AIndex) {
  auto byte = [&AText](size_t i) {
    return i < AText.size() ? static_cast<unsigned char>(AText[i]) : 0;
  };
  auto within = [](unsigned char b, unsigned char lo, unsigned char hi) {
    return b >= lo && b <= hi;
  };
  const unsigned char lead = byte(AIndex);
  if (within(lead, 0x20, 0x7E))
    return 1;
  size_t length;
  unsigned char lo = 0x80, hi = 0xBF;
  if (within(lead, 0xC2, 0xDF)) {
    length = 2;
    if (lead == 0xC2)
      lo = 0xA0; // C2 80 to C2 9F are the C1 controls
  } else if (within(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0)
      lo = 0xA0;
  } else if (within(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0)
      lo = 0x90;
    if (lead == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  if (!within(byte(AIndex + 1), lo, hi))
    return 0;
  for (size_t k = 2; k < length; ++k)
    if (!within(byte(AIndex + k), 0x80, 0xBF))
      return 0;
  return length;
}

// Text that may come from a server (a reason phrase, a header value), fit
// for a terminal: every control byte and every byte that is not part of a
// printable UTF-8 character is shown as \xHH, so no escape sequence of a
// server's choosing reaches the terminal.
std::string Printable(std::string_view AText) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(AText.size());
  for (size_t i = 0; i < AText.size();) {
    if (const size_t n = PrintableSequence(AText, i); n > 0) {
      out.append(AText.substr(i, n));
      i += n;
    } else {
      const auto b = static_cast<unsigned char>(AText[i++]);
      out += "\\x";
      out += Hex[b >> 4];
      out += Hex[b & 0xF];
    }
  }
  return out;
}

void ReportError(const std::string& AMessage) {
  std::fprintf(stderr, "httpget: %s\n", Printable(OneLine(AMessage)).c_str());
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

// Header lines given with -H that carry credentials: they belong to the
// server the user named and are dropped when a redirect leads elsewhere.
constexpr const char* CredentialHeaders[] = {"Authorization", "Cookie", "Proxy-Authorization"};

bool IsCredentialHeader(const std::string& AName) {
  return std::any_of(std::begin(CredentialHeaders), std::end(CredentialHeaders),
                     [&AName](const char* c) { return SameText(AName, c); });
}

// Scheme, host and port of an absolute URL, for telling servers apart.
std::string OriginOf(const std::string& AURL) {
  std::string scheme, host, dir, resource, port, fragment;
  TIdURI::SplitURL(AURL, scheme, host, dir, resource, port, fragment);
  scheme = LowerCase(scheme);
  if (port.empty())
    port = scheme == "https" ? "443" : "80";
  return scheme + "://" + LowerCase(host) + ":" + port;
}

std::string HostOf(const std::string& AURL) {
  std::string scheme, host, dir, resource, port, fragment;
  TIdURI::SplitURL(AURL, scheme, host, dir, resource, port, fragment);
  return host;
}

// The whole content of the netrc file, or an error that names the file.
std::string ReadNetrcFile(const std::string& APath) {
  TFileStream file(APath, fmOpenRead | fmShareDenyWrite);
  std::string text(static_cast<size_t>(std::min<int64_t>(file.Size(), 1 << 20)), '\0');
  text.resize(static_cast<size_t>(file.Read(text.data(), static_cast<int64_t>(text.size()))));
  return text;
}

// -u USER without a password: the netrc file's password for that user at
// the first URL's host, else one asked for.
void CompleteLogin(TOptions& AOptions) {
  if (AOptions.NetrcFile)
    AOptions.NetrcText = ReadNetrcFile(*AOptions.NetrcFile);
  if (!AOptions.User || AOptions.User->find(':') != std::string::npos)
    return;
  const std::string user = *AOptions.User;
  std::optional<TNetrcLogin> login;
  if (AOptions.NetrcFile)
    login = FindNetrcLogin(AOptions.NetrcText, HostOf(AOptions.URLs.front()), user);
  const std::string password =
      login ? login->Password : ReadPassword("Password for user '" + Printable(user) + "': ");
  AOptions.User = user + ":" + password;
}

// Sets or drops the -H lines that carry credentials.
void SetCredentialHeaders(TIdHeaderInfo& ARequest, const TOptions& AOptions, bool ASend) {
  for (const char* name : CredentialHeaders)
    ARequest.ExtraHeaders()->SetHeaderValue(name, "");
  if (!ASend)
    return;
  for (const std::string& h : AOptions.Headers) {
    const size_t colon = h.find(':');
    const std::string name = h.substr(0, colon);
    if (IsCredentialHeader(name))
      ARequest.ExtraHeaders()->Add(name + ": " + Trim(h.substr(colon + 1)));
  }
}

void Configure(TIdHTTP& AHttp, TIdTLSIntercept& ATls, const TOptions& AOptions) {
  ATls.CAFile = AOptions.CAFile;
  ATls.CAPath = AOptions.CAPath;
  ATls.PinnedPublicKey = AOptions.PinnedPublicKey;
  ATls.Insecure = AOptions.Insecure;
  // Linked always, used only by https URLs.
  AHttp.SetIntercept(&ATls);
  TIdHeaderInfo& request = *AHttp.Request;
  // Credentials are set for each URL (SetCredentialHeaders).
  for (const std::string& h : AOptions.Headers) {
    const size_t colon = h.find(':');
    const std::string name = h.substr(0, colon);
    const std::string value = Trim(h.substr(colon + 1));
    if (!IsCredentialHeader(name) && !SetRequestField(request, name, value))
      request.ExtraHeaders()->Add(name + ": " + value);
  }
  if (AOptions.UserAgent)
    request.UserAgent = *AOptions.UserAgent;
  if (AOptions.User)
    SplitCredentials(*AOptions.User, request.Username, request.Password);
  AHttp.Authentication.Mode = AOptions.AuthMode;
  AHttp.ProxyAuthentication.Mode = AOptions.ProxyAuthMode;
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
  AHttp.ProtocolVersion = AOptions.Http10 ? pv1_0 : pv1_1;
  AHttp.ConnectTimeout = AOptions.ConnectTimeout;
  AHttp.ReadTimeout = AOptions.Timeout;
  AHttp.TransferTimeout = AOptions.MaxTimeMs;
  AHttp.SetRecvBufferSize(ReceiveBufferSize);
}

bool IsRedirect(const TIdHTTP& AHttp) {
  return IsRedirectCode(AHttp.ResultCode) && !AHttp.ResponseInfo->Location.empty();
}

// Each URL in turn; a refused status is reported and the next URL still
// fetched, any other failure ends the run.
int FetchAll(const TOptions& AOptions, TIdHTTP& AHttp, TFdOutputStream& AOutput) {
  std::unique_ptr<TStream> postFile;
  if (AOptions.PostFile)
    postFile = std::make_unique<TFileStream>(*AOptions.PostFile, fmOpenRead | fmShareDenyWrite);
  TStringStream postText(AOptions.PostText.value_or(""));
  int status = ExitOk;
  std::string origin;
  // A redirect that is not followed is an answer like any other. One that
  // leads to another scheme, host or port takes no credentials of -H along.
  AHttp.OnRedirect = [&AHttp, &AOptions, &origin](TObject*, std::string& ADest, int32_t&,
                                                  bool& AHandled) {
    AHandled = true;
    if (OriginOf(ADest) != origin)
      SetCredentialHeaders(*AHttp.Request, AOptions, false);
  };
  for (const std::string& url : AOptions.URLs) {
    AOutput.StartPart();
    origin = OriginOf(url);
    SetCredentialHeaders(*AHttp.Request, AOptions, true);
    if (AOptions.NetrcFile && !AOptions.User) {
      // Each URL's own host has its own line in the file, or none.
      const std::optional<TNetrcLogin> login = FindNetrcLogin(AOptions.NetrcText, HostOf(url));
      AHttp.Request->Username = login ? login->Login : std::string();
      AHttp.Request->Password = login ? login->Password : std::string();
    }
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

  TIdTLSIntercept tls(nullptr);
  TIdHTTP http(nullptr);
  Configure(http, tls, AOptions);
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
  // The name being looked up, for a failed lookup's message.
  std::string resolving;
  http.OnStatus = [&resolving, &AOptions, client](TObject*, TIdStatus AStatus,
                                                  const std::string& AText) {
    // The name looked up is the SOCKS server's when there is one.
    if (AStatus == stResolving)
      resolving =
          client->SocksInfo()->Version != svNoSocks ? client->SocksInfo()->Host : client->Host;
    else if (AStatus == stConnecting)
      resolving.clear();
    if (AOptions.Verbose)
      std::fprintf(stderr, "* %s\n", Printable(AText).c_str());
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
    try {
      status = FetchAll(AOptions, http, *output);
    } catch (const EIdSocketError& e) {
      // The library's message names the code only; the user needs the name.
      if (e.SocketErrorCode != WSAHOST_NOT_FOUND && e.SocketErrorCode != WSATRY_AGAIN)
        throw;
      throw EIdSocketError::CreateWithCode(
          e.SocketErrorCode,
          Format("cannot resolve host '%s' (Socket Error # %d)",
                 {resolving.empty() ? http.Host : resolving, e.SocketErrorCode}));
    }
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
#ifdef _WIN32
  // Bodies go to standard output byte for byte, not as text.
  _setmode(_fileno(stdout), _O_BINARY);
#else
  // A closed pipe is a write error like any other, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  try {
    CompleteLogin(options);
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
  // UTF-8 inside, whatever the system's code page: an output file of any name.
  TUtf8Arguments Arguments(argc, argv);
  return Run(Arguments.Count(), Arguments.Values());
}
