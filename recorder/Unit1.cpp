#include "recorder/Unit1.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "recorder/BoundedMemoryStream.h"
#include "recorder/RecorderLimits.h"

TForm1* Form1 = nullptr;
std::string CurrentDay;
std::string CameraHost;

std::string SnapshotURL() {
  return "http://" + CameraHost + SnapshotTarget;
}

std::string KeptSnapshotURL() {
  return "http://" + CameraHost + ":80" + SnapshotTarget;
}

std::string DayString(TDateTime Moment) {
  return FormatDateTime("yyyy", Moment) + FormatDateTime("mm", Moment) +
         FormatDateTime("dd", Moment);
}

std::string TimeString(TDateTime Moment) {
  return FormatDateTime("hh", Moment) + FormatDateTime("nn", Moment) + FormatDateTime("ss", Moment);
}

namespace {

bool AllDigits(const std::string& S, size_t Count) {
  return S.size() >= Count && std::all_of(S.begin(), S.begin() + static_cast<std::ptrdiff_t>(Count),
                                          [](char C) { return C >= '0' && C <= '9'; });
}

// "hhnnss.jpg.tmp": nothing else in a day folder is ours to remove.
bool IsPartialSnapshotName(const std::string& Name) {
  const std::string Tail = std::string(".jpg") + PartialSuffix;
  return Name.size() == 6 + Tail.size() && AllDigits(Name, 6) &&
         Name.compare(6, Tail.size(), Tail) == 0;
}

// The body goes to a file of its own first and gets the snapshot's name only
// once it is complete, so a snapshot file is whole or absent whatever fails.
void WriteSnapshot(const std::string& Path, TStream& Body) {
  const std::string Partial = Path + PartialSuffix;
  std::unique_ptr<TFileStream> File;
  try {
    File = std::make_unique<TFileStream>(Partial, fmCreate);
  } catch (const EFCreateError&) {
    throw EFCreateError(Format(RSSnapshotCreateError, {Path}));
  }
  try {
    File->CopyFrom(Body, 0);
    // The bytes reach the disk before the name does: after a power cut the
    // renamed file is not an empty shell. A file system that cannot sync
    // (EINVAL) has nothing to flush.
    if (::fdatasync(File->Handle()) != 0 && errno != EINVAL)
      throw EWriteError("Stream write error");
    File.reset();
  } catch (const EStreamError&) {
    File.reset();
    DeleteFile(Partial);
    throw EWriteError(Format(RSSnapshotWriteError, {Path}));
  } catch (...) {
    File.reset();
    DeleteFile(Partial);
    throw;
  }
  if (!RenameFile(Partial, Path)) {
    DeleteFile(Partial);
    throw EFCreateError(Format(RSSnapshotCreateError, {Path}));
  }
}

} // namespace

int RemoveStaleSnapshots() {
  namespace fs = std::filesystem;
  std::error_code Ec;
  std::vector<fs::path> Days;
  for (fs::directory_iterator It(MapPath(StoreRoot), Ec), End; !Ec && It != End; It.increment(Ec)) {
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

  FReport->Title = Application->Title;
  FReport->BoxesRepeat = !Application->Headless();
}

TForm1::~TForm1() {
  if (Form1 == this)
    Form1 = nullptr;
}

void TForm1::Snapshot() {
  // Every name of the cycle comes from this one moment.
  const TDateTime Moment = Now();
  const std::string Day = DayString(Moment);
  const std::string DayFolder = std::string(StoreRoot) + "\\" + Day;
  if (CurrentDay != Day) {
    CurrentDay = Day;
    CreateDir(DayFolder);
  }
  const std::string Path = DayFolder + "\\" + TimeString(Moment) + ".jpg";

  TBoundedMemoryStream Buffer(RecorderLimits::MaxSnapshotBytes);
  // The same request, but the port named: the client then keeps the
  // connection from one second to the next instead of connecting anew.
  IdHTTP1->GetToStream(KeptSnapshotURL(), Buffer);
  Buffer.SetPosition(0);
  // Someone may have removed the day folder or the whole store meanwhile.
  ForceDirectories(DayFolder);
  WriteSnapshot(Path, Buffer);
  FLastBytes = Buffer.Size();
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
  try {
    Snapshot();
  } catch (...) {
    Failure = std::current_exception();
  }
  FCycleRunning = false;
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
