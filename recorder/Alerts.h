// Turns what the recorder sees into events for the --on-event program:
//   down   no picture for --down-after seconds (default 30)
//   up     the first picture after a "down"
//   store  the store cannot be written, or retention found nothing left to free
// Events come in pairs where they tell a state (down/up); a new pair is one
// line in PairedEvents. Any kind is raised from anywhere with RaiseEvent.
//
// At most one event of a kind per minute. One that comes too soon waits for
// its turn (the newest of its kind wins), and a state that has gone back to
// what was last told by the time its turn comes is not told at all: a camera
// flapping within the minute gives "down", "up" and, a minute on, "down" only
// if it is down then.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/rtl/SysUtils.h"
#include "recorder/EventHook.h"

struct TAlertOptions {
  // Empty: no program runs (the state is still kept, for the metrics).
  std::string OnEvent;
  int DownAfterSecs = 0; // 0: RecorderLimits::DefaultDownAfterSecs
};

// --on-event or --down-after, alone or with "=value".
bool IsAlertOption(const std::string& Arg);
// Reads argv[i] (and its value, moving i on); false with Error on a mistake.
bool ParseAlertOption(int argc, const char* const* argv, int& i, TAlertOptions& Options,
                      std::string& Error);
std::string AlertUsageLine();
std::string AlertUsage();

class TForm1;

class TAlerts {
public:
  // Sink: where events go (TEventHook::Run, or a test's list); Camera: the
  // camera host for NETCAM_CAMERA.
  TAlerts(int DownAfterSecs, std::string Camera, std::function<void(const TAlertEvent&)> Sink);
  ~TAlerts();
  TAlerts(const TAlerts&) = delete;
  TAlerts& operator=(const TAlerts&) = delete;

  // Follows the window's cycles from now on (before whatever already
  // follows them, so the metrics of a cycle see its state).
  void Attach(TForm1& Form);

  // One finished cycle at local time Local, SteadySecs on a steady clock.
  // Picture: the real path of the picture stored (empty when it failed);
  // Failure: the failure's message; StoreFailure: it failed writing the store.
  void Cycle(const std::string& Picture, const std::string& Failure, bool StoreFailure,
             TDateTime Local, double SteadySecs);
  // An event of Kind now; safe from any thread. A kind named in PairedEvents
  // tells a state, any other is a plain event.
  void Raise(const std::string& Kind, const std::string& Message);
  void Raise(const std::string& Kind, const std::string& Message, TDateTime Since,
             double SteadySecs);
  // Gives waiting events whose turn has come to the sink; every cycle does.
  void Flush(double SteadySecs);

  // A picture was stored within the last --down-after seconds.
  bool Up() const;
  int DownAfterSecs() const { return FDownAfterSecs; }

private:
  struct TKind {
    double LastSent = 0;
    bool Sent = false;
    bool Waiting = false;
    TAlertEvent Pending;
  };
  void RaiseLocked(const std::string& Kind, const std::string& Message, TDateTime Since,
                   double SteadySecs);
  void FlushLocked(double SteadySecs);
  bool Due(const TKind& K, double SteadySecs) const;
  void Send(const std::string& Kind, TKind& K, TAlertEvent Event, double SteadySecs);

  int FDownAfterSecs;
  std::string FCamera;
  std::function<void(const TAlertEvent&)> FSink;
  mutable std::mutex FLock;
  std::map<std::string, TKind> FKinds;
  // Per pair (by its first kind): the state last told, true for the first.
  std::map<std::string, bool> FToldBad;
  // The pictures.
  bool FAnyPicture = false;
  bool FDown = false;
  double FLastGoodSteady = 0;
  double FStartSteady = -1;
  TDateTime FLastGoodLocal = 0;
  TDateTime FStartLocal = 0;
  std::string FLastPicture;
  double FLastSteady = 0;
  bool FStoreFailing = false;
  TDateTime FStoreFailingSince = 0;
  TForm1* FForm = nullptr;
};

// The kinds that tell a state, in pairs: the first when it begins, the
// second when it ends. The camera's unchanged-picture check raises the second
// pair with RaiseEvent.
inline constexpr const char* PairedEvents[][2] = {{"down", "up"}, {"unchanged", "changed"}};

// 2026-12-15T14:32:05
std::string EventTime(TDateTime Moment);

// Raises an event through the alerts attached to the window, if any; safe
// from any thread. The one call a new kind of event needs:
//   RaiseEvent("unchanged", "the same picture for 60 s");
void RaiseEvent(const std::string& Kind, const std::string& Message);
