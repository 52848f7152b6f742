/*
 * Runs many cameras in one process, each on a thread of its own, from one configuration file.
 * RunFleet reads the file, claims the store through TStoreWatch and builds a TFleet, whose Check
 * prepares the cameras and whose Start launches them beside two upkeep threads. A timer on the
 * main thread passes the store's state to the cameras through TShared and has a changed file
 * reloaded; Reload retires old camera objects and puts new ones in their place. FLock guards the
 * camera lists, FUpkeepLock the upkeep threads' stop flag.
 */
#include "recorder/Fleet.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <pthread.h>
#include <sys/stat.h>
#include <utility>

#include "platform/forms/ExtCtrls.h"
#include "platform/forms/Forms.h"
#include "platform/rtl/WideText.h"
#include "recorder/Alerts.h"
#include "recorder/Camera.h"
#include "recorder/FailureReport.h"
#include "recorder/ForcedExit.h"
#include "recorder/GroupSync.h"
#include "recorder/LatestPicture.h"
#include "recorder/OnvifSource.h"
#include "recorder/Options.h"
#include "recorder/RecorderLimits.h"
#include "recorder/Retention.h"
#include "recorder/ServiceNotify.h"
#include "recorder/SnapshotSource.h"
#include "recorder/StoreIndex.h"
#include "recorder/StoreWatch.h"
#include "recorder/Unit1.h"
#include "recorder/ZoneWatch.h"

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double SteadySecs() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The file names a program the recorder runs for events and files it reads
// passwords from: one that anybody may change would hand the recorder's
// rights to anybody.
bool WritableByOthers(const std::string& Path, std::string& Error) {
#ifndef _WIN32
  struct stat Info {};
  if (::stat(Path.c_str(), &Info) == 0 && (Info.st_mode & S_IWOTH) != 0) {
    Error = Path + ": every user of this machine may change it, and it names the programs the " +
            "recorder runs and the files it reads; chmod o-w " + Path;
    return true;
  }
#else
  (void)Path;
  (void)Error;
#endif
  return false;
}

// More cameras than one recorder runs; Error says so.
bool TooManyCameras(const TFleetConfig& Config, std::string& Error) {
  if (Config.Cameras.size() <= static_cast<size_t>(RecorderLimits::MaxCameras))
    return false;
  Error = Config.Path + ": " + std::to_string(Config.Cameras.size()) +
          " cameras; one recorder runs at most " + std::to_string(RecorderLimits::MaxCameras);
  return true;
}

// What tells a change of the file without reading it.
std::string FileStamp(const std::string& Path) {
  // With an error code neither call throws: a missing file gives fixed values and so a stamp of
  // its own. A file that goes away and comes back therefore counts as changed both times.
  std::error_code Ec;
  const auto Time = std::filesystem::last_write_time(PathOf(Path), Ec);
  const auto Size = std::filesystem::file_size(PathOf(Path), Ec);
  return std::to_string(Time.time_since_epoch().count()) + "/" + std::to_string(Size);
}

} // namespace

// Joined with a backslash, as the program's own paths are; MapPath turns the result into a real
// path where one is needed.
std::string CameraStore(const std::string& StoreRoot, const std::string& Name) {
  return StoreRoot + "\\" + Name;
}

// What every camera thread shares with the fleet: the store's state and the
// hook for events.
struct TFleet::TShared {
  // Guards the two store fields below. The others are set in TFleet's constructor, before there is
  // a camera, and are only read afterwards.
  std::mutex Lock;
  bool StoreUnavailable = false;
  std::string StoreReason;
  TEventHook* Hook = nullptr;
  std::unique_ptr<TGroupSync> Sync;
  std::string Title;
  bool NoLatest = false;
  int DownAfterSecs = 0;
};

// One camera: its settings, its thread and everything its cycles feed.
class TCameraThread {
public:
  // Wires the camera's parts together but starts no thread and opens no connection. Index and
  // Latest are built from the member StoreRoot, which therefore has to stay declared before them.
  // Retention is made only when a limit on age or free space is set, so its users check for null.
  TCameraThread(const TFleetCamera& Config, std::string AStoreRoot,
                std::shared_ptr<TFleet::TShared> AShared, int AOffsetMs,
                std::shared_ptr<TCameraThread> APredecessor)
      : Config(Config), StoreRoot(std::move(AStoreRoot)), Shared(std::move(AShared)),
        OffsetMs(AOffsetMs), Predecessor(std::move(APredecessor)),
        Metrics(std::string(), Config.Name), Index(MapPath(StoreRoot)), Latest(MapPath(StoreRoot)) {
    TRetentionSettings Keep;
    Keep.KeepDays = Config.Options.Upkeep.KeepDays;
    Keep.MinFree = Config.Options.Upkeep.MinFree;
    if (Keep.Active()) {
      Retention = std::make_unique<TRetention>(MapPath(StoreRoot), Keep);
      Retention->Title = Shared->Title + ": " + Config.Name;
    }
    Alerts = std::make_unique<TAlerts>(Shared->DownAfterSecs, Config.Name,
                                       [Hook = Shared->Hook](const TAlertEvent& E) {
                                         if (Hook != nullptr)
                                           Hook->Run(E);
                                       });
    if (Retention)
      Retention->OnNothingToFree = [A = Alerts.get()](const std::string& M) {
        A->Raise("store", M);
      };
    Metrics.Up = [A = Alerts.get()] { return A->Up(); };
    Metrics.UnchangedSeconds = [this] { return UnchangedSecs; };
    if (Retention)
      Metrics.FilesRemoved = [R = Retention.get()] { return R->FilesRemoved(); };
    Metrics.FreeSpace = [this] { return FreeSpace; };
  }

  // Waits for the thread without a time limit. Whoever drops the last reference should know that
  // the camera has ended, or it waits as long as the cycle hangs.
  ~TCameraThread() {
    Stop();
    if (Started)
      pthread_join(Thread, nullptr);
  }

  // What the camera needs from outside the file (File): its URL file and
  // password. False with Error naming the file, the camera's line and name.
  bool Load(const std::string& File, std::string& Error) {
    const TRecorderOptions& O = Config.Options;
    std::string Why;
    // The password is asked for only when there is a user name; a camera without one loads with
    // its URL alone.
    if (LoadSnapshotURL(O, URL, Why) && (O.User.empty() || LoadCameraPassword(O, Password, Why)))
      return true;
    Error = File + ":" + std::to_string(Config.Line) + ": camera " + Config.Name + ": " + Why;
    return false;
  }

  bool Start() {
    // Before the upkeep thread writes the camera's viewer page into it.
    CreateDir(StoreRoot);
    pthread_attr_t Attr;
    pthread_attr_init(&Attr);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's redzones make every frame several times larger.
    pthread_attr_setstacksize(&Attr, RecorderLimits::CameraThreadStackBytes * 8);
#else
    pthread_attr_setstacksize(&Attr, RecorderLimits::CameraThreadStackBytes);
#endif
#ifndef _WIN32
    // Signals are the main thread's business: a camera's calls are never
    // interrupted by them.
    sigset_t All, Old;
    // A new thread inherits the signal mask of the one that makes it. Everything is blocked just
    // for the creation and the old mask is put back after it, so the camera thread never runs with
    // signals open.
    sigfillset(&All);
    pthread_sigmask(SIG_SETMASK, &All, &Old);
#endif
    Started = pthread_create(&Thread, &Attr, &TCameraThread::Entry, this) == 0;
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &Old, nullptr);
#endif
    pthread_attr_destroy(&Attr);
    // A camera without a thread counts as ended; otherwise Stop would wait for it until its
    // deadline, and a successor would wait for it too.
    if (!Started)
      Ended.store(true);
    return Started;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> L(WaitLock);
      // Set under WaitLock, so that the change cannot fall between WaitForSecond's look at the
      // flag and its going to sleep, which would lose the wake-up.
      Stopping = true;
    }
    Wake.notify_all();
  }

  bool HasEnded() const {
    return Ended.load();
  }

  // The metrics text of this camera, as it stood after its last cycle.
  std::string MetricsText(const std::optional<TFreeSpace>& Space) {
    // The callbacks behind Metrics read UnchangedSecs and FreeSpace, so the lock is held while the
    // text is made. A cycle takes it only to enter its result, so a hanging camera does not hold
    // up the metrics.
    std::lock_guard<std::mutex> L(StatsLock);
    FreeSpace = Space;
    return Metrics.Text();
  }

  // The upkeep thread's share of the camera's work.
  void Upkeep(bool IndexDue, bool RetentionDue) {
    // The two upkeep threads come in here separately, one for the index and one for retention, so
    // a long removal does not delay the index.
    if (IndexDue)
      Index.Update(DayString(Now()));
    if (RetentionDue && Retention)
      Retention->Pass(Now());
  }

  const TFleetCamera Config;

private:
  static void* Entry(void* Self) {
    static_cast<TCameraThread*>(Self)->Run();
    return nullptr;
  }

  void Run() {
    try {
      // A camera that was changed starts once its old self has let go of the
      // store folder: the two would otherwise write the same second's file.
      while (Predecessor && !Predecessor->HasEnded() && !StoppingNow())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Let go as soon as the wait is over, so that a camera changed again and again does not keep
      // a chain of its old selves.
      Predecessor.reset();
      Record();
    } catch (...) {
      Say("stopped: " + MessageOf(std::current_exception()));
    }
    // Comes last, after an exception as well, when everything Record made is gone. Stop, Tick and
    // a successor go by this flag.
    Ended.store(true);
  }

  bool StoppingNow() {
    std::lock_guard<std::mutex> L(WaitLock);
    return Stopping;
  }

  // Sleeps until the next wall-clock second (plus this camera's offset, which
  // spreads a thousand cameras over the first part of the second); false when
  // the camera is to stop. The wait itself runs on the steady clock, a
  // second at most: a wall clock set back by an hour must not hold the
  // camera for that hour, and one that is slewed must not wake it before
  // the second it names.
  bool WaitForSecond() {
    using namespace std::chrono;
    auto Boundary = [this](system_clock::time_point T) {
      return time_point_cast<seconds>(T) + seconds(1) + milliseconds(OffsetMs);
    };
    // With an offset of 42 ms, a call at 12:00:00.500 waits for 12:00:01.042. A cycle that overran
    // and ended at 12:00:03.300 goes on at 12:00:04.042; the seconds between are not made up for.
    system_clock::time_point Next = Boundary(system_clock::now());
    std::unique_lock<std::mutex> L(WaitLock);
    while (!Stopping) {
      const system_clock::time_point Now = system_clock::now();
      if (Now >= Next)
        return true;
      // The next second is at most 1.254 s away when it is worked out, so a larger distance means
      // that the clock was set back, and the target is worked out again.
      if (Next - Now > seconds(2))
        Next = Boundary(Now);
      // Can return early or find the wall clock changed, so the loop compares the clock again
      // instead of taking the wait as done.
      Wake.wait_for(L, Next - Now, [this] { return Stopping; });
    }
    return false;
  }

  void Say(const std::string& Text) {
    WriteReportLine(Shared->Title + ": " + Config.Name, Text);
  }

  void Record() {
    const TRecorderOptions& O = Config.Options;
    // Source, and Onvif below, are handed to the camera as plain pointers. They are declared
    // before Camera so that they are destroyed after it.
    TSnapshotSource Source;
    if (!URL.Host.empty())
      Source.Set(URL);
    TCameraSettings Settings;
    Settings.Host = URL.Host.empty() ? O.CameraHost : URL.Host;
    Settings.User = O.User;
    Settings.Password = Password;
    Settings.Tls = CameraTlsOf(O, URL.Https);
    Settings.StoreRoot = StoreRoot;
    Settings.UnchangedAfter = O.UnchangedAfter;
    Settings.Source = &Source;
    Settings.Sync = Shared->Sync.get();
    std::unique_ptr<TOnvifSource> Onvif;
    if (!O.OnvifDeviceURL.empty()) {
      Onvif = std::make_unique<TOnvifSource>(
          TOnvifSource::TSettings{O.OnvifDeviceURL, O.User, Password, O.OnvifProfile, O.CAFile,
                                  O.PinnedPublicKey, O.Insecure, Settings.Tls.Https, &Source});
      Settings.Onvif = Onvif.get();
      // With ONVIF the device takes the place of the host from the URL or the options.
      Settings.Host = O.OnvifDevice;
    }
    TIdHTTP Client(nullptr);
    Client.Request->Accept = "text/html, */*";
    Client.Request->UserAgent = "Mozilla/3.0 (compatible; Net Library)";
    TCamera Camera(Client, nullptr, std::move(Settings));
    Camera.Report().Title = Shared->Title + ": " + Config.Name;
    Camera.PrepareStore();
    Camera.OnBeforeSnapshot = [this] {
      // The main thread's timer looks at the store once for the whole fleet; each camera just
      // reads the result here and gives the shared reason as its own failure.
      std::lock_guard<std::mutex> L(Shared->Lock);
      if (Shared->StoreUnavailable)
        throw EStoreUnavailable(Shared->StoreReason);
    };
    Camera.OnStored = [this](const std::string& Stored) {
      Index.Added(Stored);
      if (!Shared->NoLatest)
        Latest.Update(Stored);
    };
    Camera.OnEvent = [this](const std::string& Kind, const std::string& Line) {
      Alerts->Raise(Kind, Line);
    };
    if (Onvif) {
      Onvif->OnFound = [this](const std::string& AURL) {
        Say("the ONVIF device names its snapshot " + ShownSnapshotURL(AURL));
      };
      if (!Onvif->Discover())
        Say(OneLine(Onvif->Reason()) + " (asking again every " +
            std::to_string(RecorderLimits::OnvifRetrySecs) + " s)");
    }
    int64_t LastSecond = -1;
    double LastSeconds = 0;
    while (WaitForSecond()) {
      // Taken before the cycle, so that it names the second the cycle began in, however long it
      // takes.
      const int64_t Second = static_cast<int64_t>(UnixNow());
      const TCamera::TOutcome Out = Camera.Cycle();
      if (!Out.Done)
        continue;
      // Cycles begun in seconds 100 and 103 leave 2 skipped. The first cycle has nothing to
      // compare with, and a clock set back gives a negative number, which the checks for more than
      // 0 below leave out.
      const int64_t Skipped = LastSecond < 0 ? 0 : Second - LastSecond - 1;
      LastSecond = Second;
      const TDateTime Local = Now();
      // Gets the picture's path on success and the message on failure, one of the two being empty.
      // A failure of the store is marked, so that it can be told from one of the camera.
      Alerts->Cycle(Out.Failure ? std::string() : MapPath(Camera.LastStored()),
                    Out.Failure ? MessageOf(Out.Failure) : std::string(),
                    Out.Failure && ClassifyFailure(Out.Failure) == fkStore, Local, SteadySecs());
      {
        std::lock_guard<std::mutex> L(StatsLock);
        if (Skipped > 0)
          Metrics.Skipped(Skipped);
        Metrics.Cycle(Out.Failure, Out.Bytes, Out.Seconds, UnixNow());
        UnchangedSecs = Camera.Unchanged().UnchangedSeconds();
      }
      if (Skipped > 0)
        Camera.Report().Skipped(Local, Skipped, LastSeconds);
      // Kept for the next round: seconds found missing then are put down to the cycle before,
      // which is the one that ran over.
      LastSeconds = Out.Seconds;
      // Without a window the "box" is one line, for the first failure after a
      // quiet spell; the report keeps the rest to its summaries.
      if (Out.Failure && Camera.Report().Failed(Local, MessageOf(Out.Failure), false))
        Say(OneLine(MessageOf(Out.Failure)));
      else
        Camera.Report().Succeeded(Local);
    }
  }

  std::string StoreRoot;
  std::shared_ptr<TFleet::TShared> Shared;
  int OffsetMs;
  std::shared_ptr<TCameraThread> Predecessor;
  TSnapshotURL URL;
  std::string Password;

  pthread_t Thread{};
  // Tells whether Thread can be joined; a camera that was only checked, or whose thread could not
  // be made, has none.
  bool Started = false;
  std::atomic<bool> Ended{false};
  // Guards Stopping, and goes with Wake.
  std::mutex WaitLock;
  std::condition_variable Wake;
  bool Stopping = false;

  // Guards Metrics, UnchangedSecs and FreeSpace, which the camera's thread and the one that makes
  // the metrics text share.
  std::mutex StatsLock;
  TMetrics Metrics;
  double UnchangedSecs = 0;
  std::optional<TFreeSpace> FreeSpace;

  // Declared before Retention, which calls it through a plain pointer, so that it is destroyed
  // later.
  std::unique_ptr<TAlerts> Alerts;
  std::unique_ptr<TRetention> Retention;
  TStoreIndex Index;
  TLatestPicture Latest;
};

TFleet::TFleet(TFleetConfig Config, std::string StoreRoot)
    : FConfig(std::move(Config)), FStoreRoot(std::move(StoreRoot)),
      FShared(std::make_shared<TShared>()) {
  FShared->Title = Application->Title;
  FShared->Sync = std::make_unique<TGroupSync>(MapPath(FStoreRoot));
  FShared->NoLatest = FConfig.NoLatest;
  FShared->DownAfterSecs = FConfig.Alerts.DownAfterSecs;
  if (!FConfig.Alerts.OnEvent.empty()) {
    FHook = std::make_unique<TEventHook>(FConfig.Alerts.OnEvent);
    FHook->Title = Application->Title;
    FShared->Hook = FHook.get();
  }
  if (!FConfig.MetricsFile.empty()) {
    FMetricsFile = std::make_unique<TMetrics>(FConfig.MetricsFile, std::string());
    FMetricsFile->TextSource = [this] { return MetricsText(); };
    FMetricsFile->OnWriteError = [this](const std::string& M) { Say(M); };
  }
  FFileStamp = FileStamp(FConfig.Path);
  FNextFileCheckMs = SteadyMs() + RecorderLimits::ConfigCheckIntervalMs;
}

TFleet::~TFleet() {
  // A wait of 0 seconds asks every thread to stop and waits for no camera. After a Stop that
  // returned true this does nothing.
  Stop(0);
  // Only a process that is ending anyway gets here with a pass still running.
  if (FRetentionThread.joinable())
    FRetentionThread.detach();
}

void TFleet::Say(const std::string& Text) {
  if (Output)
    Output(Text);
  else
    WriteReportLine(Title, Text);
}

std::shared_ptr<TCameraThread> TFleet::Make(const TFleetCamera& Camera,
                                            std::shared_ptr<TCameraThread> Predecessor) {
  // Spread over the first quarter of each second, and never right at its
  // start, where a clock being slewed could still show the second before.
  const int Offset = 5 + (FIndexOffset++ * 37) % 250;
  return std::make_shared<TCameraThread>(Camera, CameraStore(FStoreRoot, Camera.Name), FShared,
                                         Offset, std::move(Predecessor));
}

// Makes and loads every camera but starts none, so a missing password or URL file stops the
// program before the first picture. Must come before Start, which runs what it finds in FCameras.
bool TFleet::Check(std::string& Error) {
  if (TooManyCameras(FConfig, Error))
    return false;
  for (const TFleetCamera& Camera : FConfig.Cameras) {
    auto Thread = Make(Camera, nullptr);
    if (!Thread->Load(FConfig.Path, Error))
      return false;
    std::lock_guard<std::mutex> L(FLock);
    // The key is in lower case so that Reload finds a camera again however its name is written.
    FCameras[LowerCase(Camera.Name)] = Thread;
  }
  return true;
}

void TFleet::Start() {
  {
    std::lock_guard<std::mutex> L(FLock);
    for (auto& [Key, Camera] : FCameras)
      if (!Camera->Start())
        Say("camera " + Camera->Config.Name + ": no thread could be started for it");
  }
  FUpkeep = std::thread([this] { UpkeepLoop(false); });
  FRetentionThread = std::thread([this] { UpkeepLoop(true); });
}

// Asks all cameras to stop before it waits for the first, so they end side by side within one
// shared deadline. Returns false when a camera or the retention pass is still running at the
// deadline; a repeated call after success returns true at once.
bool TFleet::Stop(int WaitSecs) {
  if (FStopped)
    return true;
  std::vector<std::shared_ptr<TCameraThread>> All;
  {
    std::lock_guard<std::mutex> L(FLock);
    for (auto& [Key, Camera] : FCameras)
      All.push_back(Camera);
    // Cameras retired by a reload may still be in their last cycle and have to end as well.
    All.insert(All.end(), FRetired.begin(), FRetired.end());
  }
  for (auto& Camera : All)
    Camera->Stop();
  const int64_t Until = SteadyMs() + int64_t{WaitSecs} * 1000;
  bool AllEnded = true;
  for (auto& Camera : All) {
    while (!Camera->HasEnded() && SteadyMs() < Until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AllEnded = AllEnded && Camera->HasEnded();
  }
  {
    std::lock_guard<std::mutex> L(FUpkeepLock);
    FUpkeepStopping = true;
  }
  FUpkeepWake.notify_all();
  if (FUpkeep.joinable())
    FUpkeep.join();
  // A retention pass may be deep in a day of 86,400 files: it is not waited
  // for past the same time.
  while (FRetentionThread.joinable() && !FRetentionDone.load() && SteadyMs() < Until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // FRetentionDone is the last thing the loop sets, so this join is short; without it the join
  // could last as long as the pass.
  if (FRetentionThread.joinable() && FRetentionDone.load())
    FRetentionThread.join();
  AllEnded = AllEnded && !FRetentionThread.joinable();
  // The last index of every camera that has ended, and the last metrics of
  // all: a camera stuck in its cycle does not hold its counters.
  for (auto& Camera : All)
    if (Camera->HasEnded())
      Camera->Upkeep(true, false);
  if (FMetricsFile)
    FMetricsFile->Write();
  // The lists are kept in this case: dropping a camera that still runs would join its thread in
  // the destructor and hang here.
  if (!AllEnded)
    return false;
  std::lock_guard<std::mutex> L(FLock);
  FCameras.clear();
  FRetired.clear();
  FStopped = true;
  return true;
}

size_t TFleet::CameraCount() const {
  std::lock_guard<std::mutex> L(FLock);
  return FCameras.size();
}

std::string TFleet::MetricsText() const {
  // Copied under the lock and used after it, so that making the texts does not hold up Reload. The
  // shared pointers keep a camera alive that is retired meanwhile.
  std::vector<std::shared_ptr<TCameraThread>> All;
  {
    std::lock_guard<std::mutex> L(FLock);
    for (const auto& [Key, Camera] : FCameras)
      All.push_back(Camera);
  }
  // All cameras write to the same store, so its free space is measured once and given to each.
  const std::optional<TFreeSpace> Space = StatFreeSpace(MapPath(FStoreRoot));
  std::vector<std::string> Texts;
  Texts.reserve(All.size());
  for (auto& Camera : All)
    Texts.push_back(Camera->MetricsText(Space));
  return CombineMetricsTexts(Texts);
}

void TFleet::SetStoreUnavailable(const std::string& Reason) {
  std::lock_guard<std::mutex> L(FShared->Lock);
  FShared->StoreUnavailable = true;
  FShared->StoreReason = Reason;
}

void TFleet::SetStoreAvailable() {
  std::lock_guard<std::mutex> L(FShared->Lock);
  FShared->StoreUnavailable = false;
}

// Retention runs in a loop of its own at a low priority: removing a day of
// 86,400 pictures from one camera must hold up neither the other cameras'
// viewer indexes nor the metrics file.
void TFleet::UpkeepLoop(bool Retention) {
  if (Retention)
    LowerToRetentionPriority();
  const int64_t Interval =
      Retention ? RecorderLimits::RetentionIntervalMs : ViewerLimits::IndexIntervalMs;
  // Zero makes the first pass due at once.
  int64_t Next = 0;
  std::unique_lock<std::mutex> Wait(FUpkeepLock);
  while (!FUpkeepStopping) {
    // Not held during the work, or Stop could not set its flag until the pass was over.
    Wait.unlock();
    const int64_t Ms = SteadyMs();
    if (Ms >= Next) {
      // Counted from the start of the pass; one that takes longer than the interval is followed by
      // the next without a full pause.
      Next = Ms + Interval;
      std::vector<std::shared_ptr<TCameraThread>> All;
      {
        std::lock_guard<std::mutex> L(FLock);
        for (auto& [Key, Camera] : FCameras)
          All.push_back(Camera);
      }
      for (auto& Camera : All) {
        try {
          Camera->Upkeep(!Retention, Retention);
        } catch (const std::exception& E) {
          Say(Camera->Config.Name + ": " + (Retention ? "retention" : "viewer index") +
              " failed: " + E.what());
        }
        // Looked at after each camera, so that stopping waits for one camera's upkeep at most, not
        // for the whole fleet's.
        std::lock_guard<std::mutex> L(FUpkeepLock);
        if (FUpkeepStopping)
          break;
      }
    }
    // Written by the index thread alone. This is also why the loop wakes every second, though its
    // own work is due less often.
    if (!Retention && FMetricsFile)
      FMetricsFile->Tick(SteadyMs());
    Wait.lock();
    FUpkeepWake.wait_for(Wait, std::chrono::seconds(1), [this] { return FUpkeepStopping; });
  }
  if (Retention)
    FRetentionDone.store(true);
}

bool TFleet::FileChanged() {
  const std::string Stamp = FileStamp(FConfig.Path);
  if (Stamp == FFileStamp)
    return false;
  // Kept even if the reload then fails, so a file with an error is reported once and tried again
  // when it changes.
  FFileStamp = Stamp;
  return true;
}

void TFleet::Tick() {
  {
    std::lock_guard<std::mutex> L(FLock);
    // Dropping an ended camera joins a thread that has finished, so this holds up neither the
    // timer nor FLock for long.
    FRetired.erase(std::remove_if(FRetired.begin(), FRetired.end(),
                                  [](const auto& C) { return C->HasEnded(); }),
                   FRetired.end());
  }
  const int64_t Ms = SteadyMs();
  if (Ms >= FNextFileCheckMs) {
    FNextFileCheckMs = Ms + RecorderLimits::ConfigCheckIntervalMs;
    if (FileChanged()) {
      std::string Error;
      if (!Reload(Error))
        Say(Error);
    }
  }
}

// Brings the running cameras in line with the file: those with equal settings go on untouched,
// changed ones are replaced, missing ones stopped and new ones started. A false return leaves
// everything as it was.
bool TFleet::Reload(std::string& Error) {
  const std::string NotReloaded =
      "the configuration was not reloaded, the cameras go on as they were: ";
  TFleetConfig Next;
  std::string Why;
  if (WritableByOthers(FConfig.Path, Why) || !ReadFleetConfig(FConfig.Path, Next, Why) ||
      TooManyCameras(Next, Why)) {
    Error = NotReloaded + Why;
    return false;
  }
  if (Next.Store != FConfig.Store || Next.MetricsFile != FConfig.MetricsFile ||
      Next.Alerts.OnEvent != FConfig.Alerts.OnEvent ||
      Next.Alerts.DownAfterSecs != FConfig.Alerts.DownAfterSecs ||
      Next.NoLatest != FConfig.NoLatest)
    Say("store, metrics, on-event, down-after and no-latest change only when the recorder "
        "starts again; the cameras are reloaded");
  // Points into Next.Cameras, so Next has to stay as it is until the new cameras have been made.
  std::map<std::string, const TFleetCamera*> Wanted;
  for (const TFleetCamera& Camera : Next.Cameras)
    Wanted[LowerCase(Camera.Name)] = &Camera;
  TCameras Current;
  {
    std::lock_guard<std::mutex> L(FLock);
    Current = FCameras;
  }
  // Everything that can fail is done before anything changes. A camera's
  // settings name it as written, so a new spelling of its name restarts it.
  TCameras Starting;
  std::vector<std::shared_ptr<TCameraThread>> Stopping;
  for (auto& [Key, Camera] : Current)
    if (!Wanted.count(Key))
      Stopping.push_back(Camera);
  int Added = 0, Changed = 0;
  for (auto& [Key, Camera] : Wanted) {
    auto It = Current.find(Key);
    std::shared_ptr<TCameraThread> Old = It != Current.end() ? It->second : nullptr;
    if (Old && Old->Config.Settings == Camera->Settings)
      continue;
    // The old camera goes along as predecessor, and the new one waits for its end before it
    // records.
    auto Thread = Make(*Camera, Old);
    // Cameras made before the failing one are dropped here without having been started.
    if (!Thread->Load(FConfig.Path, Why)) {
      Error = NotReloaded + Why;
      return false;
    }
    if (Old)
      Stopping.push_back(Old);
    (Old ? Changed : Added)++;
    Starting[Key] = Thread;
  }
  {
    std::lock_guard<std::mutex> L(FLock);
    // The old entries go before the new ones come in. A changed camera has the same key in both,
    // so the other order would erase its replacement.
    for (auto& Camera : Stopping) {
      Camera->Stop();
      FRetired.push_back(Camera);
      FCameras.erase(LowerCase(Camera->Config.Name));
    }
    for (auto& [Key, Camera] : Starting) {
      FCameras[Key] = Camera;
      if (!Camera->Start())
        Say("camera " + Camera->Config.Name + ": no thread could be started for it");
    }
  }
  // Stopping holds removed and changed cameras together: 3 stopped with 2 changed leaves 1
  // removed.
  const int Removed = static_cast<int>(Stopping.size()) - Changed;
  const std::string Path = FConfig.Path;
  // These settings stay at the values in use, so that the next reload compares the file with what
  // really runs and says again what needs a restart.
  Next.Store = FConfig.Store;
  Next.MetricsFile = FConfig.MetricsFile;
  Next.Alerts = FConfig.Alerts;
  Next.NoLatest = FConfig.NoLatest;
  FConfig = std::move(Next);
  FConfig.Path = Path;
  Say("reloaded " + Path + ": " + std::to_string(CameraCount()) + " cameras (" +
      std::to_string(Added) + " new, " + std::to_string(Changed) + " changed, " +
      std::to_string(Removed) + " removed)");
  return true;
}

namespace {

// The signal handler does no more than set this flag, as little else is allowed there; the timer
// picks it up within about a second.
volatile sig_atomic_t ReloadAsked = 0;

#ifndef _WIN32
void OnHangUp(int) {
  ReloadAsked = 1;
}
#endif

} // namespace

// Returns 2 with one line on standard error when the setup fails, before any camera has started;
// otherwise it runs until the application ends and returns 0.
int RunFleet(const TRecorderOptions& Options, const std::string& Program) {
  namespace fs = std::filesystem;
  auto Fail = [&](const std::string& Error) {
    std::fprintf(stderr, "%s: %s\n", Program.c_str(), Error.c_str());
    return 2;
  };
  TFleetConfig Config;
  std::string Error;
  if (WritableByOthers(Options.Config, Error) || !ReadFleetConfig(Options.Config, Config, Error))
    return Fail(Error);
  if (!Config.Store.empty() && !Options.DriveC.empty())
    return Fail("the store is named twice: store = " + Config.Store + " in " + Options.Config +
                " and --drive-c; give one of them");
  std::error_code Ec;
  std::string Root;
  if (!Config.Store.empty()) {
    // A relative store is taken from where the file is, not from wherever
    // the service happens to start.
    fs::path Store = PathOf(Config.Store);
    if (Store.is_relative())
      Store = fs::absolute(PathOf(Options.Config), Ec).parent_path() / Store;
    // Works on the text alone, so "/etc/cams/../store" becomes "/etc/store" without a look at the
    // disk.
    Store = Store.lexically_normal();
    fs::create_directories(Store, Ec);
    if (!fs::is_directory(Store, Ec))
      return Fail(Options.Config + ": store = " + Config.Store + ": not a directory" +
                  (Ec ? ": " + Ec.message() : std::string()));
    Root = TextOf(Store);
  } else {
    if (!SetUpDriveC(Options, Error))
      return Fail(Error);
    Root = StoreRoot;
  }

  const std::string Store = MapPath(Root);
  TStoreWatch Watch(Store);
  pid_t Holder = 0;
  std::string Reason;
  // The store is claimed before the fleet is made, so that a second recorder on the same store
  // gives up before it touches the cameras.
  switch (Watch.Start(Holder, Reason)) {
  case TStoreLock::lrHeld:
    return Fail(
        "the store " + Store + " is in use by another recorder (" +
        (Holder > 0 ? "process " + std::to_string(Holder) : std::string("another process")) + ")");
  case TStoreLock::lrUnavailable: return Fail("cannot write to the store " + Store + ": " + Reason);
  default: break;
  }
  Watch.Title = Program;

  TFleet Fleet(Config, Root);
  Fleet.Title = Program;
  if (!Fleet.Check(Error))
    return Fail(Error);
  for (const TFleetCamera& Camera : Config.Cameras) {
    const TRecorderOptions& O = Camera.Options;
    std::string From;
    if (!O.OnvifDeviceURL.empty())
      From = "the camera at ONVIF device " + O.OnvifDeviceURL;
    else if (!O.URL.empty())
      From = HideURLSecrets(O.URL);
    else if (!O.URLFile.empty())
      From = "the URL in " + O.URLFile;
    else
      From = (O.Https ? "https://" : "http://") + O.CameraHost;
    std::printf("%s: snapshots of %s go to %s\n", Camera.Name.c_str(), From.c_str(),
                MapPath(CameraStore(Root, Camera.Name) + "\\yyyymmdd\\hhnnss.jpg").c_str());
  }
  std::printf("Recording %zu cameras from %s\n", Config.Cameras.size(), Options.Config.c_str());
  std::fflush(stdout);

#ifndef _WIN32
  struct sigaction HangUp {};
  HangUp.sa_handler = OnHangUp;
  sigemptyset(&HangUp.sa_mask);
  // System calls that the signal interrupts are taken up again instead of failing with EINTR.
  HangUp.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &HangUp, nullptr);
#endif
  TServiceNotify Notify;
  TZoneWatch Zone;
  try {
    Application->Initialize(bkHeadless);
    TTimer Timer(nullptr);
    Timer.SetInterval(1000);
    Timer.SetAlignToSecond(true);
    Timer.OnTimer = [&](TObject*) {
      const int64_t Ms = SteadyMs();
      Zone.Poll(Ms);
      // A failed check is passed on to the cameras as their state and does not end the timer; the
      // next good check lets them store again.
      try {
        Watch.Check();
        Fleet.SetStoreAvailable();
      } catch (const Exception& E) {
        Fleet.SetStoreUnavailable(E.Message);
      }
      if (ReloadAsked) {
        // Cleared before the reload, so a signal that arrives during it asks for another one.
        ReloadAsked = 0;
        std::string Why;
        if (!Fleet.Reload(Why))
          Fleet.Say(Why);
      }
      Fleet.Tick();
      // Comes last, so a store check or a reload that hangs also keeps this sign of life from
      // going out.
      Notify.Alive(Ms);
    };
    Fleet.Start();
    Notify.Ready();
    Notify.Alive(SteadyMs());
    Application->Run();
  } catch (const Exception& E) {
    std::fprintf(stderr, "%s: %s\n", Program.c_str(), OneLine(E.Message).c_str());
  }
  Notify.Stopping();
  if (!Fleet.Stop(RecorderLimits::FleetStopWaitSecs)) {
    // A camera still hangs in its cycle: what it leaves behind goes, and the
    // process does not wait for it.
    RunForcedExitSteps();
    // _Exit runs no destructors, which would wait for the hanging thread, but it flushes no
    // streams either, so that is done by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}
