// Many cameras storing into one file system each want their picture on the
// disk before it gets its name. One flush of the whole file system serves
// every picture written before it began, so instead of one flush per picture
// the cameras that finish their files while a flush runs share the next one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class TGroupSync {
public:
  // Dir: a real path on the file system to flush (the store).
  explicit TGroupSync(const std::string& Dir);
  ~TGroupSync();
  TGroupSync(const TGroupSync&) = delete;
  TGroupSync& operator=(const TGroupSync&) = delete;

  // Whether flushing the file system is possible here; when not, each file
  // is flushed on its own.
  bool Usable() const { return FFd >= 0; }
  // Returns once everything written before the call is on the disk; false
  // with errno set when the flush failed.
  bool Sync();
  // Flushes done so far, for the figures.
  uint64_t Flushes() const;

private:
  int FFd = -1;
  mutable std::mutex FLock;
  std::condition_variable FDone;
  uint64_t FTicket = 0;
  uint64_t FCovered = 0;
  bool FFlushing = false;
  int FLastError = 0;
  uint64_t FFlushes = 0;
};
