// One store, one recorder. Two recorders filling one store would overwrite
// each other's snapshots and clear each other's partial files at start, so a
// recorder holds an exclusive lock on a file in the store root while it runs.
#pragma once

#include <string>
#include <sys/types.h>

inline constexpr const char* StoreLockName = ".recorder.lock";

class TStoreLock {
public:
  TStoreLock() = default;
  ~TStoreLock();
  TStoreLock(const TStoreLock&) = delete;
  TStoreLock& operator=(const TStoreLock&) = delete;

  enum TResult { lrLocked, lrHeld, lrUnavailable };
  // Takes the lock in RootDir (a real path), making the directory when it is
  // missing. lrHeld: another process holds it, Holder says which (0 when it
  // cannot be told). lrUnavailable: no lock file can be made there (a store
  // that cannot be written to cannot be fought over either).
  TResult Acquire(const std::string& RootDir, pid_t& Holder);
  // Why the last Acquire gave lrUnavailable, in the system's words.
  const std::string& Reason() const { return FReason; }
  // Whether the lock file in RootDir is still the one locked (not removed,
  // nor replaced by another).
  bool InPlace(const std::string& RootDir) const;

private:
  std::string FReason;
#ifdef _WIN32
  void* FHandle = nullptr;
#else
  int FFd = -1;
#endif
};
