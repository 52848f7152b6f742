// The recorder's program entry:
//   recorder [--headless] [--drive-c DIR] [--user USER [--password-file FILE]] CAMERA_HOST
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <system_error>

#include "platform/forms/Forms.h"
#include "platform/rtl/WideText.h"
#include "recorder/Fleet.h"
#include "recorder/LatestPicture.h"
#include "recorder/OnvifSource.h"
#include "recorder/Options.h"
#include "recorder/PictureCheck.h"
#include "recorder/RecorderLimits.h"
#include "recorder/SnapshotSource.h"
#include "recorder/StoreIndex.h"
#include "recorder/StoreLock.h"
#include "recorder/StoreWatch.h"
#include "recorder/Unit1.h"
#include "recorder/Upkeep.h"

namespace {

void ShowStartFailure(const Exception& E) {
  try {
    Application->ShowException(E);
  } catch (...) {
    // No backend to show it with (no display, say): standard error will do.
    std::fprintf(stderr, "%s: %s\n", Application->Title.c_str(), OneLine(E.Message).c_str());
  }
}

} // namespace

int main(int argc, char** argv) {
  // UTF-8 inside, whatever the system's code page: a store in any folder.
  TUtf8Arguments Arguments(argc, argv);
  argc = Arguments.Count();
  argv = Arguments.Values();
  TRecorderOptions Options;
  std::string Error;
  const std::string Program = Application->Title;
  if (!ParseRecorderOptions(argc, argv, Options, Error)) {
    std::fprintf(stderr, "%s: %s\nTry '%s -h' for more information.\n", Program.c_str(),
                 Error.c_str(), Program.c_str());
    return 2;
  }
  if (Options.Help) {
    std::fputs(RecorderUsage(Program).c_str(), stdout);
    return 0;
  }
  if (!Options.Config.empty())
    return RunFleet(Options, Program);
  TSnapshotURL URL;
  if (!LoadSnapshotURL(Options, URL, Error)) {
    std::fprintf(stderr, "%s: %s\n", Program.c_str(), Error.c_str());
    return 2;
  }
  if (!URL.Host.empty()) {
    SnapshotSource.Set(URL);
    if (URLHasSecrets(Options.URL))
      std::fprintf(stderr,
                   "%s: warning: the URL carries secrets, and every user of this machine can "
                   "read a command line; --url-file FILE keeps them off it\n",
                   Program.c_str());
  }
  UnchangedAfterPictures = Options.UnchangedAfter;

  if (!SetUpDriveC(Options, Error)) {
    std::fprintf(stderr, "%s: %s\n", Program.c_str(), Error.c_str());
    return 2;
  }
  CameraHost = URL.Host.empty() ? Options.CameraHost : URL.Host;
  if (!Options.User.empty()) {
    if (!LoadCameraPassword(Options, CameraPassword, Error)) {
      std::fprintf(stderr, "%s: %s\n", Program.c_str(), Error.c_str());
      return 2;
    }
    CameraUser = Options.User;
  }
  // An https:// ONVIF device names https:// snapshots: the client speaks TLS.
  CameraTls = CameraTlsOf(Options, URL.Https);
  std::unique_ptr<TOnvifSource> Onvif;
  if (!Options.OnvifDeviceURL.empty()) {
    Onvif = std::make_unique<TOnvifSource>(TOnvifSource::TSettings{
        Options.OnvifDeviceURL, CameraUser, CameraPassword, Options.OnvifProfile, Options.CAFile,
        Options.PinnedPublicKey, Options.Insecure, CameraTls.Https});
    CameraOnvif = Onvif.get();
    // What the reports and metrics name the camera by.
    CameraHost = Options.OnvifDevice;
  }

  // Before anything in the store is touched: the start-up clean-up removes
  // partial files, which are only leftovers when no one else is writing.
  pid_t Holder = 0;
  const std::string Store = MapPath(StoreRoot);
  TStoreWatch Watch(Store);
  std::string Reason;
  switch (Watch.Start(Holder, Reason)) {
  case TStoreLock::lrHeld: {
    const std::string Who =
        Holder > 0 ? "process " + std::to_string(Holder) : std::string("another process");
    std::fprintf(stderr, "%s: the store %s is in use by another recorder (%s)\n", Program.c_str(),
                 Store.c_str(), Who.c_str());
    return 2;
  }
  case TStoreLock::lrUnavailable:
    // Every second would fail the same way: better said once, now.
    std::fprintf(stderr, "%s: cannot write to the store %s: %s\n", Program.c_str(), Store.c_str(),
                 Reason.c_str());
    return 2;
  default: break;
  }
  Watch.Title = Program;

  try {
    Application->Initialize(Options.Headless ? bkHeadless : bkAuto);
    Application->CreateForm(Form1);
    Form1->OnBeforeSnapshot = [&Watch] { Watch.Check(); };
    const std::string Store = MapPath(std::string(StoreRoot) + "\\yyyymmdd\\hhnnss.jpg");
    if (Onvif) {
      // Asked before the first tick, so the start line can name the URL.
      if (Onvif->Discover())
        std::printf("Snapshots of %s (found over ONVIF at %s) go to %s\n",
                    ShownSnapshotURL(Onvif->URL()).c_str(), Options.OnvifDeviceURL.c_str(),
                    Store.c_str());
      else
        std::printf("Snapshots of the camera at ONVIF device %s go to %s once it names its "
                    "snapshot\n",
                    Options.OnvifDeviceURL.c_str(), Store.c_str());
      std::fflush(stdout);
      if (Onvif->URL().empty())
        std::fprintf(stderr, "%s: %s (asking again every %d s)\n", Program.c_str(),
                     OneLine(Onvif->Reason()).c_str(), RecorderLimits::OnvifRetrySecs);
      Onvif->OnFound = [](const std::string& AURL) {
        std::printf("The ONVIF device now names its snapshot %s\n", ShownSnapshotURL(AURL).c_str());
        std::fflush(stdout);
      };
    } else {
      const std::string Camera = SnapshotSource.Empty()
                                     ? (CameraTls.Https ? "https://" : "http://") + CameraHost
                                     : SnapshotSource.Shown();
      std::printf("Snapshots of %s go to %s\n", Camera.c_str(), Store.c_str());
    }
    std::fflush(stdout);
    const std::string CameraLabel = SnapshotSource.Empty() ? CameraHost : SnapshotSource.Shown();
    // Before the upkeep: its retention worker and its last metrics outlive it.
    std::unique_ptr<TEventHook> Hook;
    if (!Options.Alerts.OnEvent.empty()) {
      Hook = std::make_unique<TEventHook>(Options.Alerts.OnEvent);
      Hook->Title = Application->Title;
    }
    TAlerts Alerts(Options.Alerts.DownAfterSecs, CameraLabel, [&Hook](const TAlertEvent& E) {
      if (Hook)
        Hook->Run(E);
    });
    TUpkeep Upkeep(Options.Upkeep, MapPath(StoreRoot), CameraLabel);
    if (Upkeep.Retention())
      Upkeep.Retention()->OnNothingToFree = [&Alerts](const std::string& M) {
        Alerts.Raise("store", M);
      };
    if (Upkeep.Metrics())
      Upkeep.Metrics()->Up = [&Alerts] { return Alerts.Up(); };
    Upkeep.Started(*Form1);
    // The viewer page, its index and latest.jpg follow every stored picture.
    TStoreIndex Index(MapPath(StoreRoot));
    TLatestPicture Latest(MapPath(StoreRoot));
    Form1->OnStored = [&](const std::string& Stored) {
      Index.Added(Stored);
      if (!Options.NoLatest)
        Latest.Update(Stored);
    };
    // Unhooked before the two above are gone.
    struct TUnhook {
      ~TUnhook() {
        if (Form1)
          Form1->OnStored = nullptr;
      }
    } Unhook;
    Index.Start();
    Alerts.Attach(*Form1);
    Application->Run();
  } catch (const Exception& E) {
    ShowStartFailure(E);
  } catch (...) {
    ShowStartFailure(Exception());
  }
  // The window's HTTP client closes its connection and the socket stack as it
  // goes; that must happen while the process's static objects still exist.
  Application->DestroyComponents();
  CameraOnvif = nullptr;
  return 0;
}
