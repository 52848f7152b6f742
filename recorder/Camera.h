// One camera's snapshot cycle: fetch this second's picture over the camera's
// own kept connection, check that it is a whole picture and store it as
// <store>\yyyymmdd\hhnnss.jpg. The window runs one; a configuration file runs
// one per camera, each on a thread of its own. Nothing here is shared between
// cameras but the process's socket stack.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "http/IdHTTP.h"
#include "platform/rtl/SysUtils.h"
#include "recorder/FailureReport.h"
#include "recorder/MjpegStream.h"
#include "recorder/PictureCheck.h"

class TOnvifSource;
class TSnapshotSource;
class TIdTLSIntercept;
class TGroupSync;
struct TPartialFileSlot;

// The built-in request's target on CAMERA_HOST.
inline constexpr const char* SnapshotTarget = "/axis-cgi/jpg/image.cgi?resolution=4CIF";
// A snapshot is written as hhnnss.PID.tmp first and renamed when complete;
// such a file at start is a crash's leftover.
inline constexpr const char* PartialSuffix = ".tmp";
inline constexpr const char* RSSnapshotWriteError = "Stream write error: %s";
inline constexpr const char* RSSnapshotCreateError = "Cannot create file %s";
inline constexpr const char* RSSnapshotTooSlow =
    "Snapshot took longer than %s; the transfer was stopped.";

// The camera over HTTPS, and how its certificate is trusted. Without Https the
// request is plain HTTP on port 80.
struct TCameraTls {
  bool Https = false;
  std::string CAFile;
  std::string PinnedPublicKey;
  bool Insecure = false;
};

struct TRecorderOptions;
// The trust the options ask for. An https:// URL (HttpsURL) or an https://
// ONVIF device names https:// snapshots, so the client speaks TLS for them.
TCameraTls CameraTlsOf(const TRecorderOptions& Options, bool HttpsURL);

struct TCameraSettings {
  // The camera's host name or dotted IPv4 address: the built-in request goes
  // there, and a name that does not resolve is reported by it.
  std::string Host;
  // Empty user: no login, and the request stays as it is.
  std::string User;
  std::string Password;
  TCameraTls Tls;
  // The store as the program names its paths (C:\Tavistromellevar, say).
  std::string StoreRoot;
  // Identical pictures in a row before "unchanged since" is reported; 0: never.
  int UnchangedAfter = 60;
  // Where each cycle's URL comes from when it is not the built-in request;
  // never null, and it outlives the camera.
  TSnapshotSource* Source = nullptr;
  // The camera found over ONVIF: it fills Source before each cycle. Null: none.
  TOnvifSource* Onvif = nullptr;
  // Cameras that share a store share its flushes; null: each picture is
  // flushed on its own.
  TGroupSync* Sync = nullptr;
};

class TCamera {
public:
  // Client: the HTTP client this camera has to itself, set up here for it.
  // InterceptOwner owns the secure channel when there is one; null: the camera
  // does.
  TCamera(TIdHTTP& Client, TComponent* InterceptOwner, TCameraSettings Settings);
  ~TCamera();
  TCamera(const TCamera&) = delete;
  TCamera& operator=(const TCamera&) = delete;

  // The store root, this moment's day folder, and no leftovers of a crash.
  void PrepareStore();

  // One cycle's outcome. Done is false when an MJPEG stream brought no frame
  // this second: that second is neither a picture nor a failure.
  struct TOutcome {
    bool Done = true;
    std::exception_ptr Failure;
    int64_t Bytes = 0;
    double Seconds = 0;
  };
  // Runs one snapshot cycle; never throws.
  TOutcome Cycle();

  // The source's URL when it holds one; else the built-in request's URL with
  // the scheme's port named, so that the client keeps the connection between snapshots;
  // the request sent is the same (Host without a port).
  std::string KeptSnapshotURL() const;

  // The window's camera host may be set again while it runs.
  void SetHost(const std::string& Host) { FSettings.Host = Host; }
  // The day (yyyymmdd) of the day folder made last.
  const std::string& CurrentDay() const { return FCurrentDay; }
  TFailureReport& Report() { return *FReport; }
  // The path (as the program names it) of the snapshot the last good cycle stored.
  const std::string& LastStored() const { return FLastStored; }
  // The run of identical pictures stored.
  const TUnchangedWatch& Unchanged() const { return FUnchanged; }

  // Before each snapshot is fetched; throwing fails the cycle (a store that
  // may not be written now).
  std::function<void()> OnBeforeSnapshot;
  // A snapshot got its name: its real path. Must not throw.
  std::function<void(const std::string& Stored)> OnStored;
  // The unchanged-picture check's events ("unchanged", "changed") with their
  // report line, after the line went to Report's output.
  std::function<void(const std::string& Kind, const std::string& Line)> OnEvent;

private:
  // False when no picture was due: an MJPEG stream brought none this second.
  bool Snapshot();
  void FetchOnce(const std::string& URL, TStream& Buffer);

  TIdHTTP& FClient;
  TCameraSettings FSettings;
  std::unique_ptr<TIdTLSIntercept> FOwnTls;
  std::unique_ptr<TFailureReport> FReport;
  std::string FCurrentDay;
  std::string FLastStored;
  int64_t FLastBytes = 0;
  TUnchangedWatch FUnchanged;
  std::unique_ptr<TMjpegStream> FMjpeg;
  // The partial file being written, for the forced end of the program.
  std::unique_ptr<TPartialFileSlot> FPartial;
};

// yyyymmdd and hhnnss of a moment, each piece formatted on its own.
std::string DayString(TDateTime Moment);
std::string TimeString(TDateTime Moment);
// Removes the partial snapshots a crash left in the newest day folders of the
// store at Root (as the program names it); the number removed.
int RemoveStaleSnapshots(const std::string& Root);
