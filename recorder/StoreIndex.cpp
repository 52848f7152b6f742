/*
 * Keeps a web viewer's index in step with the pictures in a store's day folders. Added marks a
 * picture's second and hour in the open day under FLock. The worker's Update reads the folders of
 * days it has not scanned, merges them with those marks, and writes the changed hours, the days
 * that ended and the two lists of counts. What Update writes is copied out under FLock and written
 * after the lock is released, so storing a picture doesn't wait for the index's disk work. The
 * closed days, the last written lists and the reported texts have no lock, so they must stay with
 * the thread that runs Update.
 */
#include "recorder/StoreIndex.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#ifdef _WIN32
#include <process.h>

#include "platform/rtl/WindowsHeaders.h"
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "http/IdCoder3To4.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/WideText.h"
#include "recorder/Retention.h"
#include "recorder/Unit1.h"

namespace fs = std::filesystem;

extern const unsigned char NetcamViewerPage[];
extern const std::size_t NetcamViewerPageSize;

namespace {

int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

// Throws when the part holds no number, so callers check the name's form first.
int Number(const std::string& S, size_t From, size_t Count) {
  return std::stoi(S.substr(From, Count));
}

// "a-b" or "a" for a run of seconds from A to B.
void AppendRange(std::string& Out, int A, int B) {
  if (!Out.empty())
    Out += ',';
  Out += std::to_string(A);
  if (B > A)
    Out += "-" + std::to_string(B);
}

bool IsDay(const std::string& Name) {
  TDateTime Day;
  return IsDayFolderName(Name, Day);
}

// Day names of the store's day folders.
std::vector<std::string> DayFolders(const std::string& StoreDir) {
  std::vector<std::string> Days;
  std::error_code Ec;
  // The error-code forms make a missing or unreadable store end the loop instead of throwing.
  for (fs::directory_iterator It(PathOf(StoreDir), Ec), End; !Ec && It != End; It.increment(Ec)) {
    std::error_code DirEc;
    const std::string Name = TextOf(It->path().filename());
    if (IsDay(Name) && It->is_directory(DirEc))
      Days.push_back(Name);
  }
  return Days;
}

// The count a closed day's file states on its first line, or -1.
int64_t StatedCount(const std::string& Path, const std::string& Day) {
  std::ifstream In(PathOf(Path), std::ios::binary);
  std::string Line;
  if (!In || !std::getline(In, Line))
    return -1;
  // Must match what DayLine writes, character for character; change the two together, or closed
  // days are scanned again at each start.
  const std::string Head = "netcamIndex.day(\"" + Day + "\",";
  if (Line.compare(0, Head.size(), Head) != 0)
    return -1;
  int64_t Count = 0;
  size_t Pos = Head.size();
  const size_t From = Pos;
  // At most 7 digits are taken, so Count cannot overflow; an eighth digit then fails the
  // comparison with ");" and gives -1.
  while (Pos < Line.size() && Line[Pos] >= '0' && Line[Pos] <= '9' && Pos - From < 7)
    Count = Count * 10 + (Line[Pos++] - '0');
  return Pos > From && Line.compare(Pos, std::string::npos, ");") == 0 ? Count : -1;
}

std::string DayLine(const std::string& Day, uint64_t Count) {
  return "netcamIndex.day(\"" + Day + "\"," + std::to_string(Count) + ");\n";
}

// {"20261214":86400,...}
std::string CountsObject(const std::map<std::string, uint64_t>& Days) {
  std::string Out = "{";
  for (const auto& [Day, Count] : Days) {
    if (Out.size() > 1)
      Out += ',';
    Out += "\"" + Day + "\":" + std::to_string(Count);
  }
  return Out + "}";
}

} // namespace

// Second and N are set only on success. "143005-2.jpg" gives N = 2 (12 characters less 7 in front
// and 4 of ".jpg" leave one digit) and Second = 14*3600 + 30*60 + 5 = 52205.
bool ParseSnapshotName(const std::string& Name, int& Second, int& N) {
  if (!IsSnapshotFileName(Name))
    return false;
  const int H = Number(Name, 0, 2), M = Number(Name, 2, 2), S = Number(Name, 4, 2);
  if (H > 23 || M > 59 || S > 59)
    return false;
  N = Name[6] == '-' ? std::stoi(Name.substr(7, Name.size() - 7 - 4)) : 0;
  Second = H * 3600 + M * 60 + S;
  return true;
}

std::string ViewerPage() {
  return std::string(reinterpret_cast<const char*>(NetcamViewerPage), NetcamViewerPageSize);
}

bool IsViewerName(const std::string& Name) {
  return Name == ViewerPageName || Name == IndexFolderName || Name == LatestPictureName;
}

bool WriteFileAtomically(const std::string& Path, const std::string& Text) {
  const fs::path Target(PathOf(Path));
  // The leading dot, the target's name and ".tmp" are what StartScan looks for when it removes
  // leftovers. The process id keeps two programs writing the same target out of each other's
  // partial file.
  const fs::path Partial = Target.parent_path() / ("." + TextOf(Target.filename()) + "." +
                                                   std::to_string(ProcessId()) + ".tmp");
  {
    std::ofstream Out(Partial, std::ios::binary | std::ios::trunc);
    Out.write(Text.data(), static_cast<std::streamsize>(Text.size()));
    // Closed before the test, because buffered bytes may reach the disk only here and a full disk
    // shows no earlier; Windows also needs the file closed before the rename.
    Out.close();
    if (!Out) {
      std::error_code Ec;
      fs::remove(Partial, Ec);
      return false;
    }
  }
  std::error_code Ec;
  // Replaces the old file in one step on both systems.
  fs::rename(Partial, Target, Ec);
  if (Ec) {
    fs::remove(Partial, Ec);
    return false;
  }
  return true;
}

bool TDayPictures::AddName(const std::string& Name) {
  int Second = 0, N = 0;
  if (!ParseSnapshotName(Name, Second, N))
    return false;
  Add(Second, N);
  return true;
}

// Adding the same picture twice changes nothing, and the order of calls doesn't matter: a bit is
// set or the highest N is kept. A second outside the day is dropped before it can reach the
// bitset, whose set would throw.
void TDayPictures::Add(int Second, int N) {
  if (Second < 0 || Second >= ViewerLimits::SecondsPerDay)
    return;
  if (N == 0) {
    Has.set(static_cast<size_t>(Second));
  } else {
    int& Highest = Extra[Second];
    if (N > Highest)
      Highest = N;
  }
}

// A union, so a picture that came through both Added and a folder scan counts once.
void TDayPictures::Merge(const TDayPictures& Other) {
  Has |= Other.Has;
  for (const auto& [Second, N] : Other.Extra)
    Add(Second, N);
}

// The highest N stands for N files, -1 to -N: a second with its plain picture and N = 3 counts as
// 4.
uint64_t TDayPictures::Count() const {
  uint64_t Total = Has.count();
  for (const auto& [Second, N] : Extra)
    Total += static_cast<uint64_t>(N);
  return Total;
}

// Builds the ranges and the bitmap in one pass and picks the shorter at the end. Seconds are
// written relative to the hour: with Hour 14, First is 50400 and second 52205 becomes 1805.
std::string TDayPictures::HourLine(const std::string& Day, int Hour) const {
  const int First = Hour * ViewerLimits::SecondsPerHour;
  std::string Ranges;
  bool Any = false;
  std::string Bitmap(ViewerLimits::SecondsPerHour / 8, '\0');
  for (int S = 0; S < ViewerLimits::SecondsPerHour;) {
    if (!Has[static_cast<size_t>(First + S)]) {
      ++S;
      continue;
    }
    const int From = S;
    while (S < ViewerLimits::SecondsPerHour && Has[static_cast<size_t>(First + S)]) {
      // Second 10 of the hour is bit 2 of byte 1.
      Bitmap[static_cast<size_t>(S / 8)] |= static_cast<char>(1 << (S % 8));
      ++S;
    }
    AppendRange(Ranges, From, S - 1);
    Any = true;
  }
  std::string Extras;
  // Extra is sorted by second, so the hour's entries lie together from here on. Seconds 1805 and
  // 1806, both with N = 2, become "1805-1806:2".
  for (auto It = Extra.lower_bound(First);
       It != Extra.end() && It->first < First + ViewerLimits::SecondsPerHour;) {
    // A run of seconds with the same highest N, as a repeated hour makes.
    const int From = It->first, N = It->second;
    int To = From;
    ++It;
    while (It != Extra.end() && It->first == To + 1 && It->second == N &&
           It->first < First + ViewerLimits::SecondsPerHour) {
      To = It->first;
      ++It;
    }
    if (!Extras.empty())
      Extras += ',';
    Extras += std::to_string(From - First);
    if (To > From)
      Extras += "-" + std::to_string(To - First);
    Extras += ":" + std::to_string(N);
    Any = true;
  }
  if (!Any)
    return "";
  // 450 bytes make 600 base64 characters, 601 with the "~", so the bitmap is taken once the ranges
  // need more than 601. An hour with extras alone keeps its empty range text.
  const std::string Packed = "~" + EncodeBase64(Bitmap);
  return "netcamIndex.hour(\"" + Day + "\"," + std::to_string(Hour) + ",\"" +
         (Packed.size() < Ranges.size() ? Packed : Ranges) + "\",\"" + Extras + "\");\n";
}

TStoreIndex::TStoreIndex(std::string AStoreDir) : FStoreDir(std::move(AStoreDir)) {
  Output = [](const std::string& Text) {
    const std::string Line = FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()) + " viewer: " + Text;
    std::fprintf(stderr, "%s\n", Line.c_str());
    std::fflush(stderr);
  };
}

// Destroying a thread that is still joinable would end the program, so the worker is joined first.
TStoreIndex::~TStoreIndex() {
  Stop();
}

void TStoreIndex::Report(const std::string& Text) {
  // Once per kind of failure: a store that cannot be written says so every
  // second through the snapshots already.
  if (FReported.insert(Text).second && Output)
    Output(Text);
}

std::string TStoreIndex::IndexPath(const std::string& Name) const {
  return FStoreDir + "/" + IndexFolderName + "/" + Name;
}

void TStoreIndex::WriteIndexFile(const std::string& Name, const std::string& Text) {
  std::error_code Ec;
  // Repeated for each file, as the folder may be removed while the recorder runs. Its error isn't
  // looked at: the write below fails then and reports it.
  fs::create_directories(PathOf(FStoreDir + "/" + IndexFolderName), Ec);
  if (!WriteFileAtomically(IndexPath(Name), Text))
    Report("cannot write the viewer's index file " + IndexPath(Name));
}

void TStoreIndex::Added(const std::string& Path) noexcept {
  try {
    const fs::path P(PathOf(Path));
    const std::string Day = TextOf(P.parent_path().filename());
    int Second = 0, N = 0;
    if (!IsDay(Day) || !ParseSnapshotName(TextOf(P.filename()), Second, N))
      return;
    std::lock_guard<std::mutex> Lock(FLock);
    // A day not yet known is created here with NeedScan set, so the next Update also reads the
    // pictures its folder already held.
    TOpenDay& Open = FOpen[Day];
    Open.Pictures.Add(Second, N);
    Open.DirtyHours.insert(Second / ViewerLimits::SecondsPerHour);
  } catch (...) {
    // Only memory can run out here; the start scan of the next run fills the gap.
  }
}

bool TStoreIndex::ScanDay(const std::string& Day, TDayPictures& Out) const {
  std::error_code Ec;
  fs::directory_iterator It(PathOf(FStoreDir + "/" + Day), Ec);
  if (Ec)
    return false;
  for (fs::directory_iterator End; !Ec && It != End; It.increment(Ec)) {
    std::error_code FileEc;
    if (It->is_regular_file(FileEc))
      Out.AddName(TextOf(It->path().filename()));
  }
  return true;
}

// Writes the day's file before removing its hour files, so a stop in between leaves the hours
// indexed twice rather than not at all.
void TStoreIndex::CloseDay(const std::string& Day, const TDayPictures& Pictures) {
  std::string Text = DayLine(Day, Pictures.Count());
  for (int Hour = 0; Hour < 24; ++Hour)
    Text += Pictures.HourLine(Day, Hour);
  WriteIndexFile(Day + ".js", Text);
  FClosed[Day] = Pictures.Count();
  std::error_code Ec;
  for (int Hour = 0; Hour < 24; ++Hour)
    fs::remove(PathOf(IndexPath(Day + "-" + (Hour < 10 ? "0" : "") + std::to_string(Hour) + ".js")),
               Ec);
}

void TStoreIndex::StartScan(const std::string& Today) {
  const std::string Page = FStoreDir + "/" + ViewerPageName;
  {
    std::ifstream In(PathOf(Page), std::ios::binary);
    const std::string Old((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    if (Old != ViewerPage() && !WriteFileAtomically(Page, ViewerPage()))
      Report("cannot write the viewer page " + Page);
  }
  std::error_code Ec;
  // A crash's half-written page or latest.jpg.
  for (fs::directory_iterator It(PathOf(FStoreDir), Ec), End; !Ec && It != End; It.increment(Ec)) {
    const std::string Name = TextOf(It->path().filename());
    std::error_code RemoveEc;
    for (const std::string Own : {ViewerPageName, LatestPictureName})
      if (Name.rfind("." + Own + ".", 0) == 0 && Name.size() > 4 &&
          Name.compare(Name.size() - 4, 4, ".tmp") == 0)
        fs::remove(It->path(), RemoveEc);
  }
  Ec.clear();
  // A crash's half-written index files.
  for (fs::directory_iterator It(PathOf(FStoreDir + "/" + IndexFolderName), Ec), End;
       !Ec && It != End; It.increment(Ec)) {
    const std::string Name = TextOf(It->path().filename());
    std::error_code RemoveEc;
    if (Name.size() > 4 && Name[0] == '.' && Name.compare(Name.size() - 4, 4, ".tmp") == 0)
      fs::remove(It->path(), RemoveEc);
  }
  for (const std::string& Day : DayFolders(FStoreDir)) {
    // Day names are yyyymmdd, so comparing them as text orders them by date. The entry made here
    // has NeedScan set, and Update reads its folder right after this scan.
    if (Day >= Today) {
      std::lock_guard<std::mutex> Lock(FLock);
      FOpen[Day];
      continue;
    }
    {
      std::lock_guard<std::mutex> Lock(FLock);
      // A past day that Added has already opened is left to Update, which scans it and then closes
      // it with both sets of pictures.
      if (FOpen.count(Day))
        continue;
    }
    // A day file newer than its folder still tells the truth about it.
    const std::string File = IndexPath(Day + ".js");
    std::error_code FileEc, DirEc;
    const auto FileTime = fs::last_write_time(PathOf(File), FileEc);
    const auto DirTime = fs::last_write_time(PathOf(FStoreDir + "/" + Day), DirEc);
    // Adding or removing a file renews the folder's time, so an older day file may miss a change.
    // A missing day file sets FileEc and leads to a full scan as well.
    if (!FileEc && !DirEc && FileTime >= DirTime) {
      const int64_t Count = StatedCount(File, Day);
      if (Count >= 0) {
        FClosed[Day] = static_cast<uint64_t>(Count);
        continue;
      }
    }
    TDayPictures Pictures;
    if (ScanDay(Day, Pictures))
      CloseDay(Day, Pictures);
  }
}

void TStoreIndex::MadeAgain() {
  // The store (or its index) removed while the recorder runs, and made again
  // by the next snapshot: the page and the whole index come back, and what the
  // open days hold is read again from their folders.
  std::error_code Ec;
  if (!fs::is_directory(PathOf(FStoreDir), Ec))
    return;
  const std::string Page = FStoreDir + "/" + ViewerPageName;
  if (!fs::exists(PathOf(Page), Ec) && !WriteFileAtomically(Page, ViewerPage()))
    Report("cannot write the viewer page " + Page);
  if (fs::exists(PathOf(FStoreDir + "/" + IndexFolderName), Ec))
    return;
  // With the remembered texts empty, Update writes days.js and open.js again even if the counts
  // are the same.
  FDaysWritten.clear();
  FOpenWritten.clear();
  std::lock_guard<std::mutex> Lock(FLock);
  for (auto& [Day, Open] : FOpen) {
    Open.Pictures = TDayPictures();
    Open.NeedScan = true;
  }
}

// Run before days.js is put together, so the list doesn't name a day whose folder is gone.
void TStoreIndex::ForgetRemovedDays() {
  std::set<std::string> Present;
  for (const std::string& Day : DayFolders(FStoreDir))
    Present.insert(Day);
  for (auto It = FClosed.begin(); It != FClosed.end();) {
    if (Present.count(It->first)) {
      ++It;
      continue;
    }
    std::error_code Ec;
    fs::remove(PathOf(IndexPath(It->first + ".js")), Ec);
    It = FClosed.erase(It);
  }
}

// The order matters: scans come first so that a day is closed with its full contents, and day
// files are written before the lists that name them. A late picture for a past day opens that day
// again, and the same call scans and closes it.
void TStoreIndex::Update(const std::string& Today) {
  if (!FStarted) {
    FStarted = true;
    StartScan(Today);
  } else {
    MadeAgain();
  }
  // Days that wait for their folder to be read: read outside the lock, the
  // snapshots go on meanwhile and are merged with what the folder held.
  std::vector<std::string> ToScan;
  {
    std::lock_guard<std::mutex> Lock(FLock);
    for (auto& [Day, Open] : FOpen)
      if (Open.NeedScan)
        ToScan.push_back(Day);
  }
  for (const std::string& Day : ToScan) {
    TDayPictures Found;
    ScanDay(Day, Found);
    std::lock_guard<std::mutex> Lock(FLock);
    TOpenDay& Open = FOpen[Day];
    Open.Pictures.Merge(Found);
    Open.NeedScan = false;
    // Marks the empty hours too, so that files left from an earlier run are removed below when
    // their hour has no picture.
    for (int Hour = 0; Hour < 24; ++Hour)
      Open.DirtyHours.insert(Hour);
  }
  // What to write, taken under the lock; written without it.
  std::vector<std::pair<std::string, TDayPictures>> Ended;
  std::vector<std::pair<std::string, std::string>> Hours;
  std::map<std::string, uint64_t> OpenCounts;
  {
    std::lock_guard<std::mutex> Lock(FLock);
    for (auto It = FOpen.begin(); It != FOpen.end();) {
      const std::string& Day = It->first;
      TOpenDay& Open = It->second;
      if (Day < Today) {
        // Copied before the erase, since Day and Open refer into the entry that goes away.
        Ended.emplace_back(Day, Open.Pictures);
        It = FOpen.erase(It);
        continue;
      }
      for (int Hour : Open.DirtyHours)
        Hours.emplace_back(Day + "-" + (Hour < 10 ? "0" : "") + std::to_string(Hour) + ".js",
                           Open.Pictures.HourLine(Day, Hour));
      Open.DirtyHours.clear();
      OpenCounts[Day] = Open.Pictures.Count();
      ++It;
    }
  }
  for (const auto& [Day, Pictures] : Ended)
    CloseDay(Day, Pictures);
  for (const auto& [Name, Line] : Hours) {
    if (Line.empty()) {
      std::error_code Ec;
      fs::remove(PathOf(IndexPath(Name)), Ec);
    } else {
      WriteIndexFile(Name, Line);
    }
  }
  ForgetRemovedDays();
  // When the clock is set back, a day closed earlier can be open again; it must then stand in
  // open.js and not in both lists.
  for (const auto& [Day, Count] : OpenCounts)
    FClosed.erase(Day);
  const std::string Days = "netcamIndex.days(" + CountsObject(FClosed) + ");\n";
  if (Days != FDaysWritten) {
    WriteIndexFile("days.js", Days);
    FDaysWritten = Days;
  }
  const std::string Open = "netcamIndex.open(" + CountsObject(OpenCounts) + ");\n";
  if (Open != FOpenWritten) {
    WriteIndexFile("open.js", Open);
    FOpenWritten = Open;
  }
}

void TStoreIndex::Start() {
  // A second Start while the worker runs does nothing; after Stop has joined it, a new one can be
  // started.
  if (FWorker.joinable())
    return;
  FStopping = false;
  FWorker = std::thread([this] {
  // Reading a day folder of 86,400 names yields to the snapshots.
#ifdef _WIN32
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#else
    // On Linux this sets the niceness of the one thread whose id is given, so the other threads
    // keep theirs.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
#endif
    std::unique_lock<std::mutex> Lock(FWorkerLock);
    for (;;) {
      // Read before the update, not after: a stop that arrives during Update leads to one more
      // full pass, which writes the pictures added meanwhile.
      const bool Last = FStopping;
      Lock.unlock();
      try {
        // Runs without FWorkerLock, so Stop can set its flag at once. An exception leaving the
        // thread would end the program, hence the catch; the next interval tries again.
        Update(DayString(Now()));
      } catch (const std::exception& E) {
        Report(std::string("index update failed: ") + E.what());
      }
      Lock.lock();
      if (Last)
        break;
      // The condition is tested before sleeping, so a stop set during Update isn't slept through.
      FWake.wait_for(Lock, std::chrono::milliseconds(IntervalMs), [this] { return FStopping; });
    }
  });
}

void TStoreIndex::Stop() {
  {
    // Setting the flag under the lock keeps the wake-up from falling between the worker's test and
    // its sleep. The lock is released before the join, as the worker needs it to finish.
    std::lock_guard<std::mutex> Lock(FWorkerLock);
    FStopping = true;
  }
  FWake.notify_all();
  if (FWorker.joinable())
    FWorker.join();
}
