// The recorder's counters as a text file in the exposition format that a
// node exporter's textfile collector reads. The file is replaced whole
// (written under another name, then renamed), so a reader never sees half.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recorder/Retention.h"

// Why a cycle failed, as the metrics count it.
enum TFailureKind : uint8_t {
  fkConnect,  // name lookup, refused, unreachable
  fkTimeout,  // connect or read time limit
  fkStatus,   // the camera answered with an error status
  fkProtocol, // a malformed or cut answer
  fkTooLarge, // a body over the size limit
  fkStore,    // the snapshot could not be written
  // a 200 answer that is no whole JPEG (a login page, say)
  fkNotAPicture,
  fkOther,
  fkCount
};
const char* FailureKindName(TFailureKind Kind);
TFailureKind ClassifyFailure(std::exception_ptr Failure);

// Several cameras' texts as one file: each series' HELP and TYPE lines once,
// followed by the lines of every camera that has it.
std::string CombineMetricsTexts(const std::vector<std::string>& Texts);

class TMetrics {
public:
  // Camera: the label every series carries, so several recorders can feed
  // one collector.
  TMetrics(std::string APath, std::string ACamera);

  // Where the free space and the retention count come from; unset: not
  // written.
  std::function<std::optional<TFreeSpace>()> FreeSpace;
  std::function<uint64_t()> FilesRemoved;
  // Whether pictures come (a picture within --down-after); unset: not written.
  std::function<bool()> Up;
  // How long the stored picture has stayed the same; unset: not written.
  std::function<double()> UnchangedSeconds;
  // The file's text when it is not this camera's alone (one file for many
  // cameras); unset: Text().
  std::function<std::string()> TextSource;
  // Called with the reason when writing fails, once per run of failures.
  std::function<void(const std::string& Message)> OnWriteError;

  // One finished cycle: its failure (null for a stored snapshot), the
  // snapshot's size, how long it took, and the wall clock at its end.
  void Cycle(std::exception_ptr Failure, int64_t Bytes, double Seconds, double UnixNow);
  // Wall-clock seconds that got no cycle because the one before ran over.
  void Skipped(int64_t Seconds);
  // From now on the forced end of the program (a cycle too stuck to wait
  // for) writes the file as it stood after the last cycle.
  void KeepForForcedExit();
  ~TMetrics();
  // Writes when RecorderLimits::MetricsIntervalMs has passed since the last
  // write (SteadyNowMs: the steady clock), or at the first call.
  void Tick(int64_t SteadyNowMs);
  // The file's text as it is now.
  std::string Text() const;
  // Writes the file now; false (and OnWriteError) when it could not.
  bool Write();

private:
  // The text for the forced end, formatted ahead.
  void Prepare();

  std::string FPath;
  std::string FCamera;
  uint64_t FSnapshots = 0;
  uint64_t FBytes = 0;
  std::array<uint64_t, fkCount> FFailures{};
  double FLastSuccess = 0;
  double FLastCycleSeconds = 0;
  int64_t FLastWriteMs = 0;
  bool FWritten = false;
  bool FWriteFailing = false;
  uint64_t FSkippedSeconds = 0;
  bool FForcedExit = false;
};
