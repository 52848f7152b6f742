/*
 * Accepts connections on one socket and serves each on its own thread, plain or over TLS, until
 * the stop descriptor becomes readable. Listen must succeed before Serve is called. Handle reads
 * requests one after another and Respond picks the control, ONVIF, stream or picture answer; the
 * bool they pass back says whether the connection can take another request. Faults are chosen per
 * request and acted out while answering. The worker list, the fault override, the frozen picture
 * and the log each have a lock, and a pipe wakes the waiting threads at the end.
 */
#include "tools/camsim/Server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/camsim/CamsimLimits.h"
#include "tools/camsim/OnvifDevice.h"

namespace {

// The TLS session of the connection this thread serves (--tls), or none: the
// HTTP code below stays the same for both kinds of connection.
thread_local SSL* ConnectionTls = nullptr;

// Over TLS a timeout, an error and an orderly end all come back as 0. Callers treat 0 and negative
// results alike, as the end of the connection.
ssize_t Receive(int Fd, char* Buffer, size_t Size) {
  if (ConnectionTls == nullptr)
    return recv(Fd, Buffer, Size, 0);
  size_t Got = 0;
  return SSL_read_ex(ConnectionTls, Buffer, Size, &Got) == 1 ? static_cast<ssize_t>(Got) : 0;
}

bool SendAll(int Fd, const char* Data, size_t Size) {
  if (ConnectionTls != nullptr) {
    size_t Written = 0;
    // A blocking TLS write in the default mode takes the whole buffer or fails, so it needs no
    // loop. An empty buffer is answered without calling the library.
    return Size == 0 || SSL_write_ex(ConnectionTls, Data, Size, &Written) == 1;
  }
  while (Size > 0) {
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
    // which by default ends the process.
    ssize_t N = send(Fd, Data, Size, MSG_NOSIGNAL);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      return false;
    // send may take only part of the data: after 16384 of 100000 bytes the loop goes on with the
    // remaining 83616.
    Data += N;
    Size -= static_cast<size_t>(N);
  }
  return true;
}

bool SendAll(int Fd, const std::string& S) {
  return SendAll(Fd, S.data(), S.size());
}

// A code without an entry still gets a phrase, so the status line stays complete.
const char* Reason(int Code) {
  switch (Code) {
  case 200: return "OK";
  case 204: return "No Content";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 304: return "Not Modified";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 413: return "Content Too Large";
  case 431: return "Request Header Fields Too Large";
  case 500: return "Internal Server Error";
  case 502: return "Bad Gateway";
  case 503: return "Service Unavailable";
  default: return "Unknown";
  }
}

// time() reads a coarse clock that lags the second boundary by a few
// milliseconds; a client asking right after the boundary must get the new picture.
time_t NowSecond() {
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  return Now.tv_sec;
}

// HTTP dates are in GMT, unlike the picture, which shows local time.
std::string HttpDate() {
  time_t T = NowSecond();
  tm Gmt{};
  gmtime_r(&T, &Gmt);
  char Buffer[64];
  strftime(Buffer, sizeof Buffer, "%a, %d %b %Y %H:%M:%S GMT", &Gmt);
  return Buffer;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z')
      C = static_cast<char>(C - 'A' + 'a');
  return S;
}

std::string Trim(const std::string& S) {
  size_t B = S.find_first_not_of(" \t");
  if (B == std::string::npos)
    return {};
  size_t E = S.find_last_not_of(" \t");
  return S.substr(B, E - B + 1);
}

// The value of Name in a query "a=1&b=2", if present.
std::optional<std::string> QueryValue(const std::string& Query, const std::string& Name) {
  size_t Pos = 0;
  // The comparison includes the end so that an empty last pair is looked at too. In
  // "fault=cut&count=2" the first & is at 9, so the second pair starts at 10 and "count" gives
  // "2".
  while (Pos <= Query.size()) {
    size_t Amp = Query.find('&', Pos);
    std::string Pair = Query.substr(Pos, Amp == std::string::npos ? std::string::npos : Amp - Pos);
    size_t Eq = Pair.find('=');
    // The first match wins. A name without "=" gives an empty string, which callers can tell from
    // an absent name. Percent escapes are not decoded.
    if (Pair.substr(0, Eq) == Name)
      return Eq == std::string::npos ? std::string() : Pair.substr(Eq + 1);
    if (Amp == std::string::npos)
      break;
    Pos = Amp + 1;
  }
  return std::nullopt;
}

} // namespace

// Target keeps the request's path and query exactly as sent, because the Digest login hashes it.
// The defaults also serve answers to requests that could not be parsed: HTTP/1.1 and not HEAD, so
// the error text is sent.
struct TServer::TRequest {
  std::string Method;
  std::string Path;
  std::string Query;
  std::string Target;
  std::string Authorization;
  std::string Host;
  std::string Body;
  bool Http11 = true;
  bool KeepAlive = true;
  bool Head() const { return Method == "HEAD"; }
};

TServer::TServer(TServerOptions AOptions) : Options(std::move(AOptions)) {
  // LoginCheck stays null without a login scheme, and Respond takes that as open access.
  if (Options.Login != TLoginScheme::None)
    LoginCheck = std::make_unique<TLoginCheck>(Options.Login, Options.User, Options.Password,
                                               Options.NonceUses);
  if (pipe2(StopPipe, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
}

TServer::~TServer() {
  // The threads use the TLS context, the pipe and the log, so they must be joined before any of
  // these is released.
  Reap(true);
  if (TlsContext != nullptr)
    SSL_CTX_free(TlsContext);
  for (int Fd : {ListenFd, StopPipe[0], StopPipe[1], LogFd})
    if (Fd >= 0)
      close(Fd);
}

void TServer::Listen() {
  if (!Options.LogFile.empty()) {
    // Each start begins with an empty log, and each write goes to its end.
    LogFd =
        open(Options.LogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (LogFd < 0)
      throw std::runtime_error("cannot open the log " + Options.LogFile + ": " +
                               std::strerror(errno));
  }
  if (!Options.TlsCert.empty()) {
    TlsContext = SSL_CTX_new(TLS_server_method());
    // The certificate is loaded before the key, so that OpenSSL can refuse a key that does not
    // belong to it.
    if (TlsContext == nullptr ||
        SSL_CTX_use_certificate_chain_file(TlsContext, Options.TlsCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(TlsContext, Options.TlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      char Reason[256];
      ERR_error_string_n(ERR_get_error(), Reason, sizeof Reason);
      throw std::runtime_error("cannot use the certificate " + Options.TlsCert + " and key " +
                               Options.TlsKey + ": " + Reason);
    }
  }
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<uint16_t>(Options.Port));
  if (inet_pton(AF_INET, Options.Bind.c_str(), &Address.sin_addr) != 1)
    throw std::runtime_error("not a dotted IPv4 address: " + Options.Bind);
  ListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ListenFd < 0)
    throw std::runtime_error(std::string("cannot make a socket: ") + std::strerror(errno));
  int One = 1;
  // Allows a restart to bind the port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(ListenFd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  std::string Where = Options.Bind + ":" + std::to_string(Options.Port);
  if (bind(ListenFd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
      listen(ListenFd, CamsimLimits::ListenBacklog) != 0)
    throw std::runtime_error("cannot listen on " + Where + ": " + std::strerror(errno));
  // With port 0 the kernel picks a free one, so the real number has to be read back.
  socklen_t Length = sizeof Address;
  getsockname(ListenFd, reinterpret_cast<sockaddr*>(&Address), &Length);
  BoundPort = ntohs(Address.sin_port);
}

void TServer::Serve(int StopFd) {
  for (;;) {
    pollfd Fds[2] = {{ListenFd, POLLIN, 0}, {StopFd, POLLIN, 0}};
    // The timeout lets finished threads be joined even when no client comes. After an interrupted
    // poll both revents are still 0, so the loop simply goes round.
    if (poll(Fds, 2, 1000) < 0 && errno != EINTR)
      break;
    if (Fds[1].revents != 0)
      break;
    Reap(false);
    if ((Fds[0].revents & POLLIN) == 0)
      continue;
    int Fd = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd < 0)
      continue;
    int One = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    // Held until Thread is assigned, so Reap cannot see a half-made worker. The new thread needs
    // the same lock for its last step and therefore cannot mark itself done too early. The
    // reference it captures stays valid because list nodes do not move, even when spliced into
    // another list.
    std::lock_guard<std::mutex> Guard(WorkersLock);
    TWorker& Worker = Workers.emplace_back();
    Worker.Fd = Fd;
    Worker.Thread = std::thread([this, &Worker] {
      if (TlsContext == nullptr)
        Handle(Worker);
      else
        HandleTls(Worker);
      // Closing and clearing Fd under the lock keeps the shutdown loop below from hitting a number
      // that the system has already given to another descriptor.
      std::lock_guard<std::mutex> Done(WorkersLock);
      close(Worker.Fd);
      Worker.Fd = -1;
      Worker.Done = true;
    });
  }
  // Wake every connection: waits see the pipe, blocked sends and reads fail.
  Stopping = true;
  char Byte = 1;
  // The byte is not read by anyone, so the pipe stays readable and wakes every thread that waits
  // on it, now or later.
  [[maybe_unused]] ssize_t Ignored = write(StopPipe[1], &Byte, 1);
  {
    std::lock_guard<std::mutex> Guard(WorkersLock);
    for (TWorker& W : Workers)
      if (W.Fd >= 0)
        shutdown(W.Fd, SHUT_RDWR);
  }
  Reap(true);
}

// Joins finished threads, or with All every thread, waiting for those still running. The workers
// are moved out under the lock but joined without it: a thread takes WorkersLock as its last step,
// and joining it with the lock held would never end.
void TServer::Reap(bool All) {
  std::list<TWorker> Finished;
  {
    std::lock_guard<std::mutex> Guard(WorkersLock);
    for (auto It = Workers.begin(); It != Workers.end();) {
      // Taken before the splice, after which It belongs to the other list.
      auto Next = std::next(It);
      if (All || It->Done)
        Finished.splice(Finished.end(), Workers, It);
      It = Next;
    }
  }
  for (TWorker& W : Finished)
    if (W.Thread.joinable())
      W.Thread.join();
}

void TServer::HandleTls(TWorker& Worker) {
  // A client that never finishes its handshake holds the thread no longer
  // than an idle connection would.
  timeval Limit{CamsimLimits::IdleTimeoutMs / 1000, (CamsimLimits::IdleTimeoutMs % 1000) * 1000};
  // This limit stays on the socket, so it also bounds single reads after the handshake. A setting
  // of 1500 ms would become 1 s and 500000 us.
  setsockopt(Worker.Fd, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
  SSL* Tls = SSL_new(TlsContext);
  SSL_set_fd(Tls, Worker.Fd);
  if (SSL_accept(Tls) == 1) {
    // From here on Receive, SendAll and WaitReadable on this thread go through TLS. The pointer is
    // cleared again before the session is freed.
    ConnectionTls = Tls;
    Handle(Worker);
    ConnectionTls = nullptr;
    // An orderly end says close_notify; the reset fault drops the connection.
    linger Linger{};
    socklen_t Length = sizeof Linger;
    // RespondImage leaves linger on with time zero for the reset fault; reading the option back is
    // how this function learns of it.
    getsockopt(Worker.Fd, SOL_SOCKET, SO_LINGER, &Linger, &Length);
    if (!(Linger.l_onoff != 0 && Linger.l_linger == 0))
      SSL_shutdown(Tls);
  }
  // Leaves the socket open; the worker's thread closes it afterwards.
  SSL_free(Tls);
}

bool TServer::WaitReadable(int Fd, int TimeoutMs) {
  // Bytes already decrypted wait inside the TLS session, where poll cannot see them. Without this
  // test the thread could sleep with a request already at hand.
  if (ConnectionTls != nullptr && SSL_pending(ConnectionTls) > 0)
    return true;
  pollfd Fds[2] = {{Fd, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
  for (;;) {
    int N = poll(Fds, 2, TimeoutMs);
    if (N < 0 && errno == EINTR)
      continue;
    // False stands for a timeout, a failed poll or a stopping server. A TimeoutMs of -1 waits
    // without limit, and then the pipe is what ends the wait on shutdown.
    return N > 0 && Fds[1].revents == 0 && !Stopping;
  }
}

// Sleeps on the stop pipe instead of the clock alone, so shutdown cuts it short. True means the
// whole time has passed. 1500 ms become 1 s and 500000000 ns.
bool TServer::Pause(int64_t Ms) {
  pollfd Fd{StopPipe[0], POLLIN, 0};
  timespec Timeout{static_cast<time_t>(Ms / 1000), static_cast<long>(Ms % 1000) * 1'000'000};
  return ppoll(&Fd, 1, &Timeout, nullptr) == 0 && !Stopping;
}

void TServer::Log(const std::string& Head) {
  if (LogFd < 0)
    return;
  // Keeps the heads of requests on different connections from mixing in the log.
  std::lock_guard<std::mutex> Guard(LogLock);
  [[maybe_unused]] ssize_t Ignored = write(LogFd, Head.data(), Head.size());
}

// Serves one connection until an answer asks to close it, the client leaves or goes idle, or the
// server stops. In carries bytes over from one round to the next, so a request that arrives
// together with the one before it is not lost.
void TServer::Handle(TWorker& Worker) {
  const int Fd = Worker.Fd;
  std::string In;
  char Buffer[16384];
  for (;;) {
    size_t End;
    while ((End = In.find("\r\n\r\n")) == std::string::npos &&
           In.size() <= CamsimLimits::MaxRequestHead) {
      if (!WaitReadable(Fd, CamsimLimits::IdleTimeoutMs))
        return;
      ssize_t N = Receive(Fd, Buffer, sizeof Buffer);
      if (N <= 0)
        return;
      In.append(Buffer, static_cast<size_t>(N));
    }
    // The size is tested even when the blank line was found, because one read can bring in a head
    // that is already too long: with a limit of 8192, a head of 9000 bytes is refused.
    if (End == std::string::npos || End + 4 > CamsimLimits::MaxRequestHead) {
      TRequest Bad;
      SendStatus(Fd, Bad, 431, false);
      return;
    }
    // The closing blank line is kept, so each header line ends in a line break and the header loop
    // needs no special case for the last one.
    std::string Head = In.substr(0, End + 4);
    In.erase(0, End + 4);

    TRequest Request;
    size_t LineEnd = Head.find("\r\n");
    std::string Line = Head.substr(0, LineEnd);
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which gives the path "/a", the query
    // "b=1" and the version from 11 on. A line with fewer than two spaces is answered with 400.
    size_t Sp1 = Line.find(' ');
    size_t Sp2 = Sp1 == std::string::npos ? std::string::npos : Line.find(' ', Sp1 + 1);
    std::string Version = Sp2 == std::string::npos ? "" : Line.substr(Sp2 + 1);
    if (Sp2 == std::string::npos || Version.rfind("HTTP/1.", 0) != 0) {
      SendStatus(Fd, Request, 400, false);
      return;
    }
    Request.Method = Line.substr(0, Sp1);
    std::string Target = Line.substr(Sp1 + 1, Sp2 - Sp1 - 1);
    size_t Question = Target.find('?');
    Request.Path = Target.substr(0, Question);
    Request.Query = Question == std::string::npos ? "" : Target.substr(Question + 1);
    Request.Target = Target;
    Request.Http11 = Version != "HTTP/1.0";
    // HTTP/1.1 keeps the connection unless a header says close; HTTP/1.0 closes it unless a header
    // says keep-alive.
    Request.KeepAlive = Request.Http11;
    size_t BodyLength = 0;
    for (size_t Pos = LineEnd + 2; Pos < Head.size();) {
      size_t Next = Head.find("\r\n", Pos);
      std::string Header = Head.substr(Pos, Next - Pos);
      Pos = Next + 2;
      size_t Colon = Header.find(':');
      if (Colon == std::string::npos)
        continue;
      std::string Name = Lower(Trim(Header.substr(0, Colon)));
      // Lower case suits the connection options. The login and the host are cut from the header
      // again below, because their case must survive.
      std::string Value = Lower(Trim(Header.substr(Colon + 1)));
      if (Name == "connection" && Value.find("close") != std::string::npos)
        Request.KeepAlive = false;
      if (Name == "connection" && Value.find("keep-alive") != std::string::npos && !Request.Http11)
        Request.KeepAlive = true;
      if (Name == "authorization")
        Request.Authorization = Trim(Header.substr(Colon + 1));
      if (Name == "host")
        Request.Host = Trim(Header.substr(Colon + 1));
      if (Name == "content-length")
        BodyLength = static_cast<size_t>(std::strtoull(Value.c_str(), nullptr, 10));
    }
    if (Request.Path != CamsimLimits::ControlPath)
      Log(Head);

    // No request here should carry a body; one that does is read and dropped.
    if (BodyLength > CamsimLimits::MaxRequestBody) {
      // The connection has to end here: the unread body would otherwise be taken for the next
      // request.
      SendStatus(Fd, Request, 413, false);
      return;
    }
    while (In.size() < BodyLength) {
      if (!WaitReadable(Fd, CamsimLimits::IdleTimeoutMs))
        return;
      ssize_t N = Receive(Fd, Buffer, sizeof Buffer);
      if (N <= 0)
        return;
      In.append(Buffer, static_cast<size_t>(N));
    }
    // RespondOnvif parses this text. Taking exactly BodyLength bytes out of In leaves the next
    // request's head at its front.
    Request.Body = In.substr(0, BodyLength);
    In.erase(0, BodyLength);

    if (!Respond(Fd, Request))
      return;
  }
}

// The order decides who needs what: control requests pass without login or fault, ONVIF requests
// carry their own login, and an unknown path or a wrong method is reported before the login is
// checked.
bool TServer::Respond(int Fd, const TRequest& Request) {
  if (Request.Path == CamsimLimits::ControlPath)
    return RespondControl(Fd, Request);
  if (Options.Onvif && TOnvifDevice::IsServicePath(Request.Path))
    return RespondOnvif(Fd, Request);
  const bool Stream = Options.MjpegFps > 0 && Request.Path == CamsimLimits::MjpegPath;
  // ImagePath may include a query, and only the part before it is compared: "/pic?x=1" serves
  // "/pic".
  if (Request.Path != Options.ImagePath.substr(0, Options.ImagePath.find('?')) && !Stream)
    return SendStatus(Fd, Request, 404, Request.KeepAlive);
  if (Request.Method != "GET" && !Request.Head())
    return SendStatus(Fd, Request, 405, Request.KeepAlive);
  if (LoginCheck) {
    bool Stale = false;
    if (!LoginCheck->Accepts(Request.Authorization, Request.Method, Request.Target, Stale))
      return SendStatus(Fd, Request, 401, Request.KeepAlive, Stale);
  }
  // Taken after the login, so a refused request does not use up a counted override. A request that
  // names its own fault does use one up, although its own then applies.
  TFault Fault = TakeFault();
  if (auto Asked = QueryValue(Request.Query, "fault")) {
    auto Parsed = ParseFault(*Asked);
    if (!Parsed)
      return SendStatus(Fd, Request, 400, Request.KeepAlive);
    Fault = *Parsed;
  }
  return Stream ? RespondStream(Fd, Request, Fault) : RespondImage(Fd, Request, Fault);
}

// The first request with the frozen fault stores the picture of that second, and later ones get it
// again. A picture fetched with a different fault lets it go, so the next freeze starts from a new
// one.
std::shared_ptr<const std::string> TServer::Picture(TFault Fault) {
  std::shared_ptr<const std::string> Jpeg =
      (Options.SharedFrames ? *Options.SharedFrames : Frames).Get(NowSecond());
  std::lock_guard<std::mutex> Guard(FrozenLock);
  if (Fault.Kind != fkFrozen) {
    Frozen.reset();
    return Jpeg;
  }
  if (!Frozen)
    Frozen = Jpeg;
  return Frozen;
}

// Of the faults, the cut picture and, through Picture, the frozen one take effect here. The stream
// has no length, so the result is false on every way out and the connection closes.
bool TServer::RespondStream(int Fd, const TRequest& Request, TFault Fault) {
  const std::string Boundary = CamsimLimits::MjpegBoundary;
  std::string Head = "HTTP/1.1 200 OK\r\nDate: " + HttpDate() +
                     "\r\nServer: camsim\r\nCache-Control: no-cache\r\n"
                     "Content-Type: multipart/x-mixed-replace; boundary=" +
                     Boundary + "\r\nConnection: close\r\n\r\n";
  if (!SendAll(Fd, Head) || Request.Head())
    return false;
  // 25 pictures a second give 40000000 ns. Respond lets a stream through only when MjpegFps is
  // above 0, so this does not divide by zero.
  const int64_t GapNs = 1'000'000'000 / Options.MjpegFps;
  timespec Next{};
  clock_gettime(CLOCK_MONOTONIC, &Next);
  while (!Stopping) {
    // A copy, because the cut below must not change the picture that other requests share.
    std::string Jpeg = *Picture(Fault);
    if (Fault.Kind == fkCutJpeg)
      Jpeg.resize(Jpeg.size() / 2);
    const std::string Part = "--" + Boundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                             std::to_string(Jpeg.size()) + "\r\n\r\n" + Jpeg + "\r\n";
    if (!SendAll(Fd, Part))
      return false;
    // The next time is counted from the schedule, not from now, so slow sends do not add up to a
    // drift. From 980000000 ns a step of 40000000 carries into the seconds and leaves 20000000.
    Next.tv_nsec += GapNs;
    Next.tv_sec += Next.tv_nsec / 1'000'000'000;
    Next.tv_nsec %= 1'000'000'000;
    timespec Now{};
    clock_gettime(CLOCK_MONOTONIC, &Now);
    const int64_t WaitNs =
        (Next.tv_sec - Now.tv_sec) * 1'000'000'000 + (Next.tv_nsec - Now.tv_nsec);
    // A late stream sends its next picture without waiting, until it has caught up with the
    // schedule.
    if (WaitNs > 0 && !Pause(WaitNs / 1'000'000))
      return false;
  }
  return false;
}

TFault TServer::TakeFault() {
  std::lock_guard<std::mutex> Guard(OverrideLock);
  if (!Override)
    return Options.Fault;
  TFault Fault = *Override;
  // A negative count stands for no limit. With 2, this request and the next get the override, and
  // the one after that is back to the configured fault.
  if (OverrideLeft > 0 && --OverrideLeft == 0)
    Override.reset();
  return Fault;
}

bool TServer::RespondControl(int Fd, const TRequest& Request) {
  auto Mode = QueryValue(Request.Query, "mode");
  auto Count = QueryValue(Request.Query, "count");
  std::optional<TFault> Fault = Mode ? ParseFault(*Mode) : std::nullopt;
  int64_t Left = -1;
  // At most nine digits keep stoll within range. A bad or zero count drops the parsed fault, so
  // the request gets 400 and an earlier override stays as it was.
  if (Count && (Count->empty() || Count->size() > 9 ||
                Count->find_first_not_of("0123456789") != std::string::npos ||
                (Left = std::stoll(*Count)) == 0))
    Fault.reset();
  if (!Fault)
    return SendStatus(Fd, Request, 400, Request.KeepAlive);
  {
    // Both values change under one lock, so TakeFault cannot pair a new fault with an old count.
    std::lock_guard<std::mutex> Guard(OverrideLock);
    Override = Fault;
    OverrideLeft = Left;
  }
  std::string Body = "ok\n";
  std::string Head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(Body.size()) + "\r\n" +
                     (Request.KeepAlive ? "" : "Connection: close\r\n") + "\r\n";
  return SendAll(Fd, Head + Body) && Request.KeepAlive;
}

bool TServer::RespondOnvif(int Fd, const TRequest& Request) {
  if (Request.Method != "POST")
    return SendStatus(Fd, Request, 405, Request.KeepAlive);
  // The device is built anew for each request, which works because it keeps no state. A configured
  // user turns its login on, whichever HTTP login scheme is set.
  TOnvifDeviceOptions Device;
  Device.User = Options.User;
  Device.Password = Options.Password;
  Device.ClockOffsetSecs = Options.OnvifClockOffsetSecs;
  // The picture wherever --path put it.
  Device.SnapshotTarget = Options.ImagePath == CamsimLimits::ImagePath
                              ? Options.ImagePath + "?resolution=4CIF"
                              : Options.ImagePath;
  Device.Tls = TlsContext != nullptr;
  // Without a Host header the bound address stands in, so the service addresses in the answer
  // still have a host.
  const std::string Host =
      Request.Host.empty() ? Options.Bind + ":" + std::to_string(BoundPort) : Request.Host;
  const TOnvifReply Reply = TOnvifDevice(Device).Answer(Request.Path, Host, Request.Body);
  std::string Head = "HTTP/1.1 " + std::to_string(Reply.Code) + " " + Reason(Reply.Code) +
                     "\r\nDate: " + HttpDate() +
                     "\r\nServer: camsim\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
                     "Content-Length: " +
                     std::to_string(Reply.Body.size()) + "\r\n" +
                     (Request.KeepAlive ? "" : "Connection: close\r\n") + "\r\n";
  return SendAll(Fd, Head + Reply.Body) && Request.KeepAlive;
}

bool TServer::SendStatus(int Fd, const TRequest& Request, int Code, bool Keep, bool Stale) {
  std::string Body = std::to_string(Code) + " " + Reason(Code) + "\n";
  std::string Head = "HTTP/1.1 " + std::to_string(Code) + " " + Reason(Code) + "\r\n" +
                     "Date: " + HttpDate() + "\r\nServer: camsim\r\n";
  // Each Digest refusal issues a new nonce. The Basic line serves a 401 that comes from a fault
  // while no login is set up.
  if (Code == 401)
    Head += "WWW-Authenticate: " +
            (LoginCheck ? LoginCheck->Challenge(Stale) : std::string("Basic realm=\"camsim\"")) +
            "\r\n";
  Head += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n";
  // Keeping the connection is the rule in HTTP/1.1 and is said aloud only to an older client.
  if (!Keep)
    Head += "Connection: close\r\n";
  else if (!Request.Http11)
    Head += "Connection: keep-alive\r\n";
  Head += "\r\n";
  // A HEAD request gets the length of the text but not the text itself.
  if (!SendAll(Fd, Request.Head() ? Head : Head + Body))
    return false;
  return Keep;
}

// Works in three steps: faults that need no picture are answered first, then the body and headers
// are changed to suit the fault, and last the answer is sent in the way the fault asks for. A
// delay only waits and then goes on to the picture.
bool TServer::RespondImage(int Fd, const TRequest& Request, TFault Fault) {
  bool Keep = Request.KeepAlive;
  switch (Fault.Kind) {
  case fkStatus: return SendStatus(Fd, Request, static_cast<int>(Fault.Value), Keep);
  case fkDelay:
    if (!Pause(Fault.Value))
      return false;
    break;
  case fkSilent: {
    // Until the client gives up (or the server stops); whatever it sends is dropped.
    char Buffer[4096];
    while (WaitReadable(Fd, -1))
      if (Receive(Fd, Buffer, sizeof Buffer) <= 0)
        break;
    return false;
  }
  // The status is not a number, so a client cannot parse it; closing leaves it nothing more to
  // wait for.
  case fkGarbage: SendAll(Fd, "HTTP/1.1 XYZ Garbage\r\n\r\n"); return false;
  case fkReset: {
    // Linger with zero time makes the later close send a reset instead of an orderly end.
    linger Linger{1, 0};
    setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Linger, sizeof Linger);
    return false;
  }
  case fkRedirect: {
    std::string Head = "HTTP/1.1 302 Found\r\nDate: " + HttpDate() +
                       "\r\nServer: camsim\r\nLocation: /axis-cgi/jpg/moved.jpg\r\n"
                       "Content-Length: 0\r\n" +
                       (Keep ? "" : "Connection: close\r\n") + "\r\n";
    return SendAll(Fd, Head) && Keep;
  }
  default: break;
  }

  std::shared_ptr<const std::string> Jpeg = Picture(Fault);
  std::string Body = Fault.Kind == fkEmpty ? std::string() : *Jpeg;
  std::string Type = "image/jpeg";
  // The status stays 200 for this and the next fault, so only the type and the body show that this
  // is no picture.
  if (Fault.Kind == fkHtml200) {
    Type = "text/html; charset=utf-8";
    Body = "<html><body>please login first</body></html>\r\n";
  } else if (Fault.Kind == fkJson200) {
    Type = "application/json";
    Body = "{\"error\": {\"code\": 503, \"message\": \"Device Busy\"}}";
  } else if (Fault.Kind == fkCutJpeg) {
    // Content-Length is taken from the shortened body, so the transfer looks complete and only the
    // JPEG is broken. fkCut below does the opposite: a full length with half the bytes.
    Body.resize(Body.size() / 2);
  }
  if (Fault.Kind == fkClose || Fault.Kind == fkCut)
    Keep = false;
  std::string Common = "Date: " + HttpDate() + "\r\nServer: camsim\r\nContent-Type: " + Type +
                       "\r\nCache-Control: no-cache\r\n";

  // The result is false whether or not the sends succeed, since only closing marks the end of the
  // body.
  if (Fault.Kind == fkHttp10) {
    // The old way: no length, the end of the body is the end of the connection.
    return SendAll(Fd, "HTTP/1.0 200 OK\r\n" + Common + "\r\n") &&
           (Request.Head() || SendAll(Fd, Body)) && false;
  }
  if (Fault.Kind == fkEndless) {
    if (!SendAll(Fd, "HTTP/1.1 200 OK\r\n" + Common + "Connection: close\r\n\r\n"))
      return false;
    // With no length given, the same body goes out again and again until a send fails or the
    // server stops.
    while (!Stopping && SendAll(Fd, Body)) {
    }
    return false;
  }

  std::string Head = "HTTP/1.1 200 OK\r\n" + Common;
  // A chunked answer must not carry a length, and a big one announces the size asked for instead
  // of the picture's.
  if (Fault.Kind == fkChunked)
    Head += "Transfer-Encoding: chunked\r\n";
  else if (Fault.Kind == fkBig)
    Head += "Content-Length: " + std::to_string(Fault.Value) + "\r\n";
  else
    Head += "Content-Length: " + std::to_string(Body.size()) + "\r\n";
  if (!Keep)
    Head += "Connection: close\r\n";
  else if (!Request.Http11)
    Head += "Connection: keep-alive\r\n";
  Head += "\r\n";
  if (Request.Head())
    return SendAll(Fd, Head) && Keep;

  switch (Fault.Kind) {
  // A body of 1001 bytes is announced in full but ends after 500, and closing then shows the
  // client that the rest is missing.
  case fkCut: return SendAll(Fd, Head + Body.substr(0, Body.size() / 2)) && false;
  case fkChunked: {
    if (!SendAll(Fd, Head))
      return false;
    // Each piece has its size in hex before it and a line break after it. With a chunk size of
    // 4096, 10000 bytes go out as 1000, 1000 and 710. The zero chunk marks the end, so the
    // connection can stay open.
    for (size_t Pos = 0; Pos < Body.size(); Pos += CamsimLimits::ChunkSize) {
      size_t Size = std::min(CamsimLimits::ChunkSize, Body.size() - Pos);
      char SizeLine[32];
      std::snprintf(SizeLine, sizeof SizeLine, "%zx\r\n", Size);
      if (!SendAll(Fd, SizeLine + Body.substr(Pos, Size) + "\r\n"))
        return false;
    }
    return SendAll(Fd, "0\r\n\r\n") && Keep;
  }
  case fkBig: {
    if (!SendAll(Fd, Head))
      return false;
    // The picture, then NUL padding: still a whole picture, of any size.
    const std::string Padding(Body.size(), '\0');
    for (int64_t Left = Fault.Value; Left > 0 && !Stopping;) {
      // Left equals the full size only in the first round, so the picture comes first. For 250000
      // bytes and a picture of 100000, two paddings follow, of 100000 and 50000; a size below the
      // picture's cuts the picture.
      const std::string& Piece = Left == Fault.Value ? Body : Padding;
      size_t Size =
          static_cast<size_t>(std::min<int64_t>(Left, static_cast<int64_t>(Piece.size())));
      if (!SendAll(Fd, Piece.data(), Size))
        return false;
      Left -= static_cast<int64_t>(Size);
    }
    // A stop can leave the announced length unfinished, and such a connection must not be used
    // again.
    return Keep && !Stopping;
  }
  case fkTrickle: {
    // Every single wait of the client is short; only the whole answer is slow.
    if (!SendAll(Fd, Head))
      return false;
    // The pause comes before each byte: at 50 ms, a picture of 40000 bytes takes 2000 seconds.
    for (char Byte : Body)
      if (!Pause(Fault.Value) || !SendAll(Fd, &Byte, 1))
        return false;
    return Keep;
  }
  default: return SendAll(Fd, Head + Body) && Keep;
  }
}
