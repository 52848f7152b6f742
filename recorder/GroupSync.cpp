/*
 * Lets threads share syncfs calls by ticket: each caller takes a number, and one of them flushes
 * for all numbers issued so far while the rest wait.
 */
#include "recorder/GroupSync.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

TGroupSync::TGroupSync(const std::string& Dir) {
#ifndef _WIN32
  FFd = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#else
  (void)Dir;
#endif
}

TGroupSync::~TGroupSync() {
  if (FFd >= 0)
    ::close(FFd);
}

uint64_t TGroupSync::Flushes() const {
  std::lock_guard<std::mutex> L(FLock);
  return FFlushes;
}

bool TGroupSync::Sync() {
#ifdef _WIN32
  errno = ENOSYS;
  return false;
#else
  std::unique_lock<std::mutex> L(FLock);
  // The caller's writes are done: any flush that starts from now on covers them.
  const uint64_t Mine = ++FTicket;
  while (FCovered < Mine) {
    if (FFlushing) {
      FDone.wait(L);
      continue;
    }
    FFlushing = true;
    // Read before unlocking: with tickets 1 to 3 issued, Target is 3; a caller taking 4 during the
    // flush finds FCovered at 3 and needs another.
    const uint64_t Target = FTicket;
    L.unlock();
    const int Result = ::syncfs(FFd);
    const int Error = Result == 0 ? 0 : errno;
    L.lock();
    FFlushing = false;
    FCovered = Target;
    FLastError = Error;
    ++FFlushes;
    FDone.notify_all();
  }
  if (FLastError != 0) {
    errno = FLastError;
    return false;
  }
  return true;
#endif
}
