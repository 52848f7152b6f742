/*
 * Runs the camera simulator as a child process on a loopback address and talks to it over HTTP.
 * Start launches it through SpawnChild, waits for its listening line and only then keeps the pid
 * and address, which SetFault and FetchImage connect to through Exchange. Exchange uses port 80,
 * so those two need a simulator started on that port. Stop ends and reaps the child, and the
 * destructor calls it before deleting the log. Whoever calls SpawnChild directly must close both
 * descriptors and reap the pid.
 */
#include "tests/recorder/CameraProcess.h"

#include "recorder/StoreIndex.h"
#include "recorder/StoreLock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// ---------------------------------------------------------------- processes

TChild SpawnChild(const std::vector<std::string>& Argv) {
  int Out[2];
  int Err[2];
  // Close-on-exec keeps these descriptors out of every program started later. The copies dup2
  // makes on 1 and 2 do not carry the flag, so the child's output survives execv.
  if (pipe2(Out, O_CLOEXEC) != 0 || pipe2(Err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  // execv wants writable, null-terminated pointers. Copy owns the bytes they point to, and the
  // list is ready before the fork so that the child need not allocate.
  std::vector<std::string> Copy = Argv;
  std::vector<char*> Args;
  for (std::string& A : Copy)
    Args.push_back(A.data());
  Args.push_back(nullptr);
  const pid_t Parent = getpid();
  pid_t Pid = fork();
  if (Pid == 0) {
    // A test that dies must not leave its camera listening: the child goes
    // with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal will come; a changed parent pid
    // reveals that.
    if (getppid() != Parent)
      _exit(127);
    dup2(Out[1], 1);
    dup2(Err[1], 2);
    execv(Args[0], Args.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output inherited
    // from the test.
    _exit(127);
  }
  // While the parent held a write end, reading the pipe would never reach its end.
  close(Out[1]);
  close(Err[1]);
  if (Pid < 0) {
    close(Out[0]);
    close(Err[0]);
    throw std::runtime_error("cannot start " + Argv[0]);
  }
  TChild Child;
  Child.Pid = Pid;
  Child.OutFd = Out[0];
  Child.ErrFd = Err[0];
  return Child;
}

// Returns whatever arrived by end of stream, error or time limit, without telling which of them
// ended it.
std::string ReadAll(int Fd, int LimitMs) {
  std::string Text;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  for (;;) {
    // Recomputed on each round, so a sender that trickles bytes cannot stretch the total limit.
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    Deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd P{Fd, POLLIN, 0};
    if (Left <= 0 || poll(&P, 1, static_cast<int>(Left)) <= 0)
      break;
    char Buffer[4096];
    ssize_t N = read(Fd, Buffer, sizeof Buffer);
    if (N <= 0)
      break;
    Text.append(Buffer, static_cast<size_t>(N));
  }
  return Text;
}

// Gives the exit code, or -1 when a signal ended the child, including the SIGKILL sent here at the
// deadline.
int ReapChild(int Pid, int LimitMs) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  int Status = 0;
  while (waitpid(Pid, &Status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > Deadline) {
      kill(Pid, SIGKILL);
      // The second wait collects the killed child, which would otherwise remain as a zombie.
      waitpid(Pid, &Status, 0);
      return -1;
    }
    usleep(2000);
  }
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// ---------------------------------------------------------------- camsim

namespace {

// One line read from Fd, waiting at most LimitMs.
std::string FirstLine(int Fd, int LimitMs) {
  // May hold more than the first line if one read brings more, so the caller compares only its
  // beginning.
  std::string Line;
  pollfd P{Fd, POLLIN, 0};
  while (Line.find('\n') == std::string::npos && poll(&P, 1, LimitMs) > 0) {
    char Buffer[256];
    ssize_t N = read(Fd, Buffer, sizeof Buffer);
    if (N <= 0)
      break;
    Line.append(Buffer, static_cast<size_t>(N));
  }
  return Line;
}

// One request on a fresh connection to Address:80; everything the server sent.
std::string Exchange(const std::string& Address, const std::string& Request) {
  int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(80);
  inet_pton(AF_INET, Address.c_str(), &A.sin_addr);
  std::string Answer;
  // A failed connect or send gives an empty answer. MSG_NOSIGNAL turns a closed peer into an error
  // instead of a SIGPIPE that would end the test. ReadAll runs until the server closes, which is
  // why the requests ask for "Connection: close".
  if (connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
      send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(Request.size()))
    Answer = ReadAll(Fd, 5000);
  close(Fd);
  return Answer;
}

} // namespace

TCameraProcess::~TCameraProcess() {
  Stop();
  if (!FLogPath.empty())
    unlink(FLogPath.c_str());
}

bool TCameraProcess::Start(const std::string& Seed, std::string& Why) {
  return Start(Seed, Why, 80, {});
}

bool TCameraProcess::Start(const std::string& Seed, std::string& Why, int Port,
                           const std::vector<std::string>& Extra) {
  const std::string PortText = std::to_string(Port);
  char Template[] = "/tmp/recorder-camsim-log-XXXXXX";
  // mkstemp reserves a unique name by creating the file; only the name is passed on, so the
  // descriptor is closed at once.
  int LogFd = mkstemp(Template);
  if (LogFd >= 0)
    close(LogFd);
  FLogPath = Template;
  // 127.0.0.1 is left to everything else on the machine.
  const size_t Base = std::hash<std::string>{}(Seed) % 253;
  for (size_t Try = 0; Try < 24; ++Try) {
    // Host numbers run from 2 to 254 and wrap: with Base 250 the tries are .252, .253, .254, then
    // .2. Different seeds tend to start apart, so tests running side by side seldom collide.
    std::string Address = "127.0.0." + std::to_string(2 + (Base + Try) % 253);
    std::vector<std::string> Argv{CAMSIM_PATH, "--bind", Address, "--port",
                                  PortText,    "--log",  FLogPath};
    Argv.insert(Argv.end(), ExtraArgs.begin(), ExtraArgs.end());
    Argv.insert(Argv.end(), Extra.begin(), Extra.end());
    TChild Child = SpawnChild(Argv);
    std::string Line = FirstLine(Child.OutFd, 5000);
    close(Child.OutFd);
    // Only a line naming this very address and port counts as started.
    if (Line.rfind("camsim listening on " + Address + ":" + PortText, 0) == 0) {
      close(Child.ErrFd);
      FPid = Child.Pid;
      FAddress = Address;
      return true;
    }
    std::string Error = ReadAll(Child.ErrFd, 2000);
    close(Child.ErrFd);
    // The child may still be running, for example after printing some other line, so it is killed
    // before it is reaped.
    kill(Child.Pid, SIGKILL);
    ReapChild(Child.Pid, 2000);
    // Only a taken address is worth another try; any other error ends the search and its first
    // line goes into Why.
    if (Error.find("Address already in use") == std::string::npos) {
      Why = "camsim cannot listen on " + Address + ":" + PortText + " (" +
            Error.substr(0, Error.find('\n')) + "); these tests need root to bind port " + PortText;
      return false;
    }
  }
  Why = "port " + PortText + " is taken on every loopback address tried";
  return false;
}

int TCameraProcess::Stop() {
  if (FPid < 0)
    return -1;
  kill(FPid, SIGTERM);
  int Status = ReapChild(FPid, 5000);
  // Makes a second Stop, such as the destructor's, return -1 without signalling a pid the system
  // may have reused.
  FPid = -1;
  return Status;
}

std::string TCameraProcess::Log() const {
  return ReadFileBytes(FLogPath);
}

void TCameraProcess::SetFault(const std::string& Mode, int Count) {
  std::string Answer =
      Exchange(FAddress, "GET /control/fault?mode=" + Mode + "&count=" + std::to_string(Count) +
                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  if (Answer.rfind("HTTP/1.1 200", 0) != 0)
    throw std::runtime_error("camsim refused fault " + Mode);
}

std::string TCameraProcess::FetchImage() const {
  std::string Answer = Exchange(FAddress, "GET /axis-cgi/jpg/image.cgi?resolution=4CIF HTTP/1.1\r\n"
                                          "Host: x\r\nConnection: close\r\n\r\n");
  // The body starts after the blank line that ends the headers. An answer without one, including
  // the empty one of a failed connection, gives an empty string.
  size_t End = Answer.find("\r\n\r\n");
  return End == std::string::npos ? std::string() : Answer.substr(End + 4);
}

// ---------------------------------------------------------------- files

TTempDir::TTempDir() {
  // mkdtemp writes the final name over the X's, so this has to be an array and not a pointer to a
  // literal.
  char Template[] = "/tmp/recorder-test-XXXXXX";
  if (mkdtemp(Template) == nullptr)
    throw std::runtime_error("mkdtemp");
  FPath = Template;
}

TTempDir::~TTempDir() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code Ec;
  fs::remove_all(FPath, Ec);
}
