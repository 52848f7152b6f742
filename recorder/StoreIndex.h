// The store's own viewer: index.html at the store root and the small index
// files it reads through <script src> (which works from file:// too), kept in
// the folder index/ beside the day folders:
//
//   index/days.js          netcamIndex.days({"20261214":86400,...});  closed days
//   index/open.js          netcamIndex.open({"20261215":51234});      days being filled
//   index/20261214.js      a closed day: netcamIndex.day("20261214",86400); then
//                          one netcamIndex.hour(...) line per hour with pictures
//   index/20261215-14.js   one hour of a day being filled: netcamIndex.hour(...)
//
// netcamIndex.hour("20261215",14,BITS,EXTRA): BITS says which seconds of the
// hour (0..3599) have hhnnss.jpg, as ranges "0-1799,1801-3599" or, when that is
// shorter, "~" and the base64 of a 450-byte bitmap (second s is bit s%8 of
// byte s/8). EXTRA lists the seconds that also have -1 ... -N files, as
// "s-t:N,u:M" (empty when none).
//
// Pictures reach the index as they are stored (Added, on the snapshot's
// thread: a bit set under a lock); a worker writes the files of the hours
// that changed every IntervalMs, so the disk sees at most a few hundred bytes
// a minute. A day is written as one file once it is over. At start the worker
// indexes the days the index does not know yet (another program's files, an
// older version's store, a day whose folder changed since its file was made)
// before it writes anything else; nothing of this runs on the snapshot's
// thread.
#pragma once

#include <array>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ViewerLimits {
// The index files of the hours that got pictures are written this often: a
// new picture shows on the page's timeline at most this late. A camera that
// misses every other second makes an hour file of about 650 bytes, so the
// index never writes more than about 1.5 KiB a minute.
constexpr int IndexIntervalMs = 30000;
constexpr int SecondsPerDay = 86400;
constexpr int SecondsPerHour = 3600;
} // namespace ViewerLimits

inline constexpr const char* ViewerPageName = "index.html";
inline constexpr const char* IndexFolderName = "index";
inline constexpr const char* LatestPictureName = "latest.jpg";

// index.html, index/ and latest.jpg: what the viewer keeps in the store root
// beside the day folders (retention leaves them alone and does not report them).
bool IsViewerName(const std::string& Name);

// The page as built into the program.
std::string ViewerPage();

// Writes Text to Path through a temporary file beside it and a rename, so a
// reader sees the old or the new file, never a part. False when it fails
// (nothing partial stays).
bool WriteFileAtomically(const std::string& Path, const std::string& Text);

// hhnnss.jpg or hhnnss-N.jpg of a real time of day: its second of the day
// and N (0 for hhnnss.jpg).
bool ParseSnapshotName(const std::string& Name, int& Second, int& N);

// Which pictures one day holds: a bit per second for hhnnss.jpg, and the
// highest N of hhnnss-N.jpg for the seconds that have such files.
struct TDayPictures {
  std::bitset<ViewerLimits::SecondsPerDay> Has;
  std::map<int, int> Extra;

  // A snapshot file name; false (nothing recorded) for other names.
  bool AddName(const std::string& Name);
  void Add(int Second, int N);
  void Merge(const TDayPictures& Other);
  uint64_t Count() const;
  // The hour's index line for day Day, empty when the hour has no picture.
  std::string HourLine(const std::string& Day, int Hour) const;
};

class TStoreIndex {
public:
  // StoreDir: the store root as a real path.
  explicit TStoreIndex(std::string AStoreDir);
  ~TStoreIndex();
  TStoreIndex(const TStoreIndex&) = delete;
  TStoreIndex& operator=(const TStoreIndex&) = delete;

  // A picture stored as Path (a real path ending in yyyymmdd/hhnnss[-N].jpg);
  // other paths are ignored. Cheap, never throws: called on every tick.
  void Added(const std::string& Path) noexcept;

  // Writes the page, indexes what the index does not know yet, then keeps
  // writing in a worker until Stop.
  void Start();
  // Ends the worker after writing what is pending.
  void Stop();
  // What Start's worker does once: the page and the start scan (first call
  // only), then the pending writes, on the caller's thread. Today is the
  // local day (yyyymmdd) at the time of the call.
  void Update(const std::string& Today);

  int IntervalMs = ViewerLimits::IndexIntervalMs;
  // A line of report (a write that failed); standard error unless replaced.
  std::function<void(const std::string& Line)> Output;

private:
  struct TOpenDay {
    TDayPictures Pictures;
    std::set<int> DirtyHours;
    bool NeedScan = true;
  };
  void StartScan(const std::string& Today);
  bool ScanDay(const std::string& Day, TDayPictures& Out) const;
  void CloseDay(const std::string& Day, const TDayPictures& Pictures);
  void MadeAgain();
  void ForgetRemovedDays();
  void WriteIndexFile(const std::string& Name, const std::string& Text);
  std::string IndexPath(const std::string& Name) const;
  void Report(const std::string& Text);

  std::string FStoreDir;
  bool FStarted = false;

  // Shared with Added.
  std::mutex FLock;
  std::map<std::string, TOpenDay> FOpen;

  // The worker's own.
  std::map<std::string, uint64_t> FClosed;
  std::string FDaysWritten;
  std::string FOpenWritten;
  std::set<std::string> FReported;

  std::mutex FWorkerLock;
  std::condition_variable FWake;
  bool FStopping = false;
  std::thread FWorker;
};
