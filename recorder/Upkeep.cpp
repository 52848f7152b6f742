/*
 * Reads the upkeep options and runs what they ask for alongside the window's cycles. The TUpkeep
 * constructor builds retention and metrics only when wanted, so both pointers may be null and are
 * tested before use. Started hooks the window's OnCycleDone; from then on Cycle works out missed
 * seconds, polls the time zone and feeds the metrics and the watchdog. Intervals use the steady
 * clock, which clock changes do not move; the wall clock only dates a cycle for the metrics.
 */
#include "recorder/Upkeep.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/forms/Forms.h"
#include "recorder/FailureReport.h"
#include "recorder/OptionArgs.h"
#include "recorder/RecorderLimits.h"
#include "recorder/Unit1.h"

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double UnixNow() {
  timespec T{};
  clock_gettime(CLOCK_REALTIME, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}

bool ParseDays(const std::string& S, int& Days) {
  // Refusing a leading zero rules out 0 as well as 007. Six digits at most keep the value within
  // int, so stoi cannot throw.
  if (S.empty() || S.size() > 6 || S[0] == '0')
    return false;
  for (char C : S)
    if (C < '0' || C > '9')
      return false;
  Days = std::stoi(S);
  return Days <= RecorderLimits::MaxKeepDays;
}

void ErrorLine(const std::string& Text) {
  WriteReportLine(Application->Title, Text);
}

} // namespace

bool IsUpkeepOption(const std::string& Arg) {
  return IsOptionOf(Arg, {"--keep-days", "--min-free", "--metrics"});
}

bool ParseUpkeepOption(int argc, const char* const* argv, int& i, TUpkeepOptions& Options,
                       std::string& Error) {
  std::string Arg, Value;
  SplitOption(argc, argv, i, Arg, Value);
  if (Arg == "--keep-days") {
    if (!ParseDays(Value, Options.KeepDays)) {
      Error = "--keep-days needs a whole number of days from 1 to " +
              std::to_string(RecorderLimits::MaxKeepDays);
      return false;
    }
  } else if (Arg == "--min-free") {
    // Parsed into a local, so a bad value leaves Options.MinFree as it was.
    TMinFree MinFree;
    if (!ParseMinFree(Value, MinFree)) {
      Error = "--min-free needs a size in bytes (K, M or G may follow) or a percentage "
              "such as 10%";
      return false;
    }
    // What is left is taken to be --metrics, so callers must ask IsUpkeepOption first.
    Options.MinFree = MinFree;
  } else {
    if (Value.empty()) {
      Error = "--metrics needs a file";
      return false;
    }
    Options.MetricsFile = Value;
  }
  return true;
}

std::string UpkeepUsageLine() {
  return " [--keep-days N] [--min-free SIZE] [--metrics FILE]";
}

std::string UpkeepUsage() {
  return "  --keep-days N  remove day folders once their last second is N days old\n"
         "  --min-free SIZE\n"
         "                 keep SIZE free on the store's file system (bytes, K/M/G for\n"
         "                 KiB/MiB/GiB, or a percentage such as 10%): the oldest\n"
         "                 snapshots go first, whole days first, never the current\n"
         "                 day's newest hour\n"
         "  --metrics FILE write the counters every 10 s to FILE for a node exporter's\n"
         "                 textfile collector\n";
}

TUpkeep::TUpkeep(const TUpkeepOptions& Options, const std::string& StoreDir,
                 const std::string& Camera) {
  TRetentionSettings Settings;
  Settings.KeepDays = Options.KeepDays;
  Settings.MinFree = Options.MinFree;
  if (Settings.Active()) {
    FRetention = std::make_unique<TRetention>(StoreDir, Settings);
    FRetention->Title = Application->Title;
  }
  if (!Options.MetricsFile.empty()) {
    FMetrics = std::make_unique<TMetrics>(Options.MetricsFile, Camera);
    FMetrics->FreeSpace = [StoreDir] { return StatFreeSpace(StoreDir); };
    // The raw pointer holds because FMetrics is declared after FRetention and so is destroyed
    // before it.
    if (FRetention)
      FMetrics->FilesRemoved = [R = FRetention.get()] { return R->FilesRemoved(); };
    FMetrics->OnWriteError = ErrorLine;
    FMetrics->KeepForForcedExit();
  }
}

TUpkeep::~TUpkeep() {
  // Unhooked first, so no cycle can call into an object being destroyed. The form must still exist
  // here.
  if (FForm)
    FForm->OnCycleDone = nullptr;
  if (FRetention)
    FRetention->Stop();
  // Written after retention is stopped, so the last counters take in its removals.
  if (FMetrics)
    FMetrics->Write();
  FNotify.Stopping();
}

void TUpkeep::Started(TForm1& Form) {
  FForm = &Form;
  Form.OnCycleDone = [this](std::exception_ptr Failure, int64_t Bytes, double Seconds) {
    Cycle(Failure, Bytes, Seconds);
  };
  if (FRetention)
    FRetention->Start();
  if (FMetrics)
    FMetrics->UnchangedSeconds = [&Form] { return Form.Unchanged().UnchangedSeconds(); };
  if (FMetrics)
    FMetrics->Tick(SteadyMs());
  // Ready and the first Alive do not wait for a cycle, so a slow or absent camera does not hold up
  // the start.
  FNotify.Ready();
  FNotify.Alive(SteadyMs());
}

void TUpkeep::Cycle(std::exception_ptr Failure, int64_t Bytes, double Seconds) {
  const int64_t Ms = SteadyMs();
  // Ticks fall on whole seconds: two cycle starts more than a second apart
  // mean the seconds between them got no cycle.
  const int64_t Start = Ms - static_cast<int64_t>(Seconds * 1000);
  if (FLastStartMs >= 0) {
    // Adding 500 rounds to the nearest second: starts 3020 ms apart give 3520 / 1000 - 1 = 2
    // skipped, while 980 ms gives 0.
    const int64_t Skipped = (Start - FLastStartMs + 500) / 1000 - 1;
    if (Skipped > 0) {
      if (FMetrics)
        FMetrics->Skipped(Skipped);
      // FLastSeconds still holds the previous cycle's length, the one that ran into the skipped
      // seconds; it is updated only below.
      if (FForm)
        FForm->Report().Skipped(Now(), Skipped, FLastSeconds);
    }
  }
  FLastStartMs = Start;
  FLastSeconds = Seconds;
  // Before the next cycle names its file.
  FZone.Poll(Ms);
  if (FMetrics) {
    FMetrics->Cycle(Failure, Bytes, Seconds, UnixNow());
    FMetrics->Tick(Ms);
  }
  // Failed cycles count too: the watchdog learns that cycles finish, not that the camera answers.
  FNotify.Alive(Ms);
}
