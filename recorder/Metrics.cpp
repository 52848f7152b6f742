#include "recorder/Metrics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include "platform/rtl/WindowsHeaders.h"
#endif

#include "http/IdHTTP.h"
#include "http/IdHeaderInfo.h"
#include "http/IdReplyError.h"
#include "recorder/BoundedMemoryStream.h"
#include "recorder/PictureCheck.h"
#include "recorder/RecorderLimits.h"
#include "stack/IdStack.h"
#include "transport/IdTCPConnection.h"

namespace {

// The socket error numbering's "timed out".
constexpr int32_t SocketTimedOut = 10060;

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
    if (C == '\n') {
      Out += "\\n";
      continue;
    }
    Out += C;
  }
  return Out;
}

} // namespace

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

TFailureKind ClassifyFailure(std::exception_ptr Failure) {
  try {
    std::rethrow_exception(Failure);
  } catch (const ENotAPicture&) {
    return fkNotAPicture;
  } catch (const ESnapshotTooLarge&) {
    return fkTooLarge;
  } catch (const EStreamError&) {
    return fkStore;
  } catch (const EIdReadTimeout&) {
    return fkTimeout;
  } catch (const EIdSocketError& E) {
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

void TMetrics::Cycle(std::exception_ptr Failure, int64_t Bytes, double Seconds, double UnixNow) {
  FLastCycleSeconds = Seconds;
  if (Failure) {
    ++FFailures[ClassifyFailure(Failure)];
    return;
  }
  ++FSnapshots;
  FBytes += static_cast<uint64_t>(Bytes);
  FLastSuccess = UnixNow;
}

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
  for (int K = 0; K < fkCount; ++K)
    Value("netcam_recorder_failures_total",
          Camera + ",kind=\"" + FailureKindName(static_cast<TFailureKind>(K)) + "\"",
          std::to_string(FFailures[static_cast<size_t>(K)]));
  Metric("netcam_recorder_snapshot_bytes_total", "counter", "Bytes of the snapshots stored.");
  Value("netcam_recorder_snapshot_bytes_total", Camera, std::to_string(FBytes));
  Metric("netcam_recorder_last_success_timestamp_seconds", "gauge",
         "When the last snapshot was stored (0: none yet).");
  Value("netcam_recorder_last_success_timestamp_seconds", Camera, Number(FLastSuccess));
  Metric("netcam_recorder_last_cycle_duration_seconds", "gauge",
         "How long the last snapshot cycle took.");
  Value("netcam_recorder_last_cycle_duration_seconds", Camera, Number(FLastCycleSeconds));
  if (FreeSpace) {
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

bool TMetrics::Write() {
  const std::string Data = Text();
  // A name of its own in the same directory, so the rename stays on one file
  // system and replaces the old file in one step.
  const std::string Temp = FPath + ".tmp." + std::to_string(getpid());
  std::string Error;
#ifdef _WIN32
  // Binary, or every line would end in CR LF; not inherited, like O_CLOEXEC.
  const int Fd = open(Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY | O_NOINHERIT, 0644);
#else
  const int Fd = open(Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
#endif
  if (Fd < 0) {
    Error = std::strerror(errno);
  } else {
    const ssize_t Written = write(Fd, Data.data(), Data.size());
    if (Written != static_cast<ssize_t>(Data.size()))
      Error = Written < 0 ? std::strerror(errno) : "short write";
    if (close(Fd) != 0 && Error.empty())
      Error = std::strerror(errno);
#ifdef _WIN32
    // The runtime's rename refuses to replace the file the exporter reads.
    if (Error.empty() && MoveFileExA(Temp.c_str(), FPath.c_str(), MOVEFILE_REPLACE_EXISTING) == 0)
      Error = "error " + std::to_string(GetLastError());
#else
    if (Error.empty() && rename(Temp.c_str(), FPath.c_str()) != 0)
      Error = std::strerror(errno);
#endif
    if (!Error.empty())
      unlink(Temp.c_str());
  }
  if (!Error.empty()) {
    if (!FWriteFailing && OnWriteError)
      OnWriteError("cannot write the metrics file " + FPath + ": " + Error);
    FWriteFailing = true;
    return false;
  }
  FWriteFailing = false;
  return true;
}

void TMetrics::Tick(int64_t SteadyNowMs) {
  if (FWritten && SteadyNowMs - FLastWriteMs < RecorderLimits::MetricsIntervalMs)
    return;
  FWritten = true;
  FLastWriteMs = SteadyNowMs;
  Write();
}
