#include "recorder/Camera.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <vector>
#ifdef _WIN32
#include <io.h>

#include "platform/rtl/WideText.h"
#include "platform/rtl/WindowsHeaders.h"
#endif

#include "recorder/BoundedMemoryStream.h"
#include "recorder/ForcedExit.h"
#include "recorder/GroupSync.h"
#include "recorder/OnvifSource.h"
#include "recorder/Options.h"
#include "recorder/RecorderLimits.h"
#include "recorder/SnapshotErrors.h"
#include "recorder/SnapshotSource.h"
#include "ssl/IdTLSIntercept.h"

struct TPartialFileSlot {
  char Path[PATH_MAX] = {};
  volatile sig_atomic_t Set = 0;
};

std::string DayString(TDateTime Moment) {
  return FormatDateTime("yyyy", Moment) + FormatDateTime("mm", Moment) +
         FormatDateTime("dd", Moment);
}

std::string TimeString(TDateTime Moment) {
  return FormatDateTime("hh", Moment) + FormatDateTime("nn", Moment) + FormatDateTime("ss", Moment);
}

namespace {

bool AllDigits(const std::string& S, size_t Count, size_t From = 0) {
  return S.size() >= From + Count &&
         std::all_of(S.begin() + static_cast<std::ptrdiff_t>(From),
                     S.begin() + static_cast<std::ptrdiff_t>(From + Count),
                     [](char C) { return C >= '0' && C <= '9'; });
}

// "hhnnss.PID.tmp" (and "hhnnss.jpg.tmp" of older versions): nothing else in
// a day folder is ours to remove.
bool IsPartialSnapshotName(const std::string& Name) {
  const std::string Old = std::string(".jpg") + PartialSuffix;
  if (Name.size() == 6 + Old.size() && AllDigits(Name, 6) && Name.compare(6, Old.size(), Old) == 0)
    return true;
  const size_t Suffix = std::strlen(PartialSuffix);
  if (Name.size() < 6 + 2 + Suffix || !AllDigits(Name, 6) || Name[6] != '.' ||
      Name.compare(Name.size() - Suffix, Suffix, PartialSuffix) != 0)
    return false;
  const size_t Digits = Name.size() - 7 - Suffix;
  return AllDigits(Name, Digits, 7);
}

// The partial files being written, for the forced exit: it runs inside a
// signal handler, so each path is plain bytes in a slot of its camera, and
// removing it is one unlink.
std::atomic<TPartialFileSlot*> PartialSlots[RecorderLimits::MaxCameras];
std::mutex PartialSlotsLock;

void RemovePartialsAtForcedExit() {
  for (std::atomic<TPartialFileSlot*>& Slot : PartialSlots)
    if (TPartialFileSlot* S = Slot.load(); S != nullptr && S->Set)
      ::unlink(S->Path);
}

void TrackPartial(TPartialFileSlot& Slot, const std::string& Mapped) {
  Slot.Set = 0;
  if (Mapped.size() >= sizeof Slot.Path)
    return;
  std::memcpy(Slot.Path, Mapped.c_str(), Mapped.size() + 1);
  Slot.Set = 1;
}

// A store failure as the user can act on it: the path where it really is and
// the system's reason (a full disk, a read-only one, a refused permission).
std::string StoreErrorText(const char* Text, const std::string& Path, int Error) {
  return Format(Text, {MapPath(Path)}) + ": " +
         (Error != 0 ? std::strerror(Error) : "the disk took fewer bytes than written");
}

// Gives the complete file its name without ever replacing a file: when local
// time repeats the name may be taken, and the snapshot there is as precious as
// this one. The kernel checks and renames in one step, so nothing can slip in
// between. Returns the name given; when every name is taken the cycle fails.
std::string PublishSnapshot(const std::string& Partial, const std::string& DayFolder,
                            const std::string& TimeName) {
  const std::string MappedPartial = MapPath(Partial);
  for (int N = 0; N <= RecorderLimits::MaxSameNameSnapshots; ++N) {
    const std::string Name =
        DayFolder + "\\" + TimeName + (N == 0 ? "" : "-" + IntToStr(N)) + ".jpg";
    const std::string Mapped = MapPath(Name);
#ifdef _WIN32
    // Without MOVEFILE_REPLACE_EXISTING the system refuses a taken name in
    // the same step as the rename.
    if (MoveFileExW(WideText(MappedPartial).c_str(), WideText(Mapped).c_str(),
                    MOVEFILE_WRITE_THROUGH) != 0)
      return Name;
    const DWORD Error = GetLastError();
    if (Error != ERROR_ALREADY_EXISTS && Error != ERROR_FILE_EXISTS)
      throw EFCreateError(Format(RSSnapshotCreateError, {Mapped}) + ": " +
                          std::system_category().message(static_cast<int>(Error)));
#else
    if (::renameat2(AT_FDCWD, MappedPartial.c_str(), AT_FDCWD, Mapped.c_str(), RENAME_NOREPLACE) ==
        0)
      return Name;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace rename: a new hard link fails on
      // a taken name just the same.
      if (::link(MappedPartial.c_str(), Mapped.c_str()) == 0) {
        ::unlink(MappedPartial.c_str());
        return Name;
      }
    }
    if (errno != EEXIST)
      throw EFCreateError(StoreErrorText(RSSnapshotCreateError, Name, errno));
#endif
  }
  throw EFCreateError(
      Format(RSSnapshotCreateError, {MapPath(DayFolder + "\\" + TimeName + ".jpg")}) +
      ": every name up to " + TimeName + "-" + IntToStr(RecorderLimits::MaxSameNameSnapshots) +
      ".jpg is taken");
}

// The body goes to a file of its own first and gets the snapshot's name only
// once it is complete, so a snapshot file is whole or absent whatever fails.
// The partial name carries the process number: two programs never share one.
std::string WriteSnapshot(const std::string& DayFolder, const std::string& TimeName, TStream& Body,
                          TPartialFileSlot& Slot, [[maybe_unused]] TGroupSync* Group) {
  const std::string Path = DayFolder + "\\" + TimeName + ".jpg";
  const std::string Partial = DayFolder + "\\" + TimeName + "." +
                              IntToStr(static_cast<int64_t>(::getpid())) + PartialSuffix;
  struct TUntrack {
    TPartialFileSlot& Slot;
    ~TUntrack() { Slot.Set = 0; }
  } Untrack{Slot};
  TrackPartial(Slot, MapPath(Partial));
  std::unique_ptr<TFileStream> File;
  try {
    File = std::make_unique<TFileStream>(Partial, fmCreate);
  } catch (const EFCreateError&) {
    throw EFCreateError(StoreErrorText(RSSnapshotCreateError, Path, errno));
  }
  try {
    File->CopyFrom(Body, 0);
    // The bytes reach the disk before the name does: after a power cut the
    // renamed file is not an empty shell. A file system that cannot sync
    // (EINVAL) has nothing to flush.
#ifdef _WIN32
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(File->Handle()))))
      throw EWriteError("Stream write error");
#else
    if (Group != nullptr && Group->Usable()) {
      File.reset();
      if (!Group->Sync())
        throw EWriteError("Stream write error");
    } else if (::fdatasync(File->Handle()) != 0 && errno != EINVAL) {
      throw EWriteError("Stream write error");
    }
#endif
    File.reset();
  } catch (const EStreamError&) {
    const int Error = errno;
    File.reset();
    DeleteFile(Partial);
    throw EWriteError(StoreErrorText(RSSnapshotWriteError, Path, Error));
  } catch (...) {
    File.reset();
    DeleteFile(Partial);
    throw;
  }
  try {
    return PublishSnapshot(Partial, DayFolder, TimeName);
  } catch (...) {
    DeleteFile(Partial);
    throw;
  }
}

} // namespace

int RemoveStaleSnapshots(const std::string& Root) {
  namespace fs = std::filesystem;
  std::error_code Ec;
  std::vector<fs::path> Days;
  const std::string Store = MapPath(Root);
  for (fs::directory_iterator It(std::u8string(Store.begin(), Store.end()), Ec), End;
       !Ec && It != End; It.increment(Ec)) {
    const std::string Name = It->path().filename().string();
    std::error_code DirEc;
    if (Name.size() == 8 && AllDigits(Name, 8) && It->is_directory(DirEc))
      Days.push_back(It->path());
  }
  // yyyymmdd sorts by date: the newest first.
  std::sort(Days.begin(), Days.end(), std::greater<>());
  if (Days.size() > static_cast<size_t>(RecorderLimits::StaleTempScanFolders))
    Days.resize(static_cast<size_t>(RecorderLimits::StaleTempScanFolders));
  int Removed = 0;
  for (const fs::path& Day : Days) {
    std::vector<fs::path> Stale;
    for (fs::directory_iterator It(Day, Ec), End; !Ec && It != End; It.increment(Ec)) {
      std::error_code FileEc;
      if (IsPartialSnapshotName(It->path().filename().string()) && It->is_regular_file(FileEc))
        Stale.push_back(It->path());
    }
    Ec.clear();
    for (const fs::path& File : Stale)
      if (fs::remove(File, Ec))
        ++Removed;
  }
  return Removed;
}

namespace {

// What is left of the current wall-clock second, less a margin for storing
// the frame before the next tick.
int32_t RestOfSecondMs() {
  const auto Now = std::chrono::system_clock::now().time_since_epoch();
  const auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now).count() % 1000;
  return static_cast<int32_t>(std::max<int64_t>(0, 1000 - Ms - RecorderLimits::StreamMarginMs));
}

} // namespace

// The same request, but the port named: the client then keeps the
// connection from one second to the next instead of connecting anew.
void TCamera::FetchOnce(const std::string& URL, TStream& Buffer) {
  try {
    FClient.GetToStream(URL, Buffer);
  } catch (const EIdSocketError& E) {
    // A name that does not resolve, said in words like httpget says it.
    if (E.SocketErrorCode < 11001 || E.SocketErrorCode > 11004)
      throw;
    throw EIdSocketError::CreateWithCode(E.SocketErrorCode, "cannot resolve " + FSettings.Host +
                                                                " (Socket Error # " +
                                                                IntToStr(E.SocketErrorCode) + ")");
  } catch (const EIdTransferTimeout&) {
    const int32_t Ms = FClient.TransferTimeout;
    throw ESnapshotTooSlow(Format(
        RSSnapshotTooSlow, {Ms % 1000 == 0 ? IntToStr(Ms / 1000) + " s" : IntToStr(Ms) + " ms"}));
  }
}

TCamera::TCamera(TIdHTTP& Client, TComponent* InterceptOwner, TCameraSettings Settings)
    : FClient(Client), FSettings(std::move(Settings)), FReport(std::make_unique<TFailureReport>()),
      FUnchanged(FSettings.UnchangedAfter), FPartial(std::make_unique<TPartialFileSlot>()) {
  {
    std::lock_guard<std::mutex> Lock(PartialSlotsLock);
    for (std::atomic<TPartialFileSlot*>& Slot : PartialSlots)
      if (Slot.load() == nullptr) {
        Slot.store(FPartial.get());
        break;
      }
  }
  // Ending the program must not leave a partial file behind, even when the
  // cycle is too stuck to be waited for.
  AddForcedExitStep(RemovePartialsAtForcedExit);
  // Bounded waits: an unreachable or mute camera fails one cycle, it does
  // not hold up the next.
  FClient.ConnectTimeout = RecorderLimits::ConnectTimeoutMs;
  FClient.ReadTimeout = RecorderLimits::ReadTimeoutMs;
  if (!FSettings.User.empty()) {
    // Nothing goes up front: the camera's 401 says which login it wants,
    // and the answer is then sent with every later request.
    FClient.Request->Username = FSettings.User;
    FClient.Request->Password = FSettings.Password;
    FClient.Authentication.Mode = amAny;
  }
  if (FSettings.Tls.Https) {
    auto* Tls = new TIdTLSIntercept(InterceptOwner);
    if (InterceptOwner == nullptr)
      FOwnTls.reset(Tls);
    Tls->CAFile = FSettings.Tls.CAFile;
    Tls->PinnedPublicKey = FSettings.Tls.PinnedPublicKey;
    Tls->Insecure = FSettings.Tls.Insecure;
    FClient.SetIntercept(Tls);
  }
  FClient.TransferTimeout = RecorderLimits::SnapshotTimeoutMs;
  FMjpeg = std::make_unique<TMjpegStream>(FClient);
  FClient.OnTakeBody = [this] { return FMjpeg->Take(); };
}

TCamera::~TCamera() {
  FClient.OnTakeBody = nullptr;
  // The secure channel goes before the client: the connection under it is closed first.
  if (FOwnTls) {
    try {
      FClient.CloseConnection();
    } catch (...) {
    }
    FClient.SetIntercept(nullptr);
  }
  std::lock_guard<std::mutex> Lock(PartialSlotsLock);
  for (std::atomic<TPartialFileSlot*>& Slot : PartialSlots)
    if (Slot.load() == FPartial.get())
      Slot.store(nullptr);
}

void TCamera::PrepareStore() {
  const std::string Day = DayString(Now());
  FCurrentDay = Day;
  CreateDir(FSettings.StoreRoot);
  CreateDir(FSettings.StoreRoot + "\\" + Day);
  RemoveStaleSnapshots(FSettings.StoreRoot);
}

TCameraTls CameraTlsOf(const TRecorderOptions& Options, bool HttpsURL) {
  return {Options.Https || HttpsURL || Options.OnvifDeviceURL.rfind("https://", 0) == 0,
          Options.CAFile, Options.PinnedPublicKey, Options.Insecure};
}

std::string TCamera::KeptSnapshotURL() const {
  if (!FSettings.Source->Empty())
    return FSettings.Source->FetchURL();
  return FSettings.Tls.Https ? "https://" + FSettings.Host + ":443" + SnapshotTarget
                             : "http://" + FSettings.Host + ":80" + SnapshotTarget;
}

bool TCamera::Snapshot() {
  if (OnBeforeSnapshot)
    OnBeforeSnapshot();
  // Every name of the cycle comes from this one moment.
  const TDateTime Moment = Now();
  const std::string Day = DayString(Moment);
  const std::string DayFolder = FSettings.StoreRoot + "\\" + Day;
  if (FCurrentDay != Day) {
    FCurrentDay = Day;
    CreateDir(DayFolder);
  }

  TBoundedMemoryStream Buffer(RecorderLimits::MaxSnapshotBytes);
  // An MJPEG stream gives this second's frame, if one comes within it; a
  // stream that ended is asked for again at once.
  TMjpegStream::TOutcome Streamed = TMjpegStream::soEnded;
  bool Single = false;
  std::string Frame;
  const std::string URL = KeptSnapshotURL();
  if (FMjpeg->IsOpen() && FMjpeg->URL != URL)
    FMjpeg->Close();
  if (FMjpeg->IsOpen())
    Streamed = FMjpeg->NextFrame(Frame, RestOfSecondMs(), false);
  if (Streamed == TMjpegStream::soEnded) {
    // A camera found over ONVIF: the URL it names now, asked for when due.
    if (FSettings.Onvif != nullptr)
      FSettings.Onvif->PrepareCycle();
    const std::string Fetch = KeptSnapshotURL();
    FetchOnce(Fetch, Buffer);
    if (FMjpeg->IsOpen()) {
      FMjpeg->URL = Fetch;
      Streamed = FMjpeg->NextFrame(Frame, RestOfSecondMs(), true);
    } else
      Single = true;
  }
  if (!Single && Streamed != TMjpegStream::soFrame)
    return false;
  if (!Single)
    Buffer.Write(Frame.data(), static_cast<int64_t>(Frame.size()));
  const std::string_view Picture(Buffer.Memory(), static_cast<size_t>(Buffer.Size()));
  if (Single)
    CheckPicture(FClient.ResultCode, FClient.ResponseInfo->ContentType, Picture);
  Buffer.SetPosition(0);
  // Someone may have removed the day folder or the whole store meanwhile.
  std::error_code Made;
  std::filesystem::create_directories(MapPath(DayFolder), Made);
  if (Made)
    throw EFCreateError(
        Format(RSSnapshotCreateError, {MapPath(DayFolder + "\\" + TimeString(Moment) + ".jpg")}) +
        ": " + Made.message());
  FLastStored = WriteSnapshot(DayFolder, TimeString(Moment), Buffer, *FPartial, FSettings.Sync);
  FLastBytes = Buffer.Size();
  if (OnStored)
    OnStored(MapPath(FLastStored));
  if (const std::string Line = FUnchanged.Seen(Picture, Moment); !Line.empty()) {
    if (FReport->Output)
      FReport->Output(FormatDateTime("yyyy-mm-dd hh:nn:ss", Moment) + " " + FReport->Title + ": " +
                      Line);
    // A frozen camera is the failure people notice weeks late: the hook hears it too.
    if (OnEvent)
      OnEvent(FUnchanged.UnchangedSeconds() > 0 ? "unchanged" : "changed", Line);
  }
  return true;
}

TCamera::TOutcome TCamera::Cycle() {
  TOutcome Out;
  const auto Started = std::chrono::steady_clock::now();
  bool Stored = true;
  try {
    Stored = Snapshot();
  } catch (...) {
    Out.Failure = std::current_exception();
  }
  // A second in which the stream brought no frame (yet) is neither.
  if (!Out.Failure && !Stored) {
    Out.Done = false;
    return Out;
  }
  if (FSettings.Onvif != nullptr)
    FSettings.Onvif->CycleDone(!Out.Failure);
  Out.Bytes = Out.Failure ? 0 : FLastBytes;
  Out.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
  return Out;
}
