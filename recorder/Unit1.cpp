#include "recorder/Unit1.h"

#include <exception>
#include <string>

#include "recorder/Alerts.h"
#include "recorder/SnapshotSource.h"

TForm1* Form1 = nullptr;
std::string CurrentDay;
std::string CameraHost;
std::string CameraUser;
std::string CameraPassword;
TCameraTls CameraTls;
TOnvifSource* CameraOnvif = nullptr;

TForm1::TForm1(TComponent* AOwner) : TForm(AOwner) {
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
    // The cycle itself; its secure channel is owned by the window, like the
    // client that uses it.
    TCameraSettings Settings;
    Settings.Host = CameraHost;
    Settings.User = CameraUser;
    Settings.Password = CameraPassword;
    Settings.Tls = CameraTls;
    Settings.StoreRoot = StoreRoot;
    Settings.UnchangedAfter = UnchangedAfterPictures;
    Settings.Source = &SnapshotSource;
    Settings.Onvif = CameraOnvif;
    FCamera = std::make_unique<TCamera>(*IdHTTP1, this, std::move(Settings));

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

  FCamera->PrepareStore();
  CurrentDay = FCamera->CurrentDay();
  DoubleBuffered = true;
  Label1->SetCaption(StoreLabelText);

  FCamera->OnBeforeSnapshot = [this] {
    if (OnBeforeSnapshot)
      OnBeforeSnapshot();
  };
  FCamera->OnStored = [this](const std::string& Stored) {
    if (OnStored)
      OnStored(Stored);
  };
  FCamera->OnEvent = [](const std::string& Kind, const std::string& Line) {
    RaiseEvent(Kind, Line);
  };
  FCamera->Report().Title = Application->Title;
  FCamera->Report().BoxesRepeat = !Application->Headless();
}

TForm1::~TForm1() {
  if (Form1 == this)
    Form1 = nullptr;
}

void TForm1::Timer1Timer(TObject*) {
  // A second cycle on the one client would close the first one's connection
  // under it.
  if (FCycleRunning) {
    ++FSkippedTicks;
    return;
  }
  FCycleRunning = true;
  FCamera->SetHost(CameraHost);
  const TCamera::TOutcome Outcome = FCamera->Cycle();
  FCycleRunning = false;
  if (!Outcome.Done)
    return;
  CurrentDay = FCamera->CurrentDay();
  // Before the report: a window's error box waits for the user.
  if (OnCycleDone)
    OnCycleDone(Outcome.Failure, Outcome.Bytes, Outcome.Seconds);
  if (Outcome.Failure)
    ReportFailure(Outcome.Failure);
  else
    FCamera->Report().Succeeded(Now());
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
  if (!FCamera->Report().Failed(Now(), Message, FBoxOpen))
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
