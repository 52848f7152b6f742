/*
 * Frees disk space by deleting snapshots from day folders, on a worker thread that runs a pass,
 * sleeps and runs the next. A pass sorts the store's entries into day folders and foreign things,
 * applies the age limit, then measures free space and deletes on while it is short. Both limits
 * delete through ClearDay, which lists one folder, picks the names to go and reports what it
 * leaves alone. The lock guards just the stop flag; the clock guard, the set of reported names and
 * the exhausted flag have none, so two passes must not run at once.
 */
#include "recorder/Retention.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>
#ifdef _WIN32
#include <unistd.h>

#include "platform/rtl/WideText.h"
#include "platform/rtl/WindowsHeaders.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "recorder/RecorderLimits.h"
#include "recorder/StoreIndex.h"

namespace {

// The length is checked first, so a short name is refused before any character is read: six digits
// asked of "0930" gives false.
bool Digits(const std::string& S, size_t From, size_t Count) {
  if (S.size() < From + Count)
    return false;
  for (size_t i = From; i < From + Count; ++i)
    if (S[i] < '0' || S[i] > '9')
      return false;
  return true;
}

std::string SizeText(uint64_t N) {
  const char* Units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double V = static_cast<double>(N);
  int U = 0;
  // Stops at TiB, so larger sizes show as thousands of TiB. 1536 bytes become "1.5 KiB"; below
  // 1024 the exact count is printed.
  while (V >= 1024 && U < 4) {
    V /= 1024;
    ++U;
  }
  char Out[48];
  if (U == 0)
    std::snprintf(Out, sizeof Out, "%llu bytes", static_cast<unsigned long long>(N));
  else
    std::snprintf(Out, sizeof Out, "%.1f %s", V, Units[U]);
  return Out;
}

std::string Count(uint64_t N, const char* One, const char* Many) {
  return std::to_string(N) + " " + (N == 1 ? One : Many);
}

// Entries of a directory with whether each is a directory (d_type, or a stat
// on file systems that do not fill it in).
struct TEntry {
  std::string Name;
  bool Directory = false;
  bool Regular = false;
};

#ifdef _WIN32
// The folder is named again for each removal: there are no directory handles
// to remove by. KeepFd only says the listing worked.
bool ListDir(const std::string& Path, std::vector<TEntry>& Out, int* KeepFd = nullptr) {
  WIN32_FIND_DATAW Found;
  HANDLE Find = FindFirstFileW(WideText(Path + "\\*").c_str(), &Found);
  if (Find == INVALID_HANDLE_VALUE)
    return false;
  do {
    TEntry Entry;
    Entry.Name = Utf8Text(Found.cFileName);
    if (Entry.Name == "." || Entry.Name == "..")
      continue;
    // Links and junctions are neither: they are not ours to follow or remove.
    const bool Reparse = (Found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    Entry.Directory = !Reparse && (Found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    Entry.Regular = !Reparse && !Entry.Directory;
    Out.push_back(std::move(Entry));
  } while (FindNextFileW(Find, &Found));
  FindClose(Find);
  if (KeepFd)
    *KeepFd = 0;
  return true;
}

bool RemoveIn(int, const std::string& Dir, const std::string& File) {
  return DeleteFileW(WideText(Dir + "\\" + File).c_str()) != 0;
}

void CloseDir(int) {}
#else
struct TDirCloser {
  DIR* Dir;
  ~TDirCloser() {
    if (Dir)
      closedir(Dir);
  }
};

bool ListDir(const std::string& Path, std::vector<TEntry>& Out, int* KeepFd = nullptr) {
  DIR* Dir = opendir(Path.c_str());
  if (!Dir)
    return false;
  TDirCloser Closer{Dir};
  while (dirent* E = readdir(Dir)) {
    TEntry Entry;
    Entry.Name = E->d_name;
    if (Entry.Name == "." || Entry.Name == "..")
      continue;
    unsigned char Type = E->d_type;
    // A symbolic link is not followed here, so it ends up neither directory nor regular file, just
    // as when d_type names it a link. A linked folder is therefore never cleared as a day. If the
    // stat fails, both flags stay false as well.
    if (Type == DT_UNKNOWN) {
      struct stat St;
      if (fstatat(dirfd(Dir), E->d_name, &St, AT_SYMLINK_NOFOLLOW) == 0)
        Type = S_ISDIR(St.st_mode) ? DT_DIR : S_ISREG(St.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    Entry.Directory = Type == DT_DIR;
    Entry.Regular = Type == DT_REG;
    Out.push_back(std::move(Entry));
  }
  // The closer shuts the original descriptor on return, so the caller gets a duplicate and must
  // hand it to CloseDir. If duplication fails the caller gets -1, and RemoveIn then refuses each
  // file.
  if (KeepFd)
    *KeepFd = fcntl(dirfd(Dir), F_DUPFD_CLOEXEC, 0);
  return true;
}

// Removing relative to the open folder keeps the deletion in the folder that was listed, even if
// its path is renamed or replaced meanwhile. Flag 0 makes unlinkat refuse directories.
bool RemoveIn(int Fd, const std::string&, const std::string& File) {
  return Fd >= 0 && unlinkat(Fd, File.c_str(), 0) == 0;
}

void CloseDir(int Fd) {
  if (Fd >= 0)
    close(Fd);
}
#endif

// Whether a day folder holds at least one snapshot. Stops at the first: a
// full day is 86,400 names.
bool HoldsSnapshot(const std::string& Path) {
#ifdef _WIN32
  std::vector<TEntry> Entries;
  ListDir(Path, Entries);
  for (const TEntry& E : Entries)
    if (E.Regular && IsSnapshotFileName(E.Name))
      return true;
  return false;
#else
  DIR* Dir = opendir(Path.c_str());
  if (!Dir)
    return false;
  TDirCloser Closer{Dir};
  // An unknown type is accepted on the name alone, which spares a stat.
  while (dirent* E = readdir(Dir))
    if (IsSnapshotFileName(E->d_name) && (E->d_type == DT_REG || E->d_type == DT_UNKNOWN))
      return true;
  return false;
#endif
}

// Callers pass names IsDayFolderName has already accepted, so its result is not looked at.
TDateTime DayOf(const std::string& Name) {
  TDateTime Day = 0;
  IsDayFolderName(Name, Day);
  return Day;
}

} // namespace

std::optional<TFreeSpace> StatFreeSpace(const std::string& Path) {
#ifdef _WIN32
  ULARGE_INTEGER Available, Total;
  if (!GetDiskFreeSpaceExW(WideText(Path).c_str(), &Available, &Total, nullptr))
    return std::nullopt;
  return TFreeSpace{Available.QuadPart, Total.QuadPart};
#else
  struct statvfs St;
  if (statvfs(Path.c_str(), &St) != 0)
    return std::nullopt;
  // Block counts are in units of f_frsize; widening before the multiplication keeps large file
  // systems from overflowing where the count type is 32 bits.
  return TFreeSpace{static_cast<uint64_t>(St.f_bavail) * St.f_frsize,
                    static_cast<uint64_t>(St.f_blocks) * St.f_frsize};
#endif
}

uint64_t TMinFree::Wanted(const TFreeSpace& Space) const {
  // Rounded up, so the share is never undercut by a fraction: 10% of 1005 bytes is 100.5 and asks
  // for 101.
  if (Percent)
    return static_cast<uint64_t>(std::ceil(static_cast<double>(Space.Total) * *Percent / 100.0));
  return Bytes;
}

std::string TMinFree::Text() const {
  if (Percent) {
    char Out[32];
    std::snprintf(Out, sizeof Out, "%g%%", *Percent);
    return Out;
  }
  return SizeText(Bytes);
}

// Splits the text into a leading number and a suffix. Out is written only on success, so a
// caller's earlier value survives a refused text.
bool ParseMinFree(const std::string& Text, TMinFree& Out) {
  if (Text.empty() || Text.size() > 24)
    return false;
  size_t End = 0;
  while (End < Text.size() && ((Text[End] >= '0' && Text[End] <= '9') || Text[End] == '.'))
    ++End;
  const std::string Number = Text.substr(0, End);
  const std::string Suffix = Text.substr(End);
  if (Number.empty() || Number.front() == '.' || Number.back() == '.' ||
      std::count(Number.begin(), Number.end(), '.') > 1)
    return false;
  TMinFree Result;
  if (Suffix == "%") {
    const double P = std::stod(Number);
    if (!(P > 0 && P < 100))
      return false;
    Result.Percent = P;
  } else {
    // Whole numbers only: a byte count with a fraction is a typing mistake.
    if (Number.find('.') != std::string::npos || Number.size() > 19)
      return false;
    // At most 19 digits reach this point, and those fit in 64 bits, so stoull cannot throw for
    // range.
    unsigned long long V = std::stoull(Number);
    int Shift = 0;
    if (Suffix == "K" || Suffix == "k")
      Shift = 10;
    else if (Suffix == "M" || Suffix == "m")
      Shift = 20;
    else if (Suffix == "G" || Suffix == "g")
      Shift = 30;
    else if (!Suffix.empty())
      return false;
    // Checked before shifting, so no bits are lost and the result stays below 2^63. With "G" the
    // largest number accepted is 8589934591; "500M" gives 500 << 20 = 524288000.
    if (V == 0 || V > (~0ULL >> Shift) >> 1)
      return false;
    Result.Bytes = V << Shift;
  }
  Out = Result;
  return true;
}

// Only the shape is checked, not the time, so 999999.jpg passes. In "093005-12.jpg" the number
// runs from position 7 to 9 and the rest must be exactly ".jpg"; "093005-.jpg", "093005-0.jpg" and
// "093005.jpg.bak" are refused.
bool IsSnapshotFileName(const std::string& Name) {
  if (!Digits(Name, 0, 6))
    return false;
  size_t Pos = 6;
  if (Pos < Name.size() && Name[Pos] == '-') {
    ++Pos;
    const size_t From = Pos;
    while (Pos < Name.size() && Name[Pos] >= '0' && Name[Pos] <= '9')
      ++Pos;
    if (Pos == From || Name[From] == '0' || Pos - From > 9)
      return false;
  }
  return Name.compare(Pos, std::string::npos, ".jpg") == 0;
}

bool IsPartialFileName(const std::string& Name) {
  constexpr size_t Suffix = 4;
  // Something must stand between the digits and the suffix: "093005.tmp" has 10 characters and is
  // refused, "093005.jpg.tmp" passes.
  return Digits(Name, 0, 6) && Name.size() > 6 + Suffix &&
         Name.compare(Name.size() - Suffix, Suffix, ".tmp") == 0;
}

bool IsDayFolderName(const std::string& Name, TDateTime& Day) {
  // The digit check comes before the conversions, because stoi would throw on a name without
  // digits.
  return Name.size() == 8 && Digits(Name, 0, 8) &&
         TryEncodeDate(std::stoi(Name.substr(0, 4)), std::stoi(Name.substr(4, 2)),
                       std::stoi(Name.substr(6, 2)), Day);
}

// The default Output captures this and reads Title at each call, so a Title set after construction
// still shows. The worker reads these callbacks without a lock; replace them before Start.
TRetention::TRetention(std::string AStoreDir, TRetentionSettings ASettings)
    : FStoreDir(std::move(AStoreDir)), FSettings(ASettings) {
  SteadySecs = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  Output = [this](const std::string& Text) {
    const std::string Line =
        FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()) + " " + Title + ": " + Text + "\n";
    std::fwrite(Line.data(), 1, Line.size(), stderr);
    std::fflush(stderr);
  };
}

// The worker uses the members, and destroying a thread that is still joinable ends the process, so
// it is joined first.
TRetention::~TRetention() {
  Stop();
}

void TRetention::Report(const std::string& Text) {
  if (Output)
    Output(Text);
}

void TRetention::Foreign(const std::string& What) {
  // The set is never emptied: a thing that disappears and comes back is not reported again during
  // this object's life.
  if (FForeignSeen.insert(What).second)
    Report("left in the store, not written by the recorder: " + What);
}

// An empty KeepFrom means the whole day may go, half-written files and folder included; a given
// one marks the current day, whose folder is never removed here. A folder that cannot be listed
// gives zero files and no more to do.
TRetention::TDayResult TRetention::ClearDay(const std::string& Name, const std::string& KeepFrom,
                                            size_t Batch, bool& More) {
  TDayResult Result;
  More = false;
  const std::string Path = FStoreDir + "/" + Name;
  std::vector<TEntry> Entries;
  int Fd = -1;
  if (!ListDir(Path, Entries, &Fd))
    return Result;
  std::vector<std::string> Ours;
  size_t Others = 0;
  for (const TEntry& E : Entries) {
    if (E.Regular && IsSnapshotFileName(E.Name)) {
      // Six digits compare as text in time order. With KeepFrom "101500", 101459.jpg goes while
      // 101500.jpg and 101500-1.jpg stay.
      if (KeepFrom.empty() || E.Name.compare(0, 6, KeepFrom) < 0)
        Ours.push_back(E.Name);
    } else if (E.Regular && IsPartialFileName(E.Name)) {
      // A snapshot being written: in the current day it may be in flight and
      // stays; in a past day a crash left it.
      if (KeepFrom.empty())
        Ours.push_back(E.Name);
    } else {
      // One foreign name per call is enough for the report, but the count also keeps the folder
      // from being removed below.
      if (Others++ == 0)
        Foreign(Name + "/" + E.Name);
    }
  }
  // Names sort by the time of day; a repeated time's -N files after the first.
  std::sort(Ours.begin(), Ours.end());
  // Counts names not yet tried. A failed removal lowers it too, so More cannot stay true because
  // of a file that will not go. With 600 files and a batch of 256, 344 are left after the first
  // call if all removals succeed.
  size_t Left = Ours.size();
  for (const std::string& File : Ours) {
    if (Batch > 0 && Result.Files == Batch)
      break;
    if (RemoveIn(Fd, Path, File))
      ++Result.Files;
    --Left;
  }
  CloseDir(Fd);
  FFilesRemoved += Result.Files;
  More = Left > 0;
  // Only a folder with nothing left in it goes; rmdir refuses any other.
  if (KeepFrom.empty() && Others == 0 && !More && rmdir(Path.c_str()) == 0)
    Result.FolderGone = true;
  return Result;
}

// With KeepDays 7 and Moment on 20240315, folder 20240307 is old (its following day, the 8th, is
// not after 15 - 7) and 20240308 stays.
void TRetention::KeepDays(TDateTime Moment, const std::vector<std::string>& Days) {
  const TDateTime Today = std::floor(Moment);
  // The folder's last second is KeepDays days back once the day after it is.
  auto Old = [&](const std::string& Name) { return DayOf(Name) + 1 <= Today - FSettings.KeepDays; };
  std::string NewestPast;
  std::string NewestFuture;
  // Walks back from the newest day, so the first future day met is the latest one. It stops at the
  // first past day with a snapshot, which saves opening the older folders.
  for (auto It = Days.rbegin(); It != Days.rend(); ++It) {
    const TDateTime Day = DayOf(*It);
    if (Day > Today && NewestFuture.empty())
      NewestFuture = *It;
    if (Day < Today && HoldsSnapshot(FStoreDir + "/" + *It)) {
      NewestPast = *It;
      break;
    }
  }
  std::string Line;
  // A 0 stands for no such day. The guard's line is reported whether or not it trusts the clock.
  const bool Trusted = FClock.Trusted(
      Moment, SteadySecs ? SteadySecs() : 0, NewestPast.empty() ? 0 : DayOf(NewestPast),
      !NewestPast.empty() && Old(NewestPast), NewestFuture.empty() ? 0 : DayOf(NewestFuture), Line);
  if (!Line.empty())
    Report(Line);
  // This holds back removal by age alone; KeepFree does not ask the clock guard and still runs in
  // the same pass.
  if (!Trusted)
    return;
  // Whatever the clock says, the newest day that holds pictures stays.
  std::string Newest;
  // Unlike the search above, today and future days count here. If pictures stopped months ago, the
  // last folder holding some is kept although it is past the limit.
  for (auto It = Days.rbegin(); It != Days.rend() && Newest.empty(); ++It)
    if (HoldsSnapshot(FStoreDir + "/" + *It))
      Newest = *It;
  for (const std::string& Name : Days) {
    if (!Old(Name) || Name == Newest)
      continue;
    bool More = false;
    // If no file was removed and the folder stays, neither line is written, so a folder holding
    // just foreign files does not repeat a report every pass.
    const TDayResult R = ClearDay(Name, "", 0, More);
    if (R.FolderGone)
      Report("removed day " + Name + ": " + Count(R.Files, "snapshot", "snapshots") +
             " (older than " + Count(static_cast<uint64_t>(FSettings.KeepDays), "day", "days") +
             ")");
    else if (R.Files > 0)
      Report("removed " + Count(R.Files, "snapshot", "snapshots") + " of day " + Name +
             " (older than " + Count(static_cast<uint64_t>(FSettings.KeepDays), "day", "days") +
             "); the folder stays for what else it holds");
  }
}

// Needs MinFree to be set, which Pass checks before calling KeepFree. An unknown free space counts
// as not short, so nothing is deleted without a measurement; exactly the wanted amount is enough.
bool TRetention::Short(TFreeSpace& Space) {
  std::optional<TFreeSpace> Now = FreeSpace ? FreeSpace(FStoreDir) : std::nullopt;
  if (!Now)
    return false;
  Space = *Now;
  return Space.Available < FSettings.MinFree->Wanted(Space);
}

void TRetention::KeepFree(TDateTime Moment) {
  TFreeSpace Space;
  if (!Short(Space)) {
    FExhaustedReported = false;
    return;
  }
  const std::string Why = "free space below " + FSettings.MinFree->Text();
  const TDateTime Today = std::floor(Moment);
  std::vector<TEntry> Entries;
  // Listed afresh, since KeepDays may have removed folders after Pass made its list.
  if (!ListDir(FStoreDir, Entries))
    return;
  std::vector<std::string> Older;
  std::vector<std::string> Later;
  std::string TodayName;
  for (const TEntry& E : Entries) {
    TDateTime Day;
    if (E.Directory && IsDayFolderName(E.Name, Day)) {
      if (Day < Today)
        Older.push_back(E.Name);
      else if (Day == Today)
        TodayName = E.Name;
      else
        Later.push_back(E.Name);
    }
  }
  std::sort(Older.begin(), Older.end());
  // Days later than today were named by a clock that ran ahead: they are
  // older than what is being written now, but younger than the past days.
  std::sort(Later.begin(), Later.end());
  // With today 20240315 and folders 20240313, 20240314 and 20240320, the order is 13, 14, 20, and
  // today's folder comes last.
  Older.insert(Older.end(), Later.begin(), Later.end());
  // Whole days first: a day folder that is only half there helps nobody.
  for (const std::string& Name : Older) {
    bool More = false;
    // No newest day is spared here, unlike in KeepDays: while space stays short, every past or
    // future day is cleared. Space is measured after each one, so no more days go than needed.
    const TDayResult R = ClearDay(Name, "", 0, More);
    if (R.FolderGone)
      Report("removed day " + Name + ": " + Count(R.Files, "snapshot", "snapshots") + " (" + Why +
             ")");
    else if (R.Files > 0)
      Report("removed " + Count(R.Files, "snapshot", "snapshots") + " of day " + Name + " (" + Why +
             "); the folder stays for what else it holds");
    if (!Short(Space))
      return;
  }
  // Then the current day, oldest first, never its newest hour.
  if (!TodayName.empty()) {
    const TDateTime ProtectFrom = Moment - RecorderLimits::RetentionProtectedSecs / SecsPerDay;
    // Before one in the morning the protected hour reaches into yesterday, so nothing of today may
    // go. At 10:15:00 KeepFrom becomes "091500".
    if (ProtectFrom >= Today) {
      const std::string KeepFrom = FormatDateTime("hh", ProtectFrom) +
                                   FormatDateTime("nn", ProtectFrom) +
                                   FormatDateTime("ss", ProtectFrom);
      uint64_t Removed = 0;
      bool More = true;
      bool Enough = false;
      while (More) {
        const TDayResult R =
            ClearDay(TodayName, KeepFrom, RecorderLimits::RetentionFileBatch, More);
        Removed += R.Files;
        // A batch that removed nothing ends the loop, as another would fare no better. If space is
        // still short, Enough stays false and control falls through to the exhausted report.
        if (R.Files == 0 || !Short(Space)) {
          Enough = !Short(Space);
          break;
        }
      }
      if (Removed > 0)
        Report("removed the " + Count(Removed, "oldest snapshot", "oldest snapshots") +
               " of today, " + TodayName + " (" + Why + ")");
      if (Enough)
        return;
    }
  }
  // Without this flag every pass of a full disk would repeat the report and the callback. It is
  // cleared when a later pass starts with enough space.
  if (!FExhaustedReported) {
    FExhaustedReported = true;
    const std::string Text = "the store's file system has " + SizeText(Space.Available) +
                             " free, below " + FSettings.MinFree->Text() +
                             ", and no snapshot is left to remove (the current day's newest "
                             "hour is kept)";
    Report(Text);
    if (OnNothingToFree)
      OnNothingToFree(Text);
  }
}

void TRetention::Pass(TDateTime Moment) {
  std::vector<TEntry> Entries;
  std::vector<std::string> Days;
  // A plain file or a link named like a date is not a day and is reported as foreign. Names
  // starting with a dot are passed over silently. If the listing fails, Days stays empty.
  if (ListDir(FStoreDir, Entries)) {
    for (const TEntry& E : Entries) {
      TDateTime Day;
      if (E.Directory && IsDayFolderName(E.Name, Day))
        Days.push_back(E.Name);
      else if (E.Name[0] != '.' && !IsViewerName(E.Name))
        Foreign(E.Name);
    }
  }
  // Text order of yyyymmdd is date order, which KeepDays relies on when it walks from the end.
  std::sort(Days.begin(), Days.end());
  if (FSettings.KeepDays > 0)
    KeepDays(Moment, Days);
  // Runs second, so space freed by the age limit counts before younger days are touched.
  if (FSettings.MinFree)
    KeepFree(Moment);
}

void LowerToRetentionPriority() {
  // The snapshots come first: this thread yields the CPU and the disk to
  // them, but not so far that a busy machine starves it while the disk
  // fills (at nice 19 and the idle disk class a loaded machine took minutes
  // over one day folder).
#ifdef _WIN32
  // Windows has no separate disk priority for a thread short of its
  // background mode, which is the starving idle class.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#else
  // Linux keeps niceness per thread, so giving this thread's id leaves the others unchanged. The
  // results of both calls are ignored: on failure the thread simply works at its former priority.
  const pid_t Tid = static_cast<pid_t>(syscall(SYS_gettid));
  setpriority(PRIO_PROCESS, static_cast<id_t>(Tid), RecorderLimits::RetentionNice);
  constexpr int IoprioWhoProcess = 1, IoprioClassBestEffort = 2, IoprioClassShift = 13;
  constexpr int IoprioLowest = 7;
  syscall(SYS_ioprio_set, IoprioWhoProcess, Tid,
          (IoprioClassBestEffort << IoprioClassShift) | IoprioLowest);
#endif
}

void TRetention::Start() {
  // Assigning to a running std::thread would end the process, so a second Start does nothing.
  // After Stop the thread is joined and Start works again.
  if (FWorker.joinable() || !FSettings.Active())
    return;
  FStopping = false;
  FWorker = std::thread([this] {
    LowerToRetentionPriority();
    std::unique_lock<std::mutex> Lock(FLock);
    while (!FStopping) {
      // The lock is released during the pass so that Stop can set its flag meanwhile. Pass does
      // not look at the flag, so Stop waits for a pass under way to finish.
      Lock.unlock();
      // An exception leaving the thread function would end the whole program; caught here, it
      // costs one pass.
      try {
        Pass(Now());
      } catch (const std::exception& E) {
        Report(std::string("retention pass failed: ") + E.what());
      }
      Lock.lock();
      // The interval counts from the end of a pass, so a long one delays the next. The predicate
      // ends the wait at once if the flag was set during the pass.
      FWake.wait_for(Lock, std::chrono::milliseconds(RecorderLimits::RetentionIntervalMs),
                     [this] { return FStopping; });
    }
  });
}

void TRetention::Stop() {
  {
    // Setting the flag under the lock keeps it from slipping between the worker's check and its
    // sleep, where the wake-up would be lost. Stop must not be called from the worker's callbacks,
    // since a thread cannot join itself.
    std::lock_guard<std::mutex> Lock(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  if (FWorker.joinable())
    FWorker.join();
}
