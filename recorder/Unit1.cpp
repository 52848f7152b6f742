#include "recorder/Unit1.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>
#include <vector>
#ifdef _WIN32
#include <io.h>

#include "platform/rtl/WideText.h"
#include "platform/rtl/WindowsHeaders.h"
#endif

#include "recorder/Alerts.h"
#include "recorder/BoundedMemoryStream.h"
#include "recorder/ForcedExit.h"
#include "recorder/MjpegStream.h"
#include "recorder/OnvifSource.h"
#include "recorder/RecorderLimits.h"
#include "recorder/SnapshotErrors.h"
#include "recorder/SnapshotSource.h"
#include "ssl/IdTLSIntercept.h"

TForm1* Form1 = nullptr;
std::string CurrentDay;
std::string CameraHost;
std::string CameraUser;
std::string CameraPassword;
TCameraTls CameraTls;
TOnvifSource* CameraOnvif = nullptr;

std::string SnapshotURL() {
  if (!SnapshotSource.Empty())
    return SnapshotSource.Shown();
  return (CameraTls.Https ? "https://" : "http://") + CameraHost + SnapshotTarget;
}

std::string KeptSnapshotURL() {
  if (!SnapshotSource.Empty())
    return SnapshotSource.FetchURL();
  return CameraTls.Https ? "https://" + CameraHost + ":443" + SnapshotTarget
                         : "http://" + CameraHost + ":80" + SnapshotTarget;
}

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

// The partial file being written, for the forced exit: it runs inside a
// signal handler, so the path is plain bytes and removing it is one unlink.
char PartialPath[PATH_MAX] = {};
volatile sig_atomic_t PartialSet = 0;

void RemovePartialAtForcedExit() {
  if (PartialSet)
    ::unlink(PartialPath);
}

void TrackPartial(const std::string& Mapped) {
  PartialSet = 0;
  if (Mapped.size() >= sizeof PartialPath)
    return;
  std::memcpy(PartialPath, Mapped.c_str(), Mapped.size() + 1);
  PartialSet = 1;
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
std::string WriteSnapshot(const std::string& DayFolder, const std::string& TimeName,
                          TStream& Body) {
  const std::string Path = DayFolder + "\\" + TimeName + ".jpg";
  const std::string Partial = DayFolder + "\\" + TimeName + "." +
                              IntToStr(static_cast<int64_t>(::getpid())) + PartialSuffix;
  struct TUntrack {
    ~TUntrack() { PartialSet = 0; }
  } Untrack;
  TrackPartial(MapPath(Partial));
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
    if (::fdatasync(File->Handle()) != 0 && errno != EINVAL)
      throw EWriteError("Stream write error");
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

int RemoveStaleSnapshots() {
  namespace fs = std::filesystem;
  std::error_code Ec;
  std::vector<fs::path> Days;
  const std::string Store = MapPath(StoreRoot);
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

TForm1::TForm1(TComponent* AOwner) : TForm(AOwner), FReport(std::make_unique<TFailureReport>()) {
  ReadDescription([this] {
    Label1 = ReadComponent<TLabel>("Label1");
    Label1->SetBounds(16, 32, 217, 25);
    Label1->SetAutoSize(false);
    Label1->SetCaption("Label1");

    IdHTTP1 = ReadComponent<TIdHTTP>("IdHTTP1");
    IdHTTP1->OnConnected = [this](TObject* Sender) { IdHTTP1Connected(Sender); };
    IdHTTP1->Request->Accept = "text/html, */*";
    IdHTTP1->Request->ContentLength = 0;
    IdHTTP1->Request->ContentRangeEnd = 0;
    IdHTTP1->Request->ContentRangeStart = 0;
    IdHTTP1->Request->ProxyPort = 0;
    IdHTTP1->Request->UserAgent = "Mozilla/3.0 (compatible; Net Library)";
    // Bounded waits: an unreachable or mute camera fails one cycle, it does
    // not freeze the window.
    IdHTTP1->ConnectTimeout = RecorderLimits::ConnectTimeoutMs;
    IdHTTP1->ReadTimeout = RecorderLimits::ReadTimeoutMs;
    if (!CameraUser.empty()) {
      // Nothing goes up front: the camera's 401 says which login it wants,
      // and the answer is then sent with every later request.
      IdHTTP1->Request->Username = CameraUser;
      IdHTTP1->Request->Password = CameraPassword;
      IdHTTP1->Authentication.Mode = amAny;
    }
    if (CameraTls.Https) {
      // Owned by the window, like the client that uses it.
      auto* Tls = new TIdTLSIntercept(this);
      Tls->CAFile = CameraTls.CAFile;
      Tls->PinnedPublicKey = CameraTls.PinnedPublicKey;
      Tls->Insecure = CameraTls.Insecure;
      IdHTTP1->SetIntercept(Tls);
    }
    IdHTTP1->TransferTimeout = RecorderLimits::SnapshotTimeoutMs;
    FMjpeg = std::make_unique<TMjpegStream>(*IdHTTP1);
    IdHTTP1->OnTakeBody = [this] { return FMjpeg->Take(); };

    Timer1 = ReadComponent<TTimer>("Timer1");
    Timer1->OnTimer = [this](TObject* Sender) { Timer1Timer(Sender); };
    // Ticks on the wall clock's seconds: a responsive camera gives one file
    // for every second, none skipped and none named twice.
    Timer1->SetAlignToSecond(true);

    SetBounds(211, 109, 241, 126);
    SetCaption(WindowCaption);
    SetColor(clBtnFace);
    Font()->SetCharset(DEFAULT_CHARSET);
    Font()->SetColor(clWindowText);
    Font()->SetHeight(-11);
    Font()->SetName("MS Sans Serif");
    Font()->SetStyle(0);
    OldCreateOrder = false;
    PixelsPerInch = 96;
    TextHeight = 13;
  });

  const TDateTime Moment = Now();
  const std::string Day = DayString(Moment);
  CurrentDay = Day;
  CreateDir(StoreRoot);
  CreateDir(std::string(StoreRoot) + "\\" + Day);
  RemoveStaleSnapshots();
  DoubleBuffered = true;
  Label1->SetCaption(StoreLabelText);

  // Ending the program must not leave a partial file behind, even when the
  // cycle is too stuck to be waited for.
  AddForcedExitStep(RemovePartialAtForcedExit);
  FReport->Title = Application->Title;
  FReport->BoxesRepeat = !Application->Headless();
}

TForm1::~TForm1() {
  if (Form1 == this)
    Form1 = nullptr;
}

namespace {

// What is left of the current wall-clock second, less a margin for storing
// the frame before the next tick.
int32_t RestOfSecondMs() {
  const auto Now = std::chrono::system_clock::now().time_since_epoch();
  const auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now).count() % 1000;
  return static_cast<int32_t>(std::max<int64_t>(0, 1000 - Ms - RecorderLimits::StreamMarginMs));
}

// The same request, but the port named: the client then keeps the
// connection from one second to the next instead of connecting anew.
void FetchOnce(TIdHTTP& Client, const std::string& URL, TStream& Buffer) {
  try {
    Client.GetToStream(URL, Buffer);
  } catch (const EIdSocketError& E) {
    // A name that does not resolve, said in words like httpget says it.
    if (E.SocketErrorCode < 11001 || E.SocketErrorCode > 11004)
      throw;
    throw EIdSocketError::CreateWithCode(E.SocketErrorCode, "cannot resolve " + CameraHost +
                                                                " (Socket Error # " +
                                                                IntToStr(E.SocketErrorCode) + ")");
  } catch (const EIdTransferTimeout&) {
    const int32_t Ms = Client.TransferTimeout;
    throw ESnapshotTooSlow(Format(
        RSSnapshotTooSlow, {Ms % 1000 == 0 ? IntToStr(Ms / 1000) + " s" : IntToStr(Ms) + " ms"}));
  }
}

} // namespace

bool TForm1::Snapshot() {
  if (OnBeforeSnapshot)
    OnBeforeSnapshot();
  // Every name of the cycle comes from this one moment.
  const TDateTime Moment = Now();
  const std::string Day = DayString(Moment);
  const std::string DayFolder = std::string(StoreRoot) + "\\" + Day;
  if (CurrentDay != Day) {
    CurrentDay = Day;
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
    if (CameraOnvif != nullptr)
      CameraOnvif->PrepareCycle();
    const std::string Fetch = KeptSnapshotURL();
    FetchOnce(*IdHTTP1, Fetch, Buffer);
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
    CheckPicture(IdHTTP1->ResultCode, IdHTTP1->ResponseInfo->ContentType, Picture);
  Buffer.SetPosition(0);
  // Someone may have removed the day folder or the whole store meanwhile.
  std::error_code Made;
  std::filesystem::create_directories(MapPath(DayFolder), Made);
  if (Made)
    throw EFCreateError(
        Format(RSSnapshotCreateError, {MapPath(DayFolder + "\\" + TimeString(Moment) + ".jpg")}) +
        ": " + Made.message());
  FLastStored = WriteSnapshot(DayFolder, TimeString(Moment), Buffer);
  FLastBytes = Buffer.Size();
  if (OnStored)
    OnStored(MapPath(FLastStored));
  if (const std::string Line = FUnchanged.Seen(Picture, Moment); !Line.empty()) {
    if (FReport->Output)
      FReport->Output(FormatDateTime("yyyy-mm-dd hh:nn:ss", Moment) + " " + FReport->Title + ": " +
                      Line);
    // A frozen camera is the failure people notice weeks late: the hook hears it too.
    RaiseEvent(FUnchanged.UnchangedSeconds() > 0 ? "unchanged" : "changed", Line);
  }
  return true;
}

void TForm1::Timer1Timer(TObject*) {
  // A second cycle on the one client would close the first one's connection
  // under it.
  if (FCycleRunning) {
    ++FSkippedTicks;
    return;
  }
  std::exception_ptr Failure;
  const auto Started = std::chrono::steady_clock::now();
  FCycleRunning = true;
  bool Stored = true;
  try {
    Stored = Snapshot();
  } catch (...) {
    Failure = std::current_exception();
  }
  FCycleRunning = false;
  // A second in which the stream brought no frame (yet) is neither.
  if (!Failure && !Stored)
    return;
  if (CameraOnvif != nullptr)
    CameraOnvif->CycleDone(!Failure);
  // Before the report: a window's error box waits for the user.
  if (OnCycleDone)
    OnCycleDone(Failure, Failure ? 0 : FLastBytes,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count());
  if (Failure)
    ReportFailure(Failure);
  else
    FReport->Succeeded(Now());
}

void TForm1::ReportFailure(std::exception_ptr Failure) {
  std::string Message;
  try {
    std::rethrow_exception(Failure);
  } catch (const Exception& E) {
    Message = E.Message;
  } catch (const std::exception& E) {
    Message = E.what();
  } catch (...) {
  }
  if (!FReport->Failed(Now(), Message, FBoxOpen))
    return;
  // The box is modal; ticks keep coming through its loop and keep recording,
  // but their failures go to standard error until the user closes it.
  FBoxOpen = true;
  struct TBoxClosed {
    bool& Open;
    ~TBoxClosed() { Open = false; }
  } Closed{FBoxOpen};
  try {
    std::rethrow_exception(Failure);
  } catch (...) {
    Application->HandleException(this);
  }
}

void TForm1::IdHTTP1Connected(TObject*) {
  Application->ProcessMessages();
}
