#include "recorder/StoreLock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#ifdef _WIN32
#include "platform/rtl/WideText.h"
#include "platform/rtl/WindowsHeaders.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32

namespace {

// The lock covers one byte far past the file's end, so the holder's number at
// its start stays readable to the recorder that is turned away.
constexpr DWORD LockOffsetHigh = 1;

std::string SystemMessage(DWORD Error) {
  char Text[256] = {};
  DWORD N = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           Error, 0, Text, sizeof Text, nullptr);
  while (N > 0 &&
         (Text[N - 1] == '\r' || Text[N - 1] == '\n' || Text[N - 1] == '.' || Text[N - 1] == ' '))
    --N;
  return N > 0 ? std::string(Text, N) : "error " + std::to_string(Error);
}

} // namespace

bool TStoreLock::InPlace(const std::string& RootDir) const {
  // The open lock file cannot be removed here; only a gone store loses it.
  return FHandle != nullptr &&
         GetFileAttributesW(WideText(RootDir + "\\" + StoreLockName).c_str()) !=
             INVALID_FILE_ATTRIBUTES;
}

TStoreLock::~TStoreLock() {
  if (FHandle != nullptr)
    CloseHandle(FHandle);
}

TStoreLock::TResult TStoreLock::Acquire(const std::string& RootDir, pid_t& Holder) {
  Holder = 0;
  std::error_code Ec;
  std::filesystem::create_directories(std::u8string(RootDir.begin(), RootDir.end()), Ec);
  if (Ec) {
    // The real reason: opening the lock file would only say it is missing.
    FReason = Ec.message();
    return lrUnavailable;
  }
  const std::string Path = RootDir + "\\" + StoreLockName;
  // Not inherited, so a program the recorder starts cannot keep the store locked.
  HANDLE File = CreateFileW(WideText(Path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (File == INVALID_HANDLE_VALUE) {
    FReason = SystemMessage(GetLastError());
    return lrUnavailable;
  }
  // The lock belongs to this handle: the process may open and close the file
  // elsewhere without dropping it, and it goes with the process.
  OVERLAPPED At{};
  At.OffsetHigh = LockOffsetHigh;
  if (!LockFileEx(File, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &At)) {
    const DWORD Error = GetLastError();
    char Text[32] = {};
    DWORD Got = 0;
    const bool Read = ReadFile(File, Text, sizeof Text - 1, &Got, nullptr) != 0;
    CloseHandle(File);
    if (Error != ERROR_LOCK_VIOLATION && Error != ERROR_IO_PENDING) {
      FReason = SystemMessage(Error);
      return lrUnavailable;
    }
    if (Read && Got > 0)
      Holder = static_cast<pid_t>(std::strtol(Text, nullptr, 10));
    return lrHeld;
  }
  // The holder's number, for the message the next one gives; the lock is what
  // counts, the number is a courtesy.
  const std::string Pid = std::to_string(GetCurrentProcessId()) + "\n";
  DWORD Written = 0;
  if (SetFilePointer(File, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(File))
    WriteFile(File, Pid.data(), static_cast<DWORD>(Pid.size()), &Written, nullptr);
  FHandle = File;
  return lrLocked;
}

#else

TStoreLock::~TStoreLock() {
  if (FFd >= 0)
    ::close(FFd);
}

bool TStoreLock::InPlace(const std::string& RootDir) const {
  struct stat Held, Named;
  return FFd >= 0 && ::fstat(FFd, &Held) == 0 &&
         ::lstat((RootDir + "/" + StoreLockName).c_str(), &Named) == 0 &&
         Held.st_dev == Named.st_dev && Held.st_ino == Named.st_ino;
}

TStoreLock::TResult TStoreLock::Acquire(const std::string& RootDir, pid_t& Holder) {
  Holder = 0;
  std::error_code Ec;
  std::filesystem::create_directories(RootDir, Ec);
  if (Ec) {
    // The real reason: opening the lock file would only say it is missing.
    FReason = Ec.message();
    return lrUnavailable;
  }
  const std::string Path = RootDir + "/" + StoreLockName;
  const int Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (Fd < 0) {
    FReason = std::strerror(errno);
    return lrUnavailable;
  }
  // flock, not fcntl locks: it belongs to this open file, so nothing else in
  // the process that opens and closes the file can drop it by accident.
  if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    const int Error = errno;
    char Text[32] = {};
    const ssize_t Got = ::pread(Fd, Text, sizeof Text - 1, 0);
    ::close(Fd);
    if (Error != EWOULDBLOCK) {
      FReason = std::strerror(Error);
      return lrUnavailable;
    }
    if (Got > 0)
      Holder = static_cast<pid_t>(std::strtol(Text, nullptr, 10));
    return lrHeld;
  }
  // The holder's number, for the message the next one gives.
  const std::string Pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(Fd, 0) != 0 ||
      ::pwrite(Fd, Pid.data(), Pid.size(), 0) != static_cast<ssize_t>(Pid.size())) {
    // The lock is what counts; the number is a courtesy.
  }
  FFd = Fd;
  return lrLocked;
}

#endif
