// Every camera of a configuration file recorded by one process. Each camera
// has a thread of its own with a small stack that sleeps until its next
// wall-clock second and then runs the same blocking snapshot cycle as the
// window: a camera that hangs holds only its own thread. One more thread
// keeps the cameras' viewer indexes, retention and the shared metrics file;
// the program's main thread only waits for signals and reloads the file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recorder/EventHook.h"
#include "recorder/FleetConfig.h"
#include "recorder/Metrics.h"

class TStoreWatch;
class TCameraThread;

class TFleet {
public:
  // Config: the file as read at start; StoreRoot: the store as the program
  // names its paths (a real folder, or C:\Tavistromellevar on the mapped
  // drive); each camera records into StoreRoot\NAME.
  TFleet(TFleetConfig Config, std::string StoreRoot);
  ~TFleet();
  TFleet(const TFleet&) = delete;
  TFleet& operator=(const TFleet&) = delete;

  // Checks what each camera needs before the first thread starts (its URL
  // file and password file can be read); false with Error naming the file,
  // its line and the camera.
  bool Check(std::string& Error);
  // Starts every camera and the upkeep thread.
  void Start();
  // Stops every camera, waiting at most WaitSecs for cycles under way; false
  // when some did not end in time (their partial files are removed anyway).
  bool Stop(int WaitSecs);

  // Reads the file again: new cameras start, removed ones stop, changed ones
  // restart, the others go on untouched. A file that does not read keeps
  // everything as it is; false with Error then.
  bool Reload(std::string& Error);
  // Called every second on the main thread: joins cameras that have ended,
  // checks the store, and re-reads the file when it changed (looked at once
  // a minute).
  void Tick();

  // The store may not be written now: every camera's cycle fails with Reason.
  void SetStoreUnavailable(const std::string& Reason);
  void SetStoreAvailable();

  // Report lines of the fleet itself; standard error unless replaced.
  std::function<void(const std::string& Line)> Output;
  std::string Title = "recorder";

  size_t CameraCount() const;
  // The text the metrics file gets, for every camera running.
  std::string MetricsText() const;

  void Say(const std::string& Text);

  struct TShared;

private:
  using TCameras = std::map<std::string, std::shared_ptr<TCameraThread>>;
  std::shared_ptr<TCameraThread> Make(const TFleetCamera& Camera,
                                      std::shared_ptr<TCameraThread> Predecessor);
  void UpkeepLoop(bool Retention);
  bool FileChanged();

  TFleetConfig FConfig;
  std::string FStoreRoot;
  std::shared_ptr<TShared> FShared;
  mutable std::mutex FLock;
  TCameras FCameras;
  // Stopped, not yet ended.
  std::vector<std::shared_ptr<TCameraThread>> FRetired;
  std::unique_ptr<TMetrics> FMetricsFile;
  std::unique_ptr<TEventHook> FHook;
  std::string FFileStamp;
  int64_t FNextFileCheckMs = 0;
  int FIndexOffset = 0;
  bool FStopped = false;

  std::mutex FUpkeepLock;
  std::condition_variable FUpkeepWake;
  bool FUpkeepStopping = false;
  std::thread FUpkeep;
  std::thread FRetentionThread;
  std::atomic<bool> FRetentionDone{false};
};

// The store folder of the camera called Name.
std::string CameraStore(const std::string& StoreRoot, const std::string& Name);

struct TRecorderOptions;
// The recorder with --config: reads the file, takes the store and records
// every camera until SIGINT or SIGTERM. The program's exit status.
int RunFleet(const TRecorderOptions& Options, const std::string& Program);
