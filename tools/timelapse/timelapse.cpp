// timelapse: turns the pictures of a time range of the recorder's store into
// an H.264 MP4. The pictures go, in store order, one after the other into
// ffmpeg's standard input (its JPEG pipe reader), so no list file is written
// and no shell sees a path; ffmpeg is started with fork and exec (on Windows
// with CreateProcess).
//
// Exit status: 0 the video was written; 1 nothing to do or it failed (no
// pictures in the range, ffmpeg missing or failing, store unreadable); 2 usage.
#ifdef _WIN32
#include "platform/rtl/WindowsHeaders.h"
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/timelapse/Store.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

// Limits of the options: beyond them ffmpeg or the player is the problem.
constexpr int MaxFps = 240;
constexpr int MinWidth = 16;
constexpr int MaxWidth = 8192;
constexpr int MaxEvery = 86400;
// Unreadable pictures named one by one; the rest are only counted.
constexpr int NamedSkips = 10;
// The progress bar is drawn at most this often.
constexpr auto ProgressInterval = std::chrono::milliseconds(200);
constexpr int ProgressBarWidth = 30;
// The encoder's settings (the benchmark uses the same).
const char* const X264Preset = "veryfast";
const char* const X264Crf = "23";

const char* const UsageText =
    "Usage: timelapse [--store DIR] FROM TO -o OUT.mp4 [--fps 30] [--every N]\n"
    "                 [--width W] [--hold]\n"
    "Turns the recorder's pictures from FROM to TO (both included, local time,\n"
    "across midnight and days) into an H.264 MP4 with ffmpeg.\n"
    "\n"
    "  FROM, TO     2026-12-15T14:00, 2026-12-15T14:00:05 or 20261215/140000\n"
    "  --store DIR  the folder holding the day folders (default ./Tavistromellevar)\n"
    "  -o OUT.mp4   the video; written under another name and renamed when done\n"
    "  --fps N      frames per second of the video (default 30)\n"
    "  --every N    every Nth picture (with --hold: one frame per N seconds)\n"
    "  --width W    scale to W pixels wide, keeping the shape (default: as taken)\n"
    "  --hold       keep time: a gap shows the last picture until the next one\n"
    "               (without it gaps are skipped)\n"
    "  -h, --help   this text\n";

struct TOptions {
  std::string Store = "./Tavistromellevar";
  std::string From, To, Out;
  int Fps = 30;
  int Every = 1;
  int Width = 0;
  bool Hold = false;
};

volatile sig_atomic_t Interrupted = 0;

void Fail(const std::string& Text) {
  std::fprintf(stderr, "timelapse: %s\n", Text.c_str());
}

bool ParseCount(const std::string& S, int Min, int Max, int& Out) {
  if (S.empty() || S.size() > 6 || S[0] == '0')
    return false;
  for (char C : S)
    if (C < '0' || C > '9')
      return false;
  Out = std::stoi(S);
  return Out >= Min && Out <= Max;
}

int ParseOptions(int argc, char** argv, TOptions& O) {
  std::vector<std::string> Positional;
  for (int i = 1; i < argc; ++i) {
    const std::string Arg = argv[i];
    auto Value = [&](std::string& Out) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        Fail(Arg + " needs a value");
        return false;
      }
      Out = argv[++i];
      return true;
    };
    std::string V;
    if (Arg == "-h" || Arg == "--help") {
      std::fputs(UsageText, stdout);
      return ExitOk;
    } else if (Arg == "--store") {
      if (!Value(O.Store))
        return ExitUsage;
    } else if (Arg == "-o") {
      if (!Value(O.Out))
        return ExitUsage;
    } else if (Arg == "--fps" || Arg == "--every" || Arg == "--width") {
      if (!Value(V))
        return ExitUsage;
      const bool Ok = Arg == "--fps"     ? ParseCount(V, 1, MaxFps, O.Fps)
                      : Arg == "--every" ? ParseCount(V, 1, MaxEvery, O.Every)
                                         : ParseCount(V, MinWidth, MaxWidth, O.Width);
      if (!Ok) {
        const int Max = Arg == "--fps" ? MaxFps : Arg == "--every" ? MaxEvery : MaxWidth;
        Fail(Arg + " needs a whole number from " + (Arg == "--width" ? "16" : "1") + " to " +
             std::to_string(Max) + ": " + V);
        return ExitUsage;
      }
    } else if (Arg == "--hold") {
      O.Hold = true;
    } else if (Arg.size() > 1 && Arg[0] == '-') {
      Fail("unknown option: " + Arg);
      return ExitUsage;
    } else {
      Positional.push_back(Arg);
    }
  }
  if (Positional.size() != 2) {
    Fail("give FROM and TO (see timelapse -h)");
    return ExitUsage;
  }
  if (O.Out.empty()) {
    Fail("give the video's name with -o OUT.mp4");
    return ExitUsage;
  }
  O.From = Positional[0];
  O.To = Positional[1];
  return -1;
}

#ifndef _WIN32

// The ffmpeg that PATH names, as exec would find it; empty when none.
std::string FindFfmpeg() {
  const char* Path = std::getenv("PATH");
  std::string Dirs = Path ? Path : "/usr/local/bin:/usr/bin:/bin";
  size_t Pos = 0;
  while (Pos <= Dirs.size()) {
    size_t Colon = Dirs.find(':', Pos);
    if (Colon == std::string::npos)
      Colon = Dirs.size();
    std::string Dir = Dirs.substr(Pos, Colon - Pos);
    if (Dir.empty())
      Dir = ".";
    const std::string Candidate = Dir + "/ffmpeg";
    struct stat St {};
    if (::stat(Candidate.c_str(), &St) == 0 && S_ISREG(St.st_mode) &&
        ::access(Candidate.c_str(), X_OK) == 0)
      return Candidate;
    Pos = Colon + 1;
  }
  return {};
}

#else

// The ffmpeg.exe the system would start for "ffmpeg"; empty when none.
std::string FindFfmpeg() {
  char Found[MAX_PATH];
  const DWORD N = SearchPathA(nullptr, "ffmpeg", ".exe", MAX_PATH, Found, nullptr);
  return N > 0 && N < MAX_PATH ? std::string(Found, N) : std::string();
}

#endif

// The whole file in one piece: its size first, then one read (a picture is a
// few dozen KB, and a day of them passes through here).
bool ReadFile(const std::string& Path, std::string& Bytes, std::string& Why) {
  std::ifstream In(Path, std::ios::binary | std::ios::ate);
  if (!In) {
    Why = std::strerror(errno);
    return false;
  }
  const std::streamoff Size = In.tellg();
  if (Size < 0) {
    Why = "cannot tell its size";
    return false;
  }
  Bytes.resize(static_cast<size_t>(Size));
  In.seekg(0);
  if (!In.read(Bytes.data(), Size)) {
    Why = "read error";
    return false;
  }
  return true;
}

#ifndef _WIN32

// ffmpeg reading JPEGs from its standard input.
class TEncoder {
public:
  bool Start(const std::string& Ffmpeg, const std::vector<std::string>& Args) {
    int Fds[2];
    if (::pipe2(Fds, O_CLOEXEC) != 0)
      return false;
    std::vector<char*> Argv;
    for (const std::string& A : Args)
      Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    FPid = ::fork();
    if (FPid == 0) {
      ::dup2(Fds[0], 0);
      ::execv(Ffmpeg.c_str(), Argv.data());
      ::_exit(127);
    }
    ::close(Fds[0]);
    if (FPid < 0) {
      ::close(Fds[1]);
      return false;
    }
    FIn = Fds[1];
    return true;
  }
  // False when ffmpeg no longer reads (it stopped on an error).
  bool Write(const std::string& Bytes) {
    size_t Done = 0;
    while (Done < Bytes.size()) {
      const ssize_t N = ::write(FIn, Bytes.data() + Done, Bytes.size() - Done);
      if (N < 0 && errno == EINTR && !Interrupted)
        continue;
      if (N <= 0)
        return false;
      Done += static_cast<size_t>(N);
    }
    return true;
  }
  // Closes its input and waits; its exit status (128 + signal when killed).
  int Finish() {
    if (FIn >= 0)
      ::close(FIn);
    FIn = -1;
    int Status = 0;
    while (::waitpid(FPid, &Status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  }

private:
  pid_t FPid = -1;
  int FIn = -1;
};

#else

// One argument as the C runtime's command line reader gives it back:
// quoted, with the backslashes before a quote doubled.
std::string QuoteArgument(const std::string& Arg) {
  if (!Arg.empty() && Arg.find_first_of(" \t\"") == std::string::npos)
    return Arg;
  std::string Out = "\"";
  size_t Backslashes = 0;
  for (char C : Arg) {
    if (C == '\\') {
      ++Backslashes;
      continue;
    }
    Out.append(C == '"' ? Backslashes * 2 + 1 : Backslashes, '\\');
    Backslashes = 0;
    Out += C;
  }
  Out.append(Backslashes * 2, '\\');
  return Out + "\"";
}

class TEncoder {
public:
  bool Start(const std::string& Ffmpeg, const std::vector<std::string>& Args) {
    SECURITY_ATTRIBUTES Inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE Read = nullptr;
    if (!CreatePipe(&Read, &FIn, &Inherit, 1 << 20))
      return false;
    SetHandleInformation(FIn, HANDLE_FLAG_INHERIT, 0);
    std::string CommandLine;
    for (const std::string& A : Args)
      CommandLine += (CommandLine.empty() ? "" : " ") + QuoteArgument(A);
    STARTUPINFOA Startup{};
    Startup.cb = sizeof Startup;
    Startup.dwFlags = STARTF_USESTDHANDLES;
    Startup.hStdInput = Read;
    Startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    Startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION Process{};
    const BOOL Created = CreateProcessA(Ffmpeg.c_str(), CommandLine.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, nullptr, &Startup, &Process);
    CloseHandle(Read);
    if (!Created) {
      CloseHandle(FIn);
      FIn = nullptr;
      return false;
    }
    CloseHandle(Process.hThread);
    FProcess = Process.hProcess;
    return true;
  }
  bool Write(const std::string& Bytes) {
    size_t Done = 0;
    while (Done < Bytes.size() && !Interrupted) {
      DWORD N = 0;
      const DWORD Piece = static_cast<DWORD>(std::min<size_t>(Bytes.size() - Done, 1 << 20));
      if (!WriteFile(FIn, Bytes.data() + Done, Piece, &N, nullptr) || N == 0)
        return false;
      Done += N;
    }
    return Done == Bytes.size();
  }
  int Finish() {
    if (FIn)
      CloseHandle(FIn);
    FIn = nullptr;
    WaitForSingleObject(FProcess, INFINITE);
    DWORD Code = 1;
    GetExitCodeProcess(FProcess, &Code);
    CloseHandle(FProcess);
    return static_cast<int>(Code);
  }

private:
  HANDLE FProcess = nullptr;
  HANDLE FIn = nullptr;
};

#endif

class TProgress {
public:
  TProgress(int64_t Total, bool Shown)
      : FTotal(Total), FShown(Shown), FStart(std::chrono::steady_clock::now()) {}
  void Frame(int64_t Frames, bool Force = false) {
    if (!FShown)
      return;
    const auto Now = std::chrono::steady_clock::now();
    if (!Force && Now - FLast < ProgressInterval)
      return;
    FLast = Now;
    const double Secs = std::chrono::duration<double>(Now - FStart).count();
    const double Rate = Secs > 0 ? static_cast<double>(Frames) / Secs : 0;
    const int64_t Total = std::max(FTotal, Frames);
    const int Filled = Total > 0 ? static_cast<int>(Frames * ProgressBarWidth / Total) : 0;
    const int Left = Rate > 0 ? static_cast<int>(static_cast<double>(Total - Frames) / Rate) : 0;
    std::fprintf(stderr, "\r[%s%s] %lld/%lld frames %6.1f fps %d:%02d left ",
                 std::string(static_cast<size_t>(Filled), '#').c_str(),
                 std::string(static_cast<size_t>(ProgressBarWidth - Filled), ' ').c_str(),
                 static_cast<long long>(Frames), static_cast<long long>(Total), Rate, Left / 60,
                 Left % 60);
    FDirty = true;
  }
  // Ends the bar's line before any other text.
  void Break() {
    if (FDirty)
      std::fputc('\n', stderr);
    FDirty = false;
  }

private:
  int64_t FTotal;
  bool FShown;
  bool FDirty = false;
  std::chrono::steady_clock::time_point FStart, FLast{};
};

int Run(const TOptions& O) {
  TStoreTime From, To;
  if (!ParseStoreTime(O.From, From) || !ParseStoreTime(O.To, To)) {
    Fail("not a time: \"" + (ParseStoreTime(O.From, From) ? O.To : O.From) +
         "\" (write 2026-12-15T14:00, 2026-12-15T14:00:05 or 20261215/140000)");
    return ExitUsage;
  }
  if (From.Key() > To.Key()) {
    Fail("FROM " + O.From + " is after TO " + O.To);
    return ExitUsage;
  }
  const std::string Ffmpeg = FindFfmpeg();
  if (Ffmpeg.empty()) {
    Fail("ffmpeg not found on PATH; install it (Debian: apt-get install ffmpeg)");
    return ExitFailed;
  }
  std::vector<TPicture> Pictures;
  std::string Error;
  if (!ListPictures(O.Store, From, To, Pictures, Error)) {
    Fail(Error);
    return ExitFailed;
  }
  if (Pictures.empty()) {
    Fail("no pictures in " + O.Store + " from " + O.From + " to " + O.To);
    return ExitFailed;
  }

  const int64_t Planned = O.Hold
                              ? (Pictures.back().At.Civil - Pictures.front().At.Civil) / O.Every + 1
                              : (static_cast<int64_t>(Pictures.size()) + O.Every - 1) / O.Every;
#ifdef _WIN32
  TProgress Progress(Planned, _isatty(2) != 0);
  const std::string Temp = O.Out + ".part-" + std::to_string(_getpid());
#else
  TProgress Progress(Planned, ::isatty(2) == 1);
  const std::string Temp = O.Out + ".part-" + std::to_string(::getpid());
#endif
  TEncoder Encoder;
  bool Started = false;
  bool Broken = false;
  int Width = 0, Height = 0;
  int64_t Frames = 0, Skipped = 0;
  int64_t LastSlot = -1;
  std::string Last;
  for (size_t I = 0; I < Pictures.size() && !Interrupted && !Broken; ++I) {
    const TPicture& P = Pictures[I];
    // One frame per slot of --every seconds; a repeated second's later
    // pictures (and anything that goes back in time) fall in a slot taken.
    const int64_t Slot = (P.At.Civil - From.Civil) / O.Every;
    if (O.Hold ? Slot <= LastSlot : I % static_cast<size_t>(O.Every) != 0)
      continue;
    std::string Bytes, Why;
    int W = 0, H = 0;
    if (!ReadFile(P.Path, Bytes, Why) || !JpegSize(Bytes, W, H, Why)) {
      if (++Skipped <= NamedSkips) {
        Progress.Break();
        Fail("skipped " + P.Path + ": " + Why);
      }
      continue;
    }
    if (!Started) {
      // The video's size is the first picture's (or --width with its shape),
      // even, as the encoder's colour format needs; every later picture is
      // scaled to it, so a camera that changes its size mid-range is no error.
      Width = (O.Width > 0 ? O.Width : W) & ~1;
      Height = static_cast<int>(static_cast<int64_t>(Width) * H / W) & ~1;
      if (Height < 2)
        Height = 2;
      const std::string Fps = std::to_string(O.Fps);
      const std::vector<std::string> Args = {"ffmpeg",
                                             "-hide_banner",
                                             "-loglevel",
                                             "error",
                                             "-nostats",
                                             "-f",
                                             "image2pipe",
                                             "-c:v",
                                             "mjpeg",
                                             "-framerate",
                                             Fps,
                                             "-i",
                                             "pipe:0",
                                             "-vf",
                                             "scale=" + std::to_string(Width) + ":" +
                                                 std::to_string(Height) + ",format=yuv420p",
                                             "-c:v",
                                             "libx264",
                                             "-preset",
                                             X264Preset,
                                             "-crf",
                                             X264Crf,
                                             "-movflags",
                                             "+faststart",
                                             "-f",
                                             "mp4",
                                             "-y",
                                             Temp};
      if (!Encoder.Start(Ffmpeg, Args)) {
        Fail("cannot start " + Ffmpeg + ": " + std::strerror(errno));
        return ExitFailed;
      }
      Started = true;
    }
    // With --hold the last picture stands for the slots with none.
    if (O.Hold && LastSlot >= 0)
      for (int64_t S = LastSlot + 1; S < Slot && !Broken && !Interrupted; ++S) {
        Broken = !Encoder.Write(Last);
        Progress.Frame(++Frames);
      }
    if (Broken || !Encoder.Write(Bytes)) {
      Broken = true;
      break;
    }
    Progress.Frame(++Frames);
    LastSlot = Slot;
    if (O.Hold)
      Last = std::move(Bytes);
  }
  Progress.Frame(Frames, true);
  Progress.Break();
  if (Skipped > NamedSkips)
    Fail("... and " + std::to_string(Skipped - NamedSkips) + " more unreadable pictures");
  if (!Started) {
    Fail("none of the " + std::to_string(Pictures.size()) + " pictures from " + O.From + " to " +
         O.To + " could be read");
    return ExitFailed;
  }
  const int Status = Encoder.Finish();
  if (Interrupted || Status != 0) {
    std::remove(Temp.c_str());
    if (Interrupted) {
      Fail("interrupted; no video written");
      return 130;
    }
    Fail("ffmpeg failed (exit status " + std::to_string(Status) + "); no video written");
    return ExitFailed;
  }
#ifdef _WIN32
  // The runtime's rename refuses to replace an older video of that name.
  if (MoveFileExA(Temp.c_str(), O.Out.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
    Fail("cannot rename " + Temp + " to " + O.Out + " (error " + std::to_string(GetLastError()) +
         ")");
#else
  if (std::rename(Temp.c_str(), O.Out.c_str()) != 0) {
    Fail("cannot rename " + Temp + " to " + O.Out + ": " + std::strerror(errno));
#endif
    std::remove(Temp.c_str());
    return ExitFailed;
  }
  std::printf("%s: %lld frames, %dx%d, %.1f s at %d fps", O.Out.c_str(),
              static_cast<long long>(Frames), Width, Height, static_cast<double>(Frames) / O.Fps,
              O.Fps);
  if (Skipped > 0)
    std::printf("; %lld unreadable pictures skipped", static_cast<long long>(Skipped));
  std::printf("\n");
  return ExitOk;
}

} // namespace

int main(int argc, char** argv) {
  TOptions Options;
  if (const int Code = ParseOptions(argc, argv, Options); Code >= 0)
    return Code;
    // A dead ffmpeg shows as a failed write, not as this program's death.
#ifdef _WIN32
  std::signal(SIGINT, [](int) { Interrupted = 1; });
#else
  std::signal(SIGPIPE, SIG_IGN);
  // Without SA_RESTART: a write blocked on a full pipe returns at once.
  struct sigaction Stop {};
  Stop.sa_handler = [](int) { Interrupted = 1; };
  sigaction(SIGINT, &Stop, nullptr);
  sigaction(SIGTERM, &Stop, nullptr);
#endif
  return Run(Options);
}
