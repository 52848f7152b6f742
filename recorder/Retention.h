// Keeps the store from filling the disk: day folders past an age go, and when
// the file system runs short of space the oldest snapshots go first. Only
// what the recorder itself writes is ever removed: day folders named
// yyyymmdd and, inside them, files named hhnnss.jpg or hhnnss-N.jpg. Anything
// else is left where it is and reported once.
//
// The work runs in a thread of its own below the snapshots' priority, so
// removing a day of 86,400 pictures never holds up a snapshot.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "recorder/ClockGuard.h"

// Space of the file system that holds a path, in bytes: what an unprivileged
// writer may still use, and the whole size.
struct TFreeSpace {
  uint64_t Available = 0;
  uint64_t Total = 0;
};
using TFreeSpaceSource = std::function<std::optional<TFreeSpace>(const std::string& Path)>;
// statvfs; nothing when the path cannot be looked at.
std::optional<TFreeSpace> StatFreeSpace(const std::string& Path);

// "--min-free": a number of bytes or a share of the file system.
struct TMinFree {
  uint64_t Bytes = 0;
  // Used instead of Bytes when set: percent of the file system's size.
  std::optional<double> Percent;

  uint64_t Wanted(const TFreeSpace& Space) const;
  std::string Text() const;
};
// "500000", "800K", "500M", "2G" (powers of 1024) or "10%" (0 < p < 100).
bool ParseMinFree(const std::string& Text, TMinFree& Out);

// hhnnss.jpg or hhnnss-N.jpg (N from 1, no leading zero): the names the
// recorder gives its snapshots.
bool IsSnapshotFileName(const std::string& Name);
// A snapshot being written: hhnnss... ending in ".tmp".
bool IsPartialFileName(const std::string& Name);
// yyyymmdd naming a real date; the date in Day.
bool IsDayFolderName(const std::string& Name, TDateTime& Day);

struct TRetentionSettings {
  // Day folders whose last second lies more than this many days back go;
  // 0: no limit by age. Never the newest day that holds pictures, and not
  // while the clock looks wrong (see TClockGuard).
  int KeepDays = 0;
  std::optional<TMinFree> MinFree;

  bool Active() const { return KeepDays > 0 || MinFree.has_value(); }
};

// Gives the calling thread the low CPU and disk priority retention works at.
void LowerToRetentionPriority();

class TRetention {
public:
  TRetention(std::string AStoreDir, TRetentionSettings ASettings);
  ~TRetention();
  TRetention(const TRetention&) = delete;
  TRetention& operator=(const TRetention&) = delete;

  // Where report lines go, one call per line without its end; standard error
  // with the local time and Title unless replaced. Called from the worker.
  std::function<void(const std::string& Line)> Output;
  std::string Title = "recorder";
  TFreeSpaceSource FreeSpace = StatFreeSpace;
  // Seconds of a clock that never jumps; the steady clock unless replaced.
  std::function<double()> SteadySecs;
  // Called (from the worker) with the report's text when the free space is
  // short and nothing is left to remove; once until space is back.
  std::function<void(const std::string& Message)> OnNothingToFree;

  // One pass as at local time Moment: the age limit, then the free space.
  // Runs on the caller's thread; the worker calls it too.
  void Pass(TDateTime Moment);
  // A pass now and then every RecorderLimits::RetentionIntervalMs, in a
  // worker, until Stop or destruction.
  void Start();
  void Stop();

  // Snapshot files removed so far.
  uint64_t FilesRemoved() const { return FFilesRemoved.load(); }

private:
  struct TDayResult {
    uint64_t Files = 0;
    bool FolderGone = false;
  };
  // Removes our files of the folder (all, or only those named before
  // KeepFrom, "hhnnss", when given), oldest first; the folder too once empty.
  // Stops after Batch files when Batch > 0 and says whether more are left.
  TDayResult ClearDay(const std::string& Name, const std::string& KeepFrom, size_t Batch,
                      bool& More);
  // Days: the store's day folders, sorted.
  void KeepDays(TDateTime Moment, const std::vector<std::string>& Days);
  void KeepFree(TDateTime Moment);
  bool Short(TFreeSpace& Space);
  void Report(const std::string& Text);
  void Foreign(const std::string& What);

  std::string FStoreDir;
  TRetentionSettings FSettings;
  std::atomic<uint64_t> FFilesRemoved{0};
  // Things in the store that are not ours, already reported.
  std::set<std::string> FForeignSeen;
  bool FExhaustedReported = false;
  TClockGuard FClock;

  std::mutex FLock;
  std::condition_variable FWake;
  bool FStopping = false;
  std::thread FWorker;
};
