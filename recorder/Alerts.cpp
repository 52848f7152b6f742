/*
 * Turns the outcome of each recording cycle, and events raised from elsewhere, into rate-limited
 * alerts handed to a sink callback. Attach hooks the form's cycle handler, which feeds Cycle;
 * RaiseEvent reaches the same object through the Attached pointer. Both end in RaiseLocked, which
 * sends an event at once or parks it until its kind is due again, and FlushLocked sends parked
 * ones later. State is guarded by FLock, which is also held while the sink runs, so the sink must
 * not call back into the object. Intervals are measured on the steady clock, while local time is
 * only reported.
 */
#include "recorder/Alerts.h"

#include <atomic>
#include <chrono>

#include "recorder/FailureReport.h"
#include "recorder/Metrics.h"
#include "recorder/OptionArgs.h"
#include "recorder/RecorderLimits.h"
#include "recorder/Unit1.h"

namespace {

std::atomic<TAlerts*> Attached{nullptr};

double SteadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Gives the row of PairedEvents that holds Kind, bad state at index 0 and recovery at index 1, or
// null for a kind without a counterpart.
const char* const* PairOf(const std::string& Kind) {
  for (const auto& Pair : PairedEvents)
    if (Kind == Pair[0] || Kind == Pair[1])
      return Pair;
  return nullptr;
}

// Six digits at most keep std::stoi from overflowing, and refusing a leading zero rules out both
// "0" and "030". Out is already overwritten when a number over the maximum is refused.
bool ParseSeconds(const std::string& S, int& Out) {
  if (S.empty() || S.size() > 6 || S[0] == '0')
    return false;
  for (char C : S)
    if (C < '0' || C > '9')
      return false;
  Out = std::stoi(S);
  return Out <= RecorderLimits::MaxDownAfterSecs;
}

} // namespace

std::string EventTime(TDateTime Moment) {
  return FormatDateTime("yyyy-mm-dd", Moment) + "T" + FormatDateTime("hh:nn:ss", Moment);
}

bool IsAlertOption(const std::string& Arg) {
  return IsOptionOf(Arg, {"--on-event", "--down-after"});
}

// Whatever is not --down-after is handled as --on-event, so call this only after IsAlertOption has
// accepted the argument.
bool ParseAlertOption(int argc, const char* const* argv, int& i, TAlertOptions& Options,
                      std::string& Error) {
  std::string Arg, Value;
  SplitOption(argc, argv, i, Arg, Value);
  if (Arg == "--down-after") {
    if (!ParseSeconds(Value, Options.DownAfterSecs)) {
      Error = "--down-after needs a whole number of seconds from 1 to " +
              std::to_string(RecorderLimits::MaxDownAfterSecs);
      return false;
    }
    return true;
  }
  if (Value.empty()) {
    Error = "--on-event needs a program";
    return false;
  }
  // Found now, so that a typo shows at start and not when the camera fails.
  Options.OnEvent = FindHookProgram(Value);
  if (Options.OnEvent.empty()) {
    Error = "--on-event: no program " + Value + " that can be run";
    return false;
  }
  return true;
}

std::string AlertUsageLine() {
  return " [--on-event PROGRAM] [--down-after SECONDS]";
}

std::string AlertUsage() {
  return "  --on-event PROGRAM\n"
         "                 run PROGRAM (no shell) on an event, its name the one argument:\n"
         "                 down, up, store; details in NETCAM_EVENT, NETCAM_CAMERA,\n"
         "                 NETCAM_SINCE, NETCAM_MESSAGE and NETCAM_PICTURE; at most one\n"
         "                 event of a kind a minute, a run ended after 10 s\n"
         "  --down-after SECONDS\n"
         "                 no picture for this long is a down (default 30)\n";
}

void RaiseEvent(const std::string& Kind, const std::string& Message) {
  if (TAlerts* A = Attached.load())
    A->Raise(Kind, Message);
}

TAlerts::TAlerts(int DownAfterSecs, std::string Camera,
                 std::function<void(const TAlertEvent&)> Sink)
    : FDownAfterSecs(DownAfterSecs > 0 ? DownAfterSecs : RecorderLimits::DefaultDownAfterSecs),
      FCamera(std::move(Camera)), FSink(std::move(Sink)) {}

TAlerts::~TAlerts() {
  TAlerts* Self = this;
  // Clears the pointer only if it still names this object; one attached later stays in place.
  Attached.compare_exchange_strong(Self, nullptr);
  if (FForm && FForm == Form1)
    FForm->OnCycleDone = nullptr;
}

void TAlerts::Attach(TForm1& Form) {
  FForm = &Form;
  auto Before = Form.OnCycleDone;
  Form.OnCycleDone = [this, Before, &Form](std::exception_ptr Failure, int64_t Bytes,
                                           double Seconds) {
    // An empty picture path is how Cycle recognises a failed cycle.
    Cycle(Failure ? std::string() : MapPath(Form.LastStored()),
          Failure ? MessageOf(Failure) : std::string(),
          Failure && ClassifyFailure(Failure) == fkStore, Now(), SteadyNow());
    if (Before)
      Before(Failure, Bytes, Seconds);
  };
  Attached.store(this);
}

void TAlerts::Cycle(const std::string& Picture, const std::string& Failure, bool StoreFailure,
                    TDateTime Local, double SteadySecs) {
  std::lock_guard<std::mutex> L(FLock);
  // A negative start means no cycle has run yet; the first one sets the point from which a camera
  // that never delivers is timed.
  if (FStartSteady < 0) {
    FStartSteady = SteadySecs;
    FStartLocal = Local;
  }
  FLastSteady = SteadySecs;
  if (!Picture.empty()) {
    FAnyPicture = true;
    FLastGoodSteady = SteadySecs;
    FLastGoodLocal = Local;
    FLastPicture = Picture;
    FStoreFailing = false;
    if (FDown) {
      FDown = false;
      RaiseLocked("up", "pictures again", Local, SteadySecs);
    }
  } else {
    if (StoreFailure) {
      // The reported start is that of the first store failure since the last picture; failures of
      // another sort in between do not reset it.
      if (!FStoreFailing)
        FStoreFailingSince = Local;
      FStoreFailing = true;
      RaiseLocked("store", Failure, FStoreFailingSince, SteadySecs);
    }
    // With a limit of 30 and the last picture at second 100, a failure at 129 raises nothing and
    // one at 130 raises "no picture for 30 s", dated from that picture.
    const double From = FAnyPicture ? FLastGoodSteady : FStartSteady;
    if (!FDown && SteadySecs - From >= FDownAfterSecs) {
      FDown = true;
      RaiseLocked("down",
                  "no picture for " + std::to_string(static_cast<int64_t>(SteadySecs - From)) +
                      " s; last failure: " + Failure,
                  FAnyPicture ? FLastGoodLocal : FStartLocal, SteadySecs);
    }
  }
  // Parked events have no timer here, so every cycle, good or failed, gives them a chance to go
  // out.
  FlushLocked(SteadySecs);
}

void TAlerts::Raise(const std::string& Kind, const std::string& Message) {
  Raise(Kind, Message, Now(), SteadyNow());
}

void TAlerts::Raise(const std::string& Kind, const std::string& Message, TDateTime Since,
                    double SteadySecs) {
  std::lock_guard<std::mutex> L(FLock);
  RaiseLocked(Kind, Message, Since, SteadySecs);
}

bool TAlerts::Due(const TKind& K, double SteadySecs) const {
  return !K.Sent || SteadySecs - K.LastSent >= RecorderLimits::EventRepeatSecs;
}

void TAlerts::Send(const std::string& Kind, TKind& K, TAlertEvent Event, double SteadySecs) {
  K.Sent = true;
  K.LastSent = SteadySecs;
  K.Waiting = false;
  // Records which side of the pair was last told, under the bad kind's name; RaiseLocked compares
  // against it.
  if (const char* const* Pair = PairOf(Kind))
    FToldBad[Pair[0]] = Kind == Pair[0];
  if (FSink)
    FSink(Event);
}

void TAlerts::RaiseLocked(const std::string& Kind, const std::string& Message, TDateTime Since,
                          double SteadySecs) {
  TAlertEvent Event{Kind, FCamera, EventTime(Since), Message, FLastPicture};
  if (const char* const* Pair = PairOf(Kind)) {
    // Whatever of this pair waits is overtaken by this state.
    FKinds[Pair[0]].Waiting = false;
    FKinds[Pair[1]].Waiting = false;
    const bool Bad = Kind == Pair[0];
    // A state already told is not repeated. If "down" goes out, then "up", and a second "down" is
    // parked, the next "up" cancels it and stops here, so the short outage goes unreported.
    if (FToldBad[Pair[0]] == Bad)
      return;
  }
  TKind& K = FKinds[Kind];
  if (Due(K, SteadySecs)) {
    Send(Kind, K, std::move(Event), SteadySecs);
    return;
  }
  K.Waiting = true;
  // A newer event of the same kind replaces the parked one, so only the latest is sent.
  K.Pending = std::move(Event);
}

void TAlerts::Flush(double SteadySecs) {
  std::lock_guard<std::mutex> L(FLock);
  FlushLocked(SteadySecs);
}

void TAlerts::FlushLocked(double SteadySecs) {
  for (auto& [Kind, K] : FKinds)
    if (K.Waiting && Due(K, SteadySecs))
      Send(Kind, K, K.Pending, SteadySecs);
}

bool TAlerts::Up() const {
  std::lock_guard<std::mutex> L(FLock);
  // Age is measured at the last cycle, not at the time of the call, and the result is false until
  // a first picture arrives.
  return FAnyPicture && FLastSteady - FLastGoodSteady < FDownAfterSecs;
}
