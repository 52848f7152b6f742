// Keeps the store where it was at start. Before every snapshot the store's
// root is looked at (two stats, no more):
// - a root that was removed is made again and its lock taken again, so a
//   second recorder is still turned away;
// - a root that is no longer on the file system it was on at start (the disk
//   was unmounted, and what is there now is the directory under it) is
//   reported at once, naming both, and no snapshot is written until the
//   original file system is back: pictures never fill the file system under
//   the mount unnoticed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "platform/rtl/Classes.h"
#include "recorder/StoreLock.h"

// The store may not be written now; the cycle fails with this (a store
// failure in the metrics).
class EStoreUnavailable : public EStreamError {
public:
  using EStreamError::EStreamError;
};

class TStoreWatch {
public:
  // Root: the store's root as a real path.
  explicit TStoreWatch(std::string ARoot);
  ~TStoreWatch();
  TStoreWatch(const TStoreWatch&) = delete;
  TStoreWatch& operator=(const TStoreWatch&) = delete;

  // Takes the store's lock, making the root when missing, and notes where the
  // root lives. Holder: see TStoreLock::Acquire; Error: the system's reason
  // when the result is lrUnavailable.
  TStoreLock::TResult Start(pid_t& Holder, std::string& Error);
  // Before a snapshot: throws EStoreUnavailable when it must not be written.
  void Check();

  // Report lines (one call each, no line end); standard error with the local
  // time and the program's name unless replaced.
  std::function<void(const std::string& Line)> Output;
  std::string Title = "recorder";

private:
  void Say(const std::string& Text);
  // Takes the lock again after the root was made again.
  void Relock();

  std::string FRoot;
  std::unique_ptr<TStoreLock> FLock;
  dev_t FRootDevice = 0;
  dev_t FParentDevice = 0;
  std::string FRootDeviceText;
  bool FKnown = false;
  // The store is away from its file system; said once until it is back.
  bool FAway = false;
  // Another recorder took the store while it was gone; said once.
  bool FTaken = false;
};
