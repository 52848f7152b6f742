// What keeps an unattended recorder healthy for months: retention of the
// store, the metrics file and the service manager's readiness and watchdog.
// The options that ask for them, and the one object that ties them to the
// window's cycles.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "recorder/Metrics.h"
#include "recorder/Retention.h"
#include "recorder/ServiceNotify.h"
#include "recorder/ZoneWatch.h"

struct TUpkeepOptions {
  // 0: no limit by age.
  int KeepDays = 0;
  std::optional<TMinFree> MinFree;
  // Empty: no metrics file.
  std::string MetricsFile;
};

// --keep-days, --min-free or --metrics, alone or with "=value".
bool IsUpkeepOption(const std::string& Arg);
// Reads argv[i] (and its value, moving i on); false with Error on a mistake.
bool ParseUpkeepOption(int argc, const char* const* argv, int& i, TUpkeepOptions& Options,
                       std::string& Error);
// The options' part of the usage line and their help lines.
std::string UpkeepUsageLine();
std::string UpkeepUsage();

class TForm1;

class TUpkeep {
public:
  // StoreDir: the store as a real path; Camera: the camera host, for the
  // metrics' labels.
  TUpkeep(const TUpkeepOptions& Options, const std::string& StoreDir, const std::string& Camera);
  // Stops the retention worker and tells the service manager the recorder stops.
  ~TUpkeep();
  TUpkeep(const TUpkeep&) = delete;
  TUpkeep& operator=(const TUpkeep&) = delete;

  // The recorder is up: the window's cycles feed the metrics and the
  // watchdog from now on, retention starts, the service manager hears ready.
  void Started(TForm1& Form);
  // One finished cycle (the window's OnCycleDone).
  void Cycle(std::exception_ptr Failure, int64_t Bytes, double Seconds);

  TRetention* Retention() { return FRetention.get(); }
  TMetrics* Metrics() { return FMetrics.get(); }

private:
  TServiceNotify FNotify;
  std::unique_ptr<TRetention> FRetention;
  std::unique_ptr<TMetrics> FMetrics;
  TForm1* FForm = nullptr;
  TZoneWatch FZone;
  // Start of the last cycle on the steady clock, and its length.
  int64_t FLastStartMs = -1;
  double FLastSeconds = 0;
};
