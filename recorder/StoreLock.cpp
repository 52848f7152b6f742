#include "recorder/StoreLock.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#ifdef _WIN32
#include "platform/rtl/WideText.h"
#include "platform/rtl/WindowsHeaders.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#ifdef _WIN32

namespace {

// The lock covers one byte far past the file's end, so the holder's number at
// its start stays readable to the recorder that is turned away.
constexpr DWORD LockOffsetHigh = 1;

} // namespace

TStoreLock::~TStoreLock() {
  if (FHandle != nullptr)
    CloseHandle(FHandle);
}

TStoreLock::TResult TStoreLock::Acquire(const std::string& RootDir, pid_t& Holder) {
  Holder = 0;
  std::error_code Ec;
  std::filesystem::create_directories(std::u8string(RootDir.begin(), RootDir.end()), Ec);
  const std::string Path = RootDir + "\\" + StoreLockName;
  // Not inherited, so a program the recorder starts cannot keep the store locked.
  HANDLE File = CreateFileW(WideText(Path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (File == INVALID_HANDLE_VALUE)
    return lrUnavailable;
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
    if (Error != ERROR_LOCK_VIOLATION && Error != ERROR_IO_PENDING)
      return lrUnavailable;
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

TStoreLock::TResult TStoreLock::Acquire(const std::string& RootDir, pid_t& Holder) {
  Holder = 0;
  std::error_code Ec;
  std::filesystem::create_directories(RootDir, Ec);
  const std::string Path = RootDir + "/" + StoreLockName;
  const int Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (Fd < 0)
    return lrUnavailable;
  // flock, not fcntl locks: it belongs to this open file, so nothing else in
  // the process that opens and closes the file can drop it by accident.
  if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    const int Error = errno;
    char Text[32] = {};
    const ssize_t Got = ::pread(Fd, Text, sizeof Text - 1, 0);
    ::close(Fd);
    if (Error != EWOULDBLOCK)
      return lrUnavailable;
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
