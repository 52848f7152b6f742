/*
 * Runs camsim as a child process and talks to it over plain sockets, with small parsers for the
 * raw answers. Both ways to start it go through Spawn: TCamsimProcess keeps a server running and
 * learns its port from the first output line, while RunCamsim reads the output to its end and then
 * collects the exit status. Fetch joins connect, send and ReadRaw into one exchange, and the
 * header, body and chunk helpers take its Bytes apart.
 */
#include "tests/tools/CamsimProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The caller must reap the returned pid and close OutFd, the read end of the child's standard
// output.
int Spawn(const std::vector<std::string>& Args, int& OutFd, bool QuietErrors) {
  int Pipe[2];
  if (pipe(Pipe) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
  posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
  if (QuietErrors)
    posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> Argv;
  std::string Path = CAMSIM_PATH;
  Argv.push_back(Path.data());
  // posix_spawn takes writable char pointers, so Argv points into this copy, which must not change
  // until the call is done.
  std::vector<std::string> Copy = Args;
  for (std::string& A : Copy)
    Argv.push_back(A.data());
  Argv.push_back(nullptr);
  pid_t Pid = -1;
  int Rc = posix_spawn(&Pid, Path.c_str(), &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  // While the parent holds a write end, reads from Pipe[0] would never see the end of the output,
  // even after the child exits.
  close(Pipe[1]);
  if (Rc != 0) {
    close(Pipe[0]);
    throw std::runtime_error("cannot start camsim");
  }
  OutFd = Pipe[0];
  return Pid;
}

// Waits up to LimitMs for the child; its exit status, or -1 once killed.
int Reap(int Pid, int LimitMs) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  int Status = 0;
  while (waitpid(Pid, &Status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > Deadline) {
      kill(Pid, SIGKILL);
      waitpid(Pid, &Status, 0);
      return -1;
    }
    usleep(2000);
  }
  // A child ended by a signal has no exit status and gives -1 as well.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::string ReadAllFd(int Fd) {
  std::string Out;
  char Buffer[4096];
  ssize_t N;
  while ((N = read(Fd, Buffer, sizeof Buffer)) > 0)
    Out.append(Buffer, static_cast<size_t>(N));
  return Out;
}

} // namespace

TCamsimProcess::TCamsimProcess(std::vector<std::string> Args) {
  char Template[] = "/tmp/camsim-log-XXXXXX";
  int LogFd = mkstemp(Template);
  if (LogFd >= 0)
    close(LogFd);
  FLogPath = Template;
  std::vector<std::string> All = {"--bind", "127.0.0.1", "--port", "0", "--log", FLogPath};
  All.insert(All.end(), Args.begin(), Args.end());
  int OutFd = -1;
  FPid = Spawn(All, OutFd, false);
  // The first line names the port; it comes once the socket listens.
  std::string Line;
  pollfd P{OutFd, POLLIN, 0};
  // The line may come in pieces. The 10 s limit holds for each wait, not for the whole start.
  while (Line.find('\n') == std::string::npos && poll(&P, 1, 10000) > 0) {
    char Buffer[256];
    ssize_t N = read(OutFd, Buffer, sizeof Buffer);
    if (N <= 0)
      break;
    Line.append(Buffer, static_cast<size_t>(N));
  }
  close(OutFd);
  size_t Colon = Line.rfind(':');
  if (Line.rfind("camsim listening on 127.0.0.1:", 0) != 0 || Colon == std::string::npos)
    throw std::runtime_error("camsim did not start: " + Line);
  FPort = std::atoi(Line.c_str() + Colon + 1);
}

TCamsimProcess::~TCamsimProcess() {
  Stop();
  unlink(FLogPath.c_str());
}

int TCamsimProcess::Stop() {
  // After the first stop FPid is -1, so the destructor sends no signal to a pid that may by then
  // belong to another process.
  if (FPid < 0)
    return -1;
  kill(FPid, SIGTERM);
  int Status = Reap(FPid, 5000);
  FPid = -1;
  return Status;
}

std::string TCamsimProcess::Log() const {
  std::ifstream In(FLogPath, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

int RunCamsim(const std::vector<std::string>& Args, std::string* Out) {
  int OutFd = -1;
  int Pid = Spawn(Args, OutFd, true);
  // Reading comes before reaping: a child that fills the pipe would block and never exit.
  std::string Text = ReadAllFd(OutFd);
  close(OutFd);
  if (Out != nullptr)
    *Out = Text;
  return Reap(Pid, 5000);
}

int ConnectLoopback(int Port) {
  int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(static_cast<uint16_t>(Port));
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
    close(Fd);
    return -1;
  }
  return Fd;
}

bool SendText(int Fd, const std::string& Text) {
  // MSG_NOSIGNAL makes a closed peer an error return; SIGPIPE would end the whole test program.
  return send(Fd, Text.data(), Text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Text.size());
}

TRaw ReadRaw(int Fd, int IdleMs, size_t Cap) {
  TRaw R;
  auto Start = std::chrono::steady_clock::now();
  bool First = true;
  char Buffer[65536];
  for (;;) {
    pollfd P{Fd, POLLIN, 0};
    // The idle limit starts anew for each read, so a steady stream ends only by close, error or
    // Cap.
    if (poll(&P, 1, IdleMs) <= 0)
      break;
    ssize_t N = recv(Fd, Buffer, sizeof Buffer, 0);
    // ElapsedMs stays 0 when the wait runs out before anything comes.
    if (First) {
      R.ElapsedMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - Start)
                                          .count());
      First = false;
    }
    if (N < 0) {
      R.Error = errno;
      break;
    }
    if (N == 0) {
      R.Eof = true;
      break;
    }
    R.Bytes.append(Buffer, static_cast<size_t>(N));
    // Checked after appending, so Bytes can pass Cap by almost a buffer; a Cap of 1 means a single
    // successful read.
    if (R.Bytes.size() >= Cap) {
      R.Capped = true;
      break;
    }
  }
  return R;
}

TRaw Fetch(int Port, const std::string& Request, int IdleMs, size_t Cap) {
  int Fd = ConnectLoopback(Port);
  if (Fd < 0)
    return TRaw{};
  SendText(Fd, Request);
  TRaw R = ReadRaw(Fd, IdleMs, Cap);
  close(Fd);
  return R;
}

std::string ImageRequest(const std::string& Query, bool Close) {
  return "GET /axis-cgi/jpg/image.cgi?" + Query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (Close ? "Connection: close\r\n" : "") + "\r\n";
}

std::string StatusLine(const std::string& Raw) {
  return Raw.substr(0, Raw.find("\r\n"));
}

std::string HeaderValue(const std::string& Raw, const std::string& Name) {
  size_t End = Raw.find("\r\n\r\n");
  size_t Pos = Raw.find("\r\n");
  while (Pos != std::string::npos && Pos < End) {
    size_t Next = Raw.find("\r\n", Pos + 2);
    // Pos is the CRLF before the line. With "HTTP/1.1 200 OK" that is 15; if the next CRLF is at
    // 34, the line is the 34 - 15 - 2 = 17 characters from 17 on, such as "Content-Length: 0".
    std::string Line = Raw.substr(Pos + 2, Next - Pos - 2);
    size_t Colon = Line.find(':');
    if (Colon != std::string::npos && strcasecmp(Line.substr(0, Colon).c_str(), Name.c_str()) == 0)
      return Line.substr(Line.find_first_not_of(' ', Colon + 1));
    Pos = Next;
  }
  return {};
}

std::string BodyOf(const std::string& Raw) {
  size_t End = Raw.find("\r\n\r\n");
  return End == std::string::npos ? std::string() : Raw.substr(End + 4);
}

// Bad framing comes back as a text in angle brackets, which then fails the caller's picture check.
std::string Unchunk(const std::string& Body) {
  std::string Out;
  size_t Pos = 0;
  for (;;) {
    size_t Eol = Body.find("\r\n", Pos);
    if (Eol == std::string::npos)
      return "<no chunk size line>";
    size_t Size = std::strtoul(Body.substr(Pos, Eol - Pos).c_str(), nullptr, 16);
    Pos = Eol + 2;
    if (Size == 0)
      return Body.substr(Pos) == "\r\n" ? Out : "<bad trailer>";
    Out += Body.substr(Pos, Size);
    // The 2 skips the CRLF after the data. In a body cut short Pos can land past the end, where
    // the next find fails and the error text is returned.
    Pos += Size + 2;
  }
}
