// The recorder's window: a label that says where the snapshots go, a timer
// that fires on every wall-clock second, and the HTTP client that fetches the
// camera's picture for each tick into C:\Tavistromellevar\yyyymmdd\hhnnss.jpg.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "http/IdHTTP.h"
#include "platform/forms/ExtCtrls.h"
#include "platform/forms/Forms.h"
#include "platform/forms/StdCtrls.h"
#include "recorder/FailureReport.h"
#include "recorder/MjpegStream.h"
#include "recorder/PictureCheck.h"

inline constexpr const char* StoreRoot = "C:\\Tavistromellevar";
inline constexpr const char* StoreLabelText = "存檔中,檔案位於C:\\Tavistromelle";
inline constexpr const char* WindowCaption = "Morvainequay影像";
inline constexpr const char* SnapshotTarget = "/axis-cgi/jpg/image.cgi?resolution=4CIF";
// A snapshot is written as hhnnss.PID.tmp first and renamed when complete;
// such a file at start is a crash's leftover.
inline constexpr const char* PartialSuffix = ".tmp";
inline constexpr const char* RSSnapshotWriteError = "Stream write error: %s";
inline constexpr const char* RSSnapshotCreateError = "Cannot create file %s";
inline constexpr const char* RSSnapshotTooSlow =
    "Snapshot took longer than %s; the transfer was stopped.";

class TForm1 : public TForm {
public:
  TIdHTTP* IdHTTP1 = nullptr;
  TTimer* Timer1 = nullptr;
  TLabel* Label1 = nullptr;
  // One snapshot cycle. A tick that comes while a cycle runs (through the
  // message processing in IdHTTP1Connected) is skipped.
  void Timer1Timer(TObject* Sender);
  // Lets the window breathe between connecting and sending the request.
  void IdHTTP1Connected(TObject* Sender);

  // Builds the window and prepares the store: the store root, today's day
  // folder, and no leftovers of a crash.
  explicit TForm1(TComponent* AOwner);
  ~TForm1() override;

  // Ticks that came while a cycle ran and were dropped.
  int64_t SkippedTicks() const { return FSkippedTicks; }
  TFailureReport& Report() { return *FReport; }
  // The path (as the program names it) of the snapshot the last good cycle stored.
  const std::string& LastStored() const { return FLastStored; }
  // After every cycle: its failure (null when the snapshot was stored), the
  // snapshot's size and the cycle's duration in seconds.
  std::function<void(std::exception_ptr Failure, int64_t Bytes, double Seconds)> OnCycleDone;
  // A snapshot got its name: its real path. Must not throw.
  std::function<void(const std::string& Stored)> OnStored;
  // Before each snapshot is fetched; throwing fails the cycle (a store that
  // may not be written now).
  std::function<void()> OnBeforeSnapshot;
  // The run of identical pictures stored.
  const TUnchangedWatch& Unchanged() const { return FUnchanged; }

private:
  // False when no picture was due: an MJPEG stream brought none this second.
  bool Snapshot();
  void ReportFailure(std::exception_ptr Failure);

  bool FCycleRunning = false;
  bool FBoxOpen = false;
  int64_t FSkippedTicks = 0;
  int64_t FLastBytes = 0;
  std::unique_ptr<TFailureReport> FReport;
  std::string FLastStored;
  TUnchangedWatch FUnchanged{UnchangedAfterPictures};
  std::unique_ptr<TMjpegStream> FMjpeg;
};

extern TForm1* Form1;
// The day string (yyyymmdd) of the day folder made last.
extern std::string CurrentDay;
// The camera's host name or dotted IPv4 address; set before the window is made.
extern std::string CameraHost;
// The camera login; empty user: none, and the request stays as it is.
extern std::string CameraUser;
extern std::string CameraPassword;

// The camera over HTTPS, and how its certificate is trusted; set before the
// window is made. Without Https the request is plain HTTP on port 80.
struct TCameraTls {
  bool Https = false;
  std::string CAFile;
  std::string PinnedPublicKey;
  bool Insecure = false;
};
extern TCameraTls CameraTls;
// The camera found over ONVIF (--onvif): it gives each cycle's URL instead
// of CameraHost. Null: none. Set before the window is made.
class TOnvifSource;
extern TOnvifSource* CameraOnvif;

// "http://" (or "https://") + CameraHost + the snapshot target; the snapshot
// URL with its secrets hidden when SnapshotSource holds one.
std::string SnapshotURL();
// SnapshotSource's URL when it holds one; else SnapshotURL with the scheme's port (80, or 443)
// named, so that the client keeps the connection between snapshots; the request sent is the same
// (Host without a port).
std::string KeptSnapshotURL();
// yyyymmdd and hhnnss of a moment, each piece formatted on its own.
std::string DayString(TDateTime Moment);
std::string TimeString(TDateTime Moment);
// Removes the partial snapshots a crash left in the newest day folders; the
// number removed.
int RemoveStaleSnapshots();
