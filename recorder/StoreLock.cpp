#include "recorder/StoreLock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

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
