/*
 * Holds the recorder to the directory and file system its store was on at start. Start takes the
 * lock and notes the devices of the root and its parent; before a snapshot Check compares them
 * with what is there now, then returns, repairs root and lock through Relock, or throws. FAway and
 * FTaken last from one Check to the next, so a lasting trouble is said once though each refused
 * snapshot gets its exception. On Windows only the lock file is looked at.
 */
#include "recorder/StoreWatch.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#ifndef _WIN32
#include <sys/sysmacros.h>
#endif

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/WideText.h"

namespace {

#ifndef _WIN32
// Works on the text alone, so it still answers when the root is gone: /data/store gives /data.
std::string Parent(const std::string& Root) {
  return std::filesystem::path(Root).parent_path().string();
}

// "8:1 (/)": a device and where it is mounted, when that can be told.
std::string DeviceText(dev_t Device) {
  const std::string Id = std::to_string(major(Device)) + ":" + std::to_string(minor(Device));
  std::ifstream In("/proc/self/mountinfo");
  for (std::string Line; std::getline(In, Line);) {
    // id parent major:minor root mount-point ...
    std::istringstream Fields(Line);
    std::string MountId, ParentId, Dev, Root, Point;
    // The first mount listed for the device wins: "36 25 8:1 / /data" gives "8:1 (/data)".
    if (Fields >> MountId >> ParentId >> Dev >> Root >> Point && Dev == Id)
      return Id + " (" + Point + ")";
  }
  return Id;
}
#endif

} // namespace

TStoreWatch::TStoreWatch(std::string ARoot) : FRoot(std::move(ARoot)) {
  Output = [this](const std::string& Text) {
    const std::string Line =
        FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()) + " " + Title + ": " + Text + "\n";
    std::fwrite(Line.data(), 1, Line.size(), stderr);
    std::fflush(stderr);
  };
}

TStoreWatch::~TStoreWatch() = default;

void TStoreWatch::Say(const std::string& Text) {
  if (Output)
    Output(Text);
}

TStoreLock::TResult TStoreWatch::Start(pid_t& Holder, std::string& Error) {
  auto Lock = std::make_unique<TStoreLock>();
  const TStoreLock::TResult Result = Lock->Acquire(FRoot, Holder);
  if (Result == TStoreLock::lrUnavailable)
    Error = Lock->Reason();
  if (Result != TStoreLock::lrLocked)
    return Result;
  FLock = std::move(Lock);
#ifndef _WIN32
  struct stat Root, Up;
  // Comes after Acquire, which makes a missing root. If either stat fails, FKnown stays false and
  // Check skips the device comparison.
  if (::stat(FRoot.c_str(), &Root) == 0 && ::stat(Parent(FRoot).c_str(), &Up) == 0) {
    FRootDevice = Root.st_dev;
    FParentDevice = Up.st_dev;
    // Named now: once unmounted, the device is no longer in the mount table.
    FRootDeviceText = DeviceText(FRootDevice);
    FKnown = true;
  }
#endif
  return Result;
}

void TStoreWatch::Relock() {
  pid_t Holder = 0;
  auto Lock = std::make_unique<TStoreLock>();
  switch (Lock->Acquire(FRoot, Holder)) {
  case TStoreLock::lrLocked:
    FLock = std::move(Lock);
    if (FTaken)
      Say("the store " + FRoot + " is free again; recording goes on");
    FTaken = false;
    return;
  case TStoreLock::lrHeld: {
    const std::string Text =
        "the store " + FRoot + " is in use by another recorder (" +
        (Holder > 0 ? "process " + std::to_string(Holder) : std::string("another process")) +
        "); no snapshots are written while it is";
    if (!FTaken)
      Say(Text);
    // Sends the next Check back here whatever InPlace says, until the lock is won.
    FTaken = true;
    throw EStoreUnavailable(Text);
  }
  default: throw EStoreUnavailable("cannot lock the store " + FRoot + ": " + Lock->Reason());
  }
}

void TStoreWatch::Check() {
  if (!FLock && !FTaken)
    return;
#ifndef _WIN32
  if (FKnown) {
    struct stat Root, Up;
    const bool RootThere = ::stat(FRoot.c_str(), &Root) == 0 && S_ISDIR(Root.st_mode);
    // A root that was itself the mount point shows another device once unmounted. One below it
    // vanishes and its parent changes device: /data/store is gone and /data moves from 8:17 to
    // 8:1. A root deleted by hand leaves the parent's device alone, so Away stays empty and the
    // root is made again below.
    std::string Away;
    if (RootThere && Root.st_dev != FRootDevice)
      Away = "the store " + FRoot + " is no longer on its file system: device " + FRootDeviceText +
             " at start, now " + DeviceText(Root.st_dev);
    else if (!RootThere && (::stat(Parent(FRoot).c_str(), &Up) != 0 || Up.st_dev != FParentDevice))
      // Removed along with the file system it stood on, not by a person.
      Away = "the store " + FRoot + " is gone with its file system: device " + FRootDeviceText +
             " at start, now " +
             (::stat(Parent(FRoot).c_str(), &Up) == 0 ? DeviceText(Up.st_dev)
                                                      : std::string("nothing"));
    if (!Away.empty()) {
      if (!FAway)
        Say(Away + "; no snapshots are written until it is back");
      FAway = true;
      // Thrown before create_directories below could make a new store under the mount point.
      throw EStoreUnavailable("the store " + FRoot +
                              " is away from its file system; no snapshot was written");
    }
    if (FAway)
      Say("the store " + FRoot + " is back on device " + FRootDeviceText + "; recording goes on");
    FAway = false;
  }
#endif
  if (FLock && !FTaken && FLock->InPlace(FRoot))
    return;
  // Made again (or never there since it was removed): the lock goes with it.
  std::error_code Ec;
  // Ec goes unread because Acquire makes the directory too and reports the failure; Made just
  // picks the message.
  const bool Made = std::filesystem::create_directories(PathOf(FRoot), Ec);
  // Copied first: Relock clears FTaken and has then already said that the store is free again.
  const bool WasTaken = FTaken;
  Relock();
  if (!WasTaken)
    Say(Made ? "the store " + FRoot + " was removed; it is made again, with its lock"
             : "the lock file of the store " + FRoot + " was removed; the lock is taken again");
}
