/*
 * Counts the outcomes of snapshot cycles and publishes them as Prometheus text. Cycle and Skipped
 * update the figures, Text renders them, and Tick limits how often Write replaces the file. After
 * KeepForForcedExit, each update also renders into a spare static buffer, from which
 * WriteAtForcedExit can write the file with plain system calls. Those buffers and paths belong to
 * the whole process, not to one object. CombineMetricsTexts merges the texts of several cameras
 * into one.
 */
#include "recorder/Metrics.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <map>
#include <string_view>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>

#include "platform/rtl/WideText.h"
#include "platform/rtl/WindowsHeaders.h"
#endif

#include "http/IdHTTP.h"
#include "http/IdHeaderInfo.h"
#include "recorder/BoundedMemoryStream.h"
#include "recorder/ForcedExit.h"
#include "recorder/PictureCheck.h"
#include "recorder/RecorderLimits.h"
#include "recorder/SnapshotErrors.h"
#include "stack/IdStack.h"
#include "transport/IdReplyError.h"
#include "transport/IdTCPConnection.h"

namespace {

// The socket error numbering's "timed out".
constexpr int32_t SocketTimedOut = 10060;

// Seventeen significant digits bring a finite double back exactly when parsed; 0.1 comes out as
// 0.10000000000000001. The longest result has 24 characters, so the buffer has room to spare.
std::string Number(double V) {
  char Out[40];
  std::snprintf(Out, sizeof Out, "%.17g", V);
  return Out;
}

// Label values escape backslash, double quote and line feed.
std::string LabelValue(const std::string& S) {
  std::string Out;
  for (char C : S) {
    if (C == '\\' || C == '"')
      Out += '\\';
    // A raw line feed would end the sample in the middle of its label, and CombineMetricsTexts,
    // which splits at line feeds, would tear it apart.
    if (C == '\n') {
      Out += "\\n";
      continue;
    }
    Out += C;
  }
  return Out;
}

// The file as the forced end writes it, prepared after every cycle: two
// buffers, so the one the handler reads is never the one being filled.
constexpr size_t ForcedTextMax = 16384;
char ForcedText[2][ForcedTextMax];
size_t ForcedSize[2];
// Index of the buffer the handler may read, -1 for none. It is stored only after text and size are
// complete, so whoever sees the index sees both.
std::atomic<int> ForcedReady{-1};
#ifdef _WIN32
// Wide already: nothing is converted while the program is being forced out,
// and a path of any name opens as named.
wchar_t ForcedPath[PATH_MAX];
wchar_t ForcedTemp[PATH_MAX];
#else
char ForcedPath[PATH_MAX];
char ForcedTemp[PATH_MAX];
#endif

void WriteAtForcedExit() {
  const int I = ForcedReady.load();
  if (I < 0)
    return;
#ifdef _WIN32
  const int Fd = _wopen(ForcedTemp, O_WRONLY | O_CREAT | O_TRUNC | O_BINARY | O_NOINHERIT, 0644);
#else
  const int Fd = open(ForcedTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
#endif
  if (Fd < 0)
    return;
  const bool Whole = write(Fd, ForcedText[I], ForcedSize[I]) == static_cast<ssize_t>(ForcedSize[I]);
  // close stands first in the condition so that the descriptor is released even after a short
  // write. Only a whole file is renamed; anything else falls through to the removal below.
  if (close(Fd) == 0 && Whole) {
#ifdef _WIN32
    if (MoveFileExW(ForcedTemp, ForcedPath, MOVEFILE_REPLACE_EXISTING) != 0)
      return;
#else
    if (rename(ForcedTemp, ForcedPath) == 0)
      return;
#endif
  }
#ifdef _WIN32
  _wunlink(ForcedTemp);
#else
  unlink(ForcedTemp);
#endif
}

} // namespace

// The names become the kind label in the metrics, so changing one ends its series and starts
// another for whoever reads the file.
const char* FailureKindName(TFailureKind Kind) {
  switch (Kind) {
  case fkConnect: return "connect";
  case fkTimeout: return "timeout";
  case fkStatus: return "status";
  case fkProtocol: return "protocol";
  case fkTooLarge: return "too_large";
  case fkStore: return "store";
  case fkNotAPicture: return "not_a_picture";
  default: return "other";
  }
}

// Rethrows the stored exception so that the catch clauses sort it by type. The first match wins,
// so a type derived from another one listed has to stand ahead of it. Failure must not be null;
// Cycle checks that before calling.
TFailureKind ClassifyFailure(std::exception_ptr Failure) {
  try {
    std::rethrow_exception(Failure);
  } catch (const ENotAPicture&) {
    return fkNotAPicture;
  } catch (const ESnapshotTooLarge&) {
    return fkTooLarge;
  } catch (const ESnapshotTooSlow&) {
    return fkTimeout;
  } catch (const EStreamError&) {
    return fkStore;
  } catch (const EIdReadTimeout&) {
    return fkTimeout;
  } catch (const EIdSocketError& E) {
    // One exception type carries all socket errors, so the code decides: 10060 counts as a
    // timeout, any other, such as 10061, as a connect failure.
    return E.SocketErrorCode == SocketTimedOut ? fkTimeout : fkConnect;
  } catch (const EIdProtocolReplyError&) {
    return fkStatus;
  } catch (const EIdHTTPProtocolError&) {
    return fkProtocol;
  } catch (const EIdHTTPHeaderInvalid&) {
    return fkProtocol;
  } catch (const EIdHTTPContentLengthInvalid&) {
    return fkProtocol;
  } catch (const EIdConnClosedGracefully&) {
    return fkProtocol;
  } catch (...) {
    return fkOther;
  }
}

TMetrics::TMetrics(std::string APath, std::string ACamera)
    : FPath(std::move(APath)), FCamera(std::move(ACamera)) {}

TMetrics::~TMetrics() {
  // The step stays registered after this object is gone; with the index at -1 it returns without
  // touching the file.
  if (FForcedExit)
    ForcedReady.store(-1);
}

// A null Failure means the picture was stored; only then do Bytes and UnixNow count. The duration
// is kept either way, and Prepare comes last so that the forced-exit text includes this cycle.
void TMetrics::Cycle(std::exception_ptr Failure, int64_t Bytes, double Seconds, double UnixNow) {
  FLastCycleSeconds = Seconds;
  if (Failure) {
    ++FFailures[ClassifyFailure(Failure)];
  } else {
    ++FSnapshots;
    FBytes += static_cast<uint64_t>(Bytes);
    FLastSuccess = UnixNow;
  }
  Prepare();
}

void TMetrics::Skipped(int64_t Seconds) {
  // Zero and negative values are left out because the cast to unsigned would turn -1 into
  // 18446744073709551615.
  if (Seconds > 0)
    FSkippedSeconds += static_cast<uint64_t>(Seconds);
  Prepare();
}

// Fills the static paths before Prepare publishes a buffer, so the handler never finds a text
// without knowing where it goes. When the temporary path does not fit, nothing is registered and
// only the regular writes remain.
void TMetrics::KeepForForcedExit() {
  const std::string Temp = FPath + ".tmp." + std::to_string(getpid());
#ifdef _WIN32
  const std::wstring WidePath = WideText(FPath);
  const std::wstring WideTemp = WideText(Temp);
  if (WideTemp.size() >= PATH_MAX)
    return;
  std::wmemcpy(ForcedPath, WidePath.c_str(), WidePath.size() + 1);
  std::wmemcpy(ForcedTemp, WideTemp.c_str(), WideTemp.size() + 1);
#else
  // Temp is FPath plus a suffix, so this one check covers both copies. With a PATH_MAX of 4096 the
  // longest accepted path has 4095 characters, leaving one place for the terminating zero.
  if (Temp.size() >= sizeof ForcedTemp)
    return;
  std::memcpy(ForcedPath, FPath.c_str(), FPath.size() + 1);
  std::memcpy(ForcedTemp, Temp.c_str(), Temp.size() + 1);
#endif
  FForcedExit = true;
  Prepare();
  AddForcedExitStep(WriteAtForcedExit);
}

void TMetrics::Prepare() {
  if (!FForcedExit)
    return;
  const std::string Data = Text();
  // A text that does not fit is not published; the last one that did stays ready.
  if (Data.size() > ForcedTextMax)
    return;
  // Takes the buffer that is not published: from -1 it picks 0, then 1, then 0 again. A handler
  // interrupting the copy still reads the older, complete text.
  const int Next = ForcedReady.load() == 0 ? 1 : 0;
  std::memcpy(ForcedText[Next], Data.data(), Data.size());
  ForcedSize[Next] = Data.size();
  ForcedReady.store(Next);
}

// Gathers the samples of one metric from all texts under a single header, as the format wants each
// family in one block. Two cameras' texts with the same counter give one HELP line, one TYPE line
// and two samples, told apart by their camera labels.
std::string CombineMetricsTexts(const std::vector<std::string>& Texts) {
  // Families in the order they first appear; each camera writes them in the same order.
  std::vector<std::pair<std::string, std::string>> Families;
  // Holds positions in Families, not pointers, because the vector moves its elements as it grows.
  std::map<std::string, size_t> Where;
  for (const std::string& Text : Texts) {
    size_t Current = 0;
    bool Any = false;
    size_t At = 0;
    while (At < Text.size()) {
      size_t End = Text.find('\n', At);
      if (End == std::string::npos)
        End = Text.size();
      const std::string_view Line(Text.data() + At, End - At);
      At = End + 1;
      if (Line.rfind("# HELP ", 0) == 0) {
        const std::string_view Rest = Line.substr(7);
        const std::string Name(Rest.substr(0, Rest.find(' ')));
        auto It = Where.find(Name);
        // The first text to name a family supplies its HELP line; later ones only select it.
        if (It == Where.end()) {
          It = Where.emplace(Name, Families.size()).first;
          Families.emplace_back(std::string(Line) + "\n", std::string());
        }
        Current = It->second;
        Any = true;
      } else if (Line.rfind("# TYPE ", 0) == 0) {
        // The head begins with the HELP line, so a TYPE line already added always follows a line
        // feed. This search finds it and drops the repeats from later texts.
        if (Any && Families[Current].first.find("\n# TYPE ") == std::string::npos)
          Families[Current].first += std::string(Line) + "\n";
      } else if (Any && !Line.empty()) {
        // Samples go to the family of the last HELP line, whatever name they bear themselves;
        // lines before the first HELP line are dropped.
        Families[Current].second += std::string(Line) + "\n";
      }
    }
  }
  std::string Out;
  for (const auto& [Head, Series] : Families)
    Out += Head + Series;
  return Out;
}

// Metrics backed by a callback appear only when it is set, so an unused feature leaves no
// misleading zero behind.
std::string TMetrics::Text() const {
  const std::string Camera = "camera=\"" + LabelValue(FCamera) + "\"";
  std::string Out;
  auto Metric = [&](const char* Name, const char* Type, const char* Help) {
    Out += std::string("# HELP ") + Name + " " + Help + "\n# TYPE " + Name + " " + Type + "\n";
  };
  auto Value = [&](const char* Name, const std::string& Labels, const std::string& V) {
    Out += std::string(Name) + "{" + Labels + "} " + V + "\n";
  };
  Metric("netcam_recorder_snapshots_total", "counter", "Snapshots stored.");
  Value("netcam_recorder_snapshots_total", Camera, std::to_string(FSnapshots));
  Metric("netcam_recorder_failures_total", "counter", "Snapshot cycles that failed, by kind.");
  // Kinds that have not occurred are written as 0, so each series exists before its first failure.
  for (int K = 0; K < fkCount; ++K)
    Value("netcam_recorder_failures_total",
          Camera + ",kind=\"" + FailureKindName(static_cast<TFailureKind>(K)) + "\"",
          std::to_string(FFailures[static_cast<size_t>(K)]));
  Metric("netcam_recorder_skipped_seconds_total", "counter",
         "Wall-clock seconds without a cycle because the cycle before ran over.");
  Value("netcam_recorder_skipped_seconds_total", Camera, std::to_string(FSkippedSeconds));
  Metric("netcam_recorder_snapshot_bytes_total", "counter", "Bytes of the snapshots stored.");
  Value("netcam_recorder_snapshot_bytes_total", Camera, std::to_string(FBytes));
  Metric("netcam_recorder_last_success_timestamp_seconds", "gauge",
         "When the last snapshot was stored (0: none yet).");
  Value("netcam_recorder_last_success_timestamp_seconds", Camera, Number(FLastSuccess));
  Metric("netcam_recorder_last_cycle_duration_seconds", "gauge",
         "How long the last snapshot cycle took.");
  Value("netcam_recorder_last_cycle_duration_seconds", Camera, Number(FLastCycleSeconds));
  if (Up) {
    Metric("netcam_recorder_up", "gauge",
           "1 while pictures come (one stored within --down-after seconds), else 0.");
    Value("netcam_recorder_up", Camera, Up() ? "1" : "0");
  }
  if (FreeSpace) {
    // An empty result leaves out both gauges for this text.
    if (std::optional<TFreeSpace> Space = FreeSpace()) {
      Metric("netcam_recorder_store_free_bytes", "gauge",
             "Space left for the store on its file system.");
      Value("netcam_recorder_store_free_bytes", Camera, std::to_string(Space->Available));
      Metric("netcam_recorder_store_size_bytes", "gauge", "Size of the store's file system.");
      Value("netcam_recorder_store_size_bytes", Camera, std::to_string(Space->Total));
    }
  }
  if (UnchangedSeconds) {
    Metric("netcam_recorder_picture_unchanged_seconds", "gauge",
           "How long the stored picture has stayed byte for byte the same (0: it changes).");
    Value("netcam_recorder_picture_unchanged_seconds", Camera, Number(UnchangedSeconds()));
  }
  if (FilesRemoved) {
    Metric("netcam_recorder_retention_removed_files_total", "counter",
           "Snapshot files removed by retention.");
    Value("netcam_recorder_retention_removed_files_total", Camera, std::to_string(FilesRemoved()));
  }
  return Out;
}

// Each stage runs only while Error is empty, so the first failure skips the rename and leads to
// removing the temporary file; the old metrics file stays in place until then. TextSource, when
// set, replaces this object's own text.
bool TMetrics::Write() {
  const std::string Data = TextSource ? TextSource() : Text();
  // A name of its own in the same directory, so the rename stays on one file
  // system and replaces the old file in one step.
  const std::string Temp = FPath + ".tmp." + std::to_string(getpid());
  std::string Error;
#ifdef _WIN32
  // Binary, or every line would end in CR LF; not inherited, like O_CLOEXEC.
  const int Fd =
      _wopen(WideText(Temp).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY | O_NOINHERIT, 0644);
#else
  const int Fd = open(Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
#endif
  if (Fd < 0) {
    Error = std::strerror(errno);
  } else {
    const ssize_t Written = write(Fd, Data.data(), Data.size());
    if (Written != static_cast<ssize_t>(Data.size()))
      Error = Written < 0 ? std::strerror(errno) : "short write";
    // close may be the first to report a failed write, yet it must not hide an earlier error. It
    // is called in either case, which releases the descriptor.
    if (close(Fd) != 0 && Error.empty())
      Error = std::strerror(errno);
#ifdef _WIN32
    // The runtime's rename refuses to replace the file the exporter reads.
    if (Error.empty() && MoveFileExW(WideText(Temp).c_str(), WideText(FPath).c_str(),
                                     MOVEFILE_REPLACE_EXISTING) == 0)
      Error = "error " + std::to_string(GetLastError());
    if (!Error.empty())
      _wunlink(WideText(Temp).c_str());
#else
    if (Error.empty() && rename(Temp.c_str(), FPath.c_str()) != 0)
      Error = std::strerror(errno);
    if (!Error.empty())
      unlink(Temp.c_str());
#endif
  }
  if (!Error.empty()) {
    // Only the first failure in a row is reported; a successful write clears the flag, so a later
    // failure is reported again.
    if (!FWriteFailing && OnWriteError)
      OnWriteError("cannot write the metrics file " + FPath + ": " + Error);
    FWriteFailing = true;
    return false;
  }
  FWriteFailing = false;
  return true;
}

// The first call writes whatever the clock says. The time is noted before Write, so a failed write
// also waits the full interval before the next attempt.
void TMetrics::Tick(int64_t SteadyNowMs) {
  if (FWritten && SteadyNowMs - FLastWriteMs < RecorderLimits::MetricsIntervalMs)
    return;
  FWritten = true;
  FLastWriteMs = SteadyNowMs;
  Write();
}
