/*
 * Queues events and gives them one at a time to an external program on a worker thread. Run puts
 * an event at the back of FQueue under FLock and wakes Work, which takes the front one, lets go of
 * the lock, calls RunHookProgram and reports a failed result. RunHookProgram exists once with fork
 * and exec and once with CreateProcess; both take the environment from HookEnvironment, keep the
 * start of standard error with Keep and end the program at the deadline. FBusy marks an event that
 * has left the queue but is still running, which Drain needs to know.
 */
#include "recorder/EventHook.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include "platform/rtl/WindowsHeaders.h"
#else
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "platform/rtl/SysUtils.h"
#include "recorder/FailureReport.h"
#include "recorder/RecorderLimits.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const EventVariables[] = {"NETCAM_EVENT", "NETCAM_CAMERA", "NETCAM_SINCE",
                                      "NETCAM_MESSAGE", "NETCAM_PICTURE"};

// The recorder's own environment without any NETCAM_ variable of ours (a
// recorder started from a hook must not pass its event on), then the event's.
std::vector<std::string> HookEnvironment(const std::vector<std::string>& Inherited,
                                         const TAlertEvent& Event) {
  std::vector<std::string> Out;
  for (const std::string& Entry : Inherited) {
    bool Ours = false;
    // The equals sign is part of the match, so a variable such as NETCAM_EVENTS stays in.
    for (const char* Name : EventVariables)
      Ours = Ours || Entry.rfind(std::string(Name) + "=", 0) == 0;
    if (!Ours)
      Out.push_back(Entry);
  }
  // Line ends would split one value into two for the shell scripts that read it.
  auto Flat = [](std::string S) {
    for (char& C : S)
      if (C == '\n' || C == '\r' || C == '\0')
        C = ' ';
    return S;
  };
  Out.push_back("NETCAM_EVENT=" + Flat(Event.Name));
  Out.push_back("NETCAM_CAMERA=" + Flat(Event.Camera));
  Out.push_back("NETCAM_SINCE=" + Flat(Event.Since));
  Out.push_back("NETCAM_MESSAGE=" + Flat(Event.Message));
  Out.push_back("NETCAM_PICTURE=" + Flat(Event.Picture));
  return Out;
}

// Keeps the start of a program's standard error; the rest is read and dropped
// so that the program never blocks on a full pipe.
void Keep(std::string& Out, const char* Data, size_t Size) {
  // Out never grows past the limit, so the unsigned subtraction cannot wrap; once Out is full,
  // Room is 0 and nothing is added.
  const size_t Room = static_cast<size_t>(RecorderLimits::MaxHookStderrBytes) - Out.size();
  Out.append(Data, std::min(Room, Size));
}

// Turns control characters, line ends and tabs among them, into spaces so that a program's output
// stays within one report line. Trailing spaces go, and text of nothing but blanks comes out
// empty, which Work takes as nothing to add. The unsigned cast keeps bytes from 0x80 up, so UTF-8
// text survives.
std::string OneLineText(const std::string& S) {
  std::string Out;
  for (char C : S)
    Out += (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) ? ' ' : C;
  const size_t End = Out.find_last_not_of(' ');
  return End == std::string::npos ? std::string() : Out.substr(0, End + 1);
}

} // namespace

#ifndef _WIN32

std::string FindHookProgram(const std::string& Program) {
  namespace fs = std::filesystem;
  auto Runnable = [](const std::string& Path) {
    struct stat St {};
    // Folders can pass the execute check as well, so S_ISREG has to rule them out.
    return ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode) &&
           ::access(Path.c_str(), X_OK) == 0;
  };
  if (Program.empty())
    return {};
  if (Program.find('/') != std::string::npos) {
    // Absolute, so that it stays the same program whatever the working folder.
    std::error_code Ec;
    const std::string Path = fs::absolute(Program, Ec).string();
    return !Ec && Runnable(Path) ? Path : std::string();
  }
  const char* Path = std::getenv("PATH");
  const std::string Dirs = Path ? Path : "/usr/local/bin:/usr/bin:/bin";
  // For "/a:/b" the parts end at 2 and 5, and Pos goes 0, 3, 6, which ends the loop. An empty part
  // is passed over, and the first folder with a runnable file wins.
  for (size_t Pos = 0; Pos <= Dirs.size();) {
    size_t Colon = Dirs.find(':', Pos);
    if (Colon == std::string::npos)
      Colon = Dirs.size();
    const std::string Dir = Dirs.substr(Pos, Colon - Pos);
    if (!Dir.empty() && Runnable(Dir + "/" + Program))
      return Dir + "/" + Program;
    Pos = Colon + 1;
  }
  return {};
}

// Two pipes join the child to the caller: Err carries its standard error, Status tells whether
// exec worked. The caller first waits for the answer on Status, then alternates between looking
// whether the program has ended and emptying Err, until it ends or the deadline passes.
THookResult RunHookProgram(const std::string& Program, const TAlertEvent& Event, int TimeoutMs) {
  THookResult R;
  // Everything the child needs is made before the fork: between fork and exec
  // only calls that are safe in a copy of a threaded process are made.
  std::vector<std::string> Inherited;
  for (char** E = environ; E != nullptr && *E != nullptr; ++E)
    Inherited.emplace_back(*E);
  const std::vector<std::string> Env = HookEnvironment(Inherited, Event);
  // Holds pointers into the strings of Env, so Env must stay unchanged until execve has read them.
  std::vector<char*> Envp;
  for (const std::string& E : Env)
    Envp.push_back(const_cast<char*>(E.c_str()));
  Envp.push_back(nullptr);
  std::string Name = Event.Name;
  char* Argv[] = {const_cast<char*>(Program.c_str()), Name.data(), nullptr};
  int Err[2], Status[2];
  // Close-on-exec is set as the pipe is made, so a program started by another thread at the same
  // moment cannot inherit an end and keep the pipe open.
  if (::pipe2(Err, O_CLOEXEC) != 0) {
    R.Error = std::strerror(errno);
    return R;
  }
  if (::pipe2(Status, O_CLOEXEC) != 0) {
    R.Error = std::strerror(errno);
    ::close(Err[0]);
    ::close(Err[1]);
    return R;
  }
  const int Null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  rlimit Files{};
  // Bounds the loop that closes descriptors one by one when close_range fails; an unlimited or
  // very high limit is cut to 65536 so that the loop stays short.
  const int MaxFd = ::getrlimit(RLIMIT_NOFILE, &Files) == 0 && Files.rlim_cur != RLIM_INFINITY &&
                            Files.rlim_cur < 65536
                        ? static_cast<int>(Files.rlim_cur)
                        : 65536;
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    // A group of its own, so that ending it ends what it started too.
    ::setpgid(0, 0);
    // The recorder's blocked and ignored signals are no business of the hook.
    sigset_t None;
    sigemptyset(&None);
    ::sigprocmask(SIG_SETMASK, &None, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::dup2(Null, 0);
    ::dup2(Null, 1);
    ::dup2(Err[1], 2);
    ::dup2(Status[1], 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    // Nothing else of the recorder's (its store lock, the camera's socket)
    // goes to the hook: a hook that outlives the recorder would hold them.
    if (::close_range(4, ~0U, 0) != 0)
      for (int Fd = 4; Fd < MaxFd; ++Fd)
        ::close(Fd);
    ::execve(Program.c_str(), Argv, Envp.data());
    // Saved at once, before another call can change errno. So small a write to a pipe arrives
    // whole: the parent reads a complete int or nothing.
    const int Error = errno;
    [[maybe_unused]] const ssize_t Ignored = ::write(3, &Error, sizeof Error);
    ::_exit(127);
  }
  ::close(Err[1]);
  ::close(Status[1]);
  if (Null >= 0)
    ::close(Null);
  if (Pid < 0) {
    R.Error = std::strerror(errno);
    ::close(Err[0]);
    ::close(Status[0]);
    return R;
  }
  ::setpgid(Pid, Pid);
  int ExecError = 0;
  ssize_t Got;
  // Waits until exec has succeeded or failed. Success closes the child's descriptor 3 and the read
  // returns 0; failure delivers the error number. The parent had to close its own Status[1] before
  // this, or the end of the pipe would never come.
  while ((Got = ::read(Status[0], &ExecError, sizeof ExecError)) < 0 && errno == EINTR) {
  }
  ::close(Status[0]);
  if (Got == sizeof ExecError) {
    // The child is already on its way out through _exit, so this wait is short; it keeps a zombie
    // from being left behind.
    int Ignored = 0;
    ::waitpid(Pid, &Ignored, 0);
    ::close(Err[0]);
    R.Error = std::strerror(ExecError);
    return R;
  }
  R.Started = true;

  ::fcntl(Err[0], F_SETFL, ::fcntl(Err[0], F_GETFL) | O_NONBLOCK);
  // Reads until the pipe is empty and returns true at its end. The pipe is non-blocking, so when
  // there is nothing more to read for now, read fails and the result is false.
  auto ReadErr = [&] {
    char Buffer[4096];
    for (;;) {
      const ssize_t N = ::read(Err[0], Buffer, sizeof Buffer);
      if (N > 0) {
        Keep(R.Stderr, Buffer, static_cast<size_t>(N));
        continue;
      }
      return N == 0; // end of the pipe
    }
  };
  const auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
  bool ErrOpen = true;
  int WaitStatus = 0;
  for (;;) {
    // Done when the program ends: what it left running in the background may
    // hold the pipe open for long after.
    if (::waitpid(Pid, &WaitStatus, WNOHANG) == Pid)
      break;
    if (Clock::now() >= Deadline) {
      // The negative pid below addresses the whole process group. SIGTERM gives the program
      // HookGraceMs to end by itself, then SIGKILL ends it; the last SIGKILL is for processes it
      // started that are still there after it has gone.
      R.TimedOut = true;
      ::kill(-Pid, SIGTERM);
      const auto Grace = Clock::now() + std::chrono::milliseconds(RecorderLimits::HookGraceMs);
      while (::waitpid(Pid, &WaitStatus, WNOHANG) != Pid) {
        if (Clock::now() >= Grace) {
          ::kill(-Pid, SIGKILL);
          ::waitpid(Pid, &WaitStatus, 0);
          break;
        }
        ::poll(nullptr, 0, 10);
      }
      ::kill(-Pid, SIGKILL);
      break;
    }
    // The poll is also the pause between two looks at the program, 20 ms at most. At the end of
    // the pipe it would return at once every time and the loop would spin, so a plain pause takes
    // its place.
    pollfd P{Err[0], POLLIN, 0};
    if (ErrOpen && ::poll(&P, 1, 20) > 0)
      ErrOpen = !ReadErr();
    else if (!ErrOpen)
      ::poll(nullptr, 0, 20);
  }
  // What the program wrote just before it ended may still be in the pipe. The read does not block,
  // even when a background process holds the other end open.
  if (ErrOpen)
    ReadErr();
  ::close(Err[0]);
  // Follows the shell's custom for signals: a program ended by SIGKILL, signal 9, gives 137.
  R.ExitStatus = WIFEXITED(WaitStatus) ? WEXITSTATUS(WaitStatus) : 128 + WTERMSIG(WaitStatus);
  return R;
}

#else

std::string FindHookProgram(const std::string& Program) {
  if (Program.empty())
    return {};
  char Found[MAX_PATH];
  // A name alone is looked up where the system looks up programs, ".exe"
  // added when it has no extension.
  const DWORD N = SearchPathA(nullptr, Program.c_str(), ".exe", MAX_PATH, Found, nullptr);
  // When the buffer is too small, SearchPathA returns the size it needs and leaves no usable path,
  // so a result of MAX_PATH or more counts as not found.
  if (N == 0 || N >= MAX_PATH)
    return {};
  const DWORD Attributes = GetFileAttributesA(Found);
  if (Attributes == INVALID_FILE_ATTRIBUTES || (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return {};
  return Found;
}

THookResult RunHookProgram(const std::string& Program, const TAlertEvent& Event, int TimeoutMs) {
  THookResult R;
  std::vector<std::string> Inherited;
  if (char* Block = GetEnvironmentStringsA()) {
    for (const char* E = Block; *E != '\0'; E += std::strlen(E) + 1)
      // Entries such as "=C:=C:\" keep the current folders of the drives.
      Inherited.emplace_back(E);
    FreeEnvironmentStringsA(Block);
  }
  // CreateProcess takes the environment as one block: each entry ends with a zero, and one more
  // zero ends the block.
  std::string EnvBlock;
  for (const std::string& E : HookEnvironment(Inherited, Event)) {
    EnvBlock += E;
    EnvBlock += '\0';
  }
  EnvBlock += '\0';
  // The program's path quoted as one argument (a path holds no quote), then
  // the event's name, which is ours and needs no quoting.
  std::string CommandLine = "\"" + Program + "\" " + Event.Name;

  SECURITY_ATTRIBUTES Inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE ReadErr = nullptr, WriteErr = nullptr;
  if (!CreatePipe(&ReadErr, &WriteErr, &Inherit, 0)) {
    R.Error = "cannot make a pipe (error " + std::to_string(GetLastError()) + ")";
    return R;
  }
  // Both ends were made inheritable; the reading end is taken back so that the program gets just
  // the end it writes to.
  SetHandleInformation(ReadErr, HANDLE_FLAG_INHERIT, 0);
  HANDLE Nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &Inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA Startup{};
  Startup.cb = sizeof Startup;
  Startup.dwFlags = STARTF_USESTDHANDLES;
  Startup.hStdInput = Nul;
  Startup.hStdOutput = Nul;
  Startup.hStdError = WriteErr;
  PROCESS_INFORMATION Process{};
  // A job holds the program and whatever it starts, so ending it ends them all.
  HANDLE Job = CreateJobObjectA(nullptr, nullptr);
  // Started suspended so that it is in the job before it runs; otherwise a process it starts at
  // once could end up outside the job and outlive it.
  const BOOL Created = CreateProcessA(Program.c_str(), CommandLine.data(), nullptr, nullptr, TRUE,
                                      CREATE_SUSPENDED | CREATE_NO_WINDOW, EnvBlock.data(), nullptr,
                                      &Startup, &Process);
  // Fetched before the CloseHandle calls, which can overwrite the last error.
  const DWORD CreateError = GetLastError();
  CloseHandle(WriteErr);
  if (Nul != INVALID_HANDLE_VALUE)
    CloseHandle(Nul);
  if (!Created) {
    CloseHandle(ReadErr);
    if (Job)
      CloseHandle(Job);
    R.Error = "error " + std::to_string(CreateError);
    return R;
  }
  if (Job)
    AssignProcessToJobObject(Job, Process.hProcess);
  ResumeThread(Process.hThread);
  CloseHandle(Process.hThread);
  R.Started = true;

  // Asks how much is waiting and reads no more than that, because ReadFile on an empty pipe would
  // block and the deadline would go unnoticed.
  auto ReadErrPipe = [&] {
    DWORD Available = 0;
    while (PeekNamedPipe(ReadErr, nullptr, 0, nullptr, &Available, nullptr) && Available > 0) {
      char Buffer[4096];
      DWORD Got = 0;
      if (!ReadFile(ReadErr, Buffer, std::min<DWORD>(Available, sizeof Buffer), &Got, nullptr) ||
          Got == 0)
        break;
      Keep(R.Stderr, Buffer, Got);
    }
  };
  const auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    // The pipe is emptied in every round, about every 20 ms; a program that filled it would block
    // in its write and never end.
    ReadErrPipe();
    if (WaitForSingleObject(Process.hProcess, 20) == WAIT_OBJECT_0)
      break;
    if (Clock::now() >= Deadline) {
      R.TimedOut = true;
      if (Job)
        TerminateJobObject(Job, 1);
      else
        TerminateProcess(Process.hProcess, 1);
      WaitForSingleObject(Process.hProcess, static_cast<DWORD>(RecorderLimits::HookGraceMs));
      break;
    }
  }
  ReadErrPipe();
  DWORD Code = 0;
  GetExitCodeProcess(Process.hProcess, &Code);
  R.ExitStatus = static_cast<int>(Code);
  CloseHandle(Process.hProcess);
  CloseHandle(ReadErr);
  if (Job)
    CloseHandle(Job);
  return R;
}

#endif

TEventHook::TEventHook(std::string AProgram)
    : TimeoutMs(RecorderLimits::HookTimeoutMs), FProgram(std::move(AProgram)) {
  // Started in the body, when the lock, the queue and the conditions the worker uses have all been
  // made.
  FWorker = std::thread([this] { Work(); });
}

// The stop flag and the emptied queue are set under one lock, so Work takes no further event. The
// report waits for the join, when the worker can no longer be calling Output.
TEventHook::~TEventHook() {
  size_t Dropped = 0;
  {
    std::lock_guard<std::mutex> L(FLock);
    FStopping = true;
    Dropped = FQueue.size();
    FQueue.clear();
  }
  FWake.notify_all();
  FWorker.join();
  if (Dropped > 0)
    Report(std::to_string(Dropped) + " event(s) not given to " + FProgram + ": the recorder stops");
}

void TEventHook::Run(const TAlertEvent& Event) {
  // Noted under the lock but reported after it, so that a slow Output does not hold up the worker
  // or other callers.
  std::string Dropped;
  {
    std::lock_guard<std::mutex> L(FLock);
    if (FStopping)
      return;
    if (FQueue.size() >= static_cast<size_t>(RecorderLimits::MaxQueuedEvents)) {
      Dropped = FQueue.front().Name;
      FQueue.pop_front();
    }
    FQueue.push_back(Event);
  }
  FWake.notify_one();
  if (!Dropped.empty())
    Report("event \"" + Dropped + "\" dropped: " + FProgram + " keeps " +
           std::to_string(RecorderLimits::MaxQueuedEvents) + " events waiting");
}

void TEventHook::Drain() {
  std::unique_lock<std::mutex> L(FLock);
  // An empty queue alone is not enough, since the event taken last may still be running.
  FIdle.wait(L, [this] { return FQueue.empty() && !FBusy; });
}

void TEventHook::Work() {
  std::unique_lock<std::mutex> L(FLock);
  for (;;) {
    FWake.wait(L, [this] { return FStopping || !FQueue.empty(); });
    if (FStopping)
      break;
    const TAlertEvent Event = std::move(FQueue.front());
    FQueue.pop_front();
    FBusy = true;
    // Let go for the whole run, so that Run can queue events while the program works.
    L.unlock();
    const THookResult R = RunHookProgram(FProgram, Event, TimeoutMs);
    if (R.Failed()) {
      // TimedOut is asked before the exit status because an ended run has one too, such as 143
      // after SIGTERM. The time is cut to tenths: 12500 ms gives 12 and 5, shown as 12.5 s.
      std::string Text = "event hook " + FProgram + " \"" + Event.Name + "\" ";
      if (!R.Started)
        Text += "could not be started: " + R.Error;
      else if (R.TimedOut)
        Text += "ran longer than " + std::to_string(TimeoutMs / 1000) + "." +
                std::to_string(TimeoutMs % 1000 / 100) + " s and was ended";
      else
        Text += "failed with exit status " + std::to_string(R.ExitStatus);
      const std::string Err = OneLineText(R.Stderr);
      if (!Err.empty())
        Text += "; standard error: " + Err;
      Report(Text);
    }
    L.lock();
    FBusy = false;
    FIdle.notify_all();
  }
  FBusy = false;
  FIdle.notify_all();
}

// Failed runs come here on the worker, dropped events on the thread that called Run, so Output has
// to cope with both.
void TEventHook::Report(const std::string& Text) {
  if (Output)
    Output(Text);
  else
    WriteReportLine(Title, Text);
}
