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
#include "recorder/Camera.h"
#include "recorder/FailureReport.h"
#include "recorder/PictureCheck.h"

inline constexpr const char* StoreRoot = "C:\\Tavistromellevar";
inline constexpr const char* StoreLabelText = "存檔中,檔案位於C:\\Tavistromelle";
inline constexpr const char* WindowCaption = "Morvainequay影像";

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
  TFailureReport& Report() { return FCamera->Report(); }
  // The path (as the program names it) of the snapshot the last good cycle stored.
  const std::string& LastStored() const { return FCamera->LastStored(); }
  // After every cycle: its failure (null when the snapshot was stored), the
  // snapshot's size and the cycle's duration in seconds.
  std::function<void(std::exception_ptr Failure, int64_t Bytes, double Seconds)> OnCycleDone;
  // A snapshot got its name: its real path. Must not throw.
  std::function<void(const std::string& Stored)> OnStored;
  // Before each snapshot is fetched; throwing fails the cycle (a store that
  // may not be written now).
  std::function<void()> OnBeforeSnapshot;
  // The run of identical pictures stored.
  const TUnchangedWatch& Unchanged() const { return FCamera->Unchanged(); }
  TCamera& Camera() { return *FCamera; }

private:
  void ReportFailure(std::exception_ptr Failure);

  bool FCycleRunning = false;
  bool FBoxOpen = false;
  int64_t FSkippedTicks = 0;
  std::unique_ptr<TCamera> FCamera;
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
// window is made.
extern TCameraTls CameraTls;
// The camera found over ONVIF (--onvif): it gives each cycle's URL instead
// of CameraHost. Null: none. Set before the window is made.
class TOnvifSource;
extern TOnvifSource* CameraOnvif;
