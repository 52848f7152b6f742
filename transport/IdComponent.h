// Network components: the root of everything that talks to the network. It
// keeps the process-wide socket stack alive while at least one component
// exists and raises the status and work notifications.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "platform/rtl/SysUtils.h"
#include "transport/IdBaseComponent.h"

enum TIdStatus : uint8_t {
  stResolving,
  stConnecting,
  stConnected,
  stDisconnecting,
  stDisconnected,
  stText
};

enum TWorkMode : uint8_t { wkRead, wkWrite };

// Status texts, Format strings taking the one argument every caller passes.
inline constexpr const char* RSStatusResolving = "Resolving hostname %s.";
inline constexpr const char* RSStatusConnecting = "Connecting to %s.";
inline constexpr const char* RSStatusConnected = "Connected.";
inline constexpr const char* RSStatusDisconnecting = "Disconnecting from %s.";
inline constexpr const char* RSStatusDisconnected = "Not connected.";
inline constexpr const char* RSStatusText = "%s";

// The text of a status, indexed by its value.
const char* IdStatusText(TIdStatus AStatus);

using TIdStatusEvent =
    std::function<void(TObject* axSender, TIdStatus axStatus, const std::string& asStatusText)>;
using TWorkBeginEvent =
    std::function<void(TObject* Sender, TWorkMode AWorkMode, int32_t AWorkCountMax)>;
using TWorkEvent = std::function<void(TObject* Sender, TWorkMode AWorkMode, int32_t AWorkCount)>;
using TWorkEndEvent = std::function<void(TObject* Sender, TWorkMode AWorkMode)>;

// The counters of one work mode.
struct TIdWorkCounter {
  int32_t WorkCount = 0;    // bytes counted since the outermost StartWork
  int32_t WorkCountMax = 0; // the size the outermost StartWork announced
  int32_t WorkLevel = 0;    // open brackets of this mode
};

class TIdComponent : public TIdBaseComponent {
public:
  // Makes the process-wide stack when it is the first component; a failure to
  // make it propagates and the component is not counted.
  explicit TIdComponent(TComponent* AOwner);
  // Frees the stack when it is the last component.
  ~TIdComponent() override;

  TIdStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;
  // Indexed by TWorkMode: wkRead first, then wkWrite.
  TIdWorkCounter WorkCounters[2];

  // Formats the status text only when someone listens.
  void NotifyStatus(TIdStatus AStatus, std::initializer_list<TFormatArg> AArgs);

  // Brackets nest per mode: only the outermost fires begin and end, and
  // OnWork carries the running total since the outermost StartWork.
  virtual void StartWork(TWorkMode AWorkMode, int32_t ASize);
  virtual void ReportWork(TWorkMode AWorkMode, int32_t ACount);
  virtual void FinishWork(TWorkMode AWorkMode);
};

// TIdComponent instances constructed and not yet destroyed.
extern int32_t LiveComponentCount;
