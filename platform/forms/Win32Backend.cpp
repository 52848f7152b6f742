// The window backend on Windows, straight over the system's windows: a
// top-level window per form, a STATIC control per label, MessageBoxW for the
// exception box. The loop waits in MsgWaitForMultipleObjects for a message,
// the console's termination event or the earliest due tick. Modal loops that
// are not ours (an open message box) still deliver ticks: a hidden
// message-only window holds a system timer armed for the earliest due tick.
// Every text crosses to the system as UTF-16.
#ifdef _WIN32

#include <algorithm>
#include <cwchar>
#include <string>

#include "platform/forms/Backend.h"
#include "platform/forms/Forms.h"
#include "platform/forms/StdCtrls.h"
// The system's headers come last: their macros (the *_CHARSET names among
// them) would otherwise rewrite our own declarations. Drawing, left out of
// the shared header, is this file's alone, so <windows.h> comes in whole
// first and the shared header then undoes the colliding names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/rtl/WindowsHeaders.h"

namespace {

constexpr const wchar_t* FormClass = L"NetcamForm";
constexpr const wchar_t* WakeClass = L"NetcamLoopWake";
constexpr UINT WakeTimerId = 1;
// Posted from the console's handler thread: a termination request came.
constexpr UINT WM_NETCAM_TERMINATE = WM_APP + 1;

std::wstring Wide(const std::string& S) {
  if (S.empty())
    return {};
  const int Size = static_cast<int>(std::min<size_t>(S.size(), INT32_MAX));
  const int Count = MultiByteToWideChar(CP_UTF8, 0, S.data(), Size, nullptr, 0);
  std::wstring W(static_cast<size_t>(Count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, S.data(), Size, W.data(), Count);
  return W;
}

// A plain colour is already a COLORREF; a system colour's element numbers are
// the system's own.
COLORREF ToColorRef(TColor Color) {
  if (IsSystemColor(Color))
    return GetSysColor(Color & 0xFF);
  return static_cast<COLORREF>(Color) & 0xFFFFFF;
}

// Whether the face is a bitmap font. The system links fonts for missing
// glyphs only behind outline faces, so a label in a bitmap face shows text
// of another script (Chinese, say) as bars.
bool RasterFace(const wchar_t* Face) {
  HDC Dc = GetDC(nullptr);
  if (Dc == nullptr)
    return false;
  LOGFONTW Wanted{};
  Wanted.lfCharSet = DEFAULT_CHARSET;
  std::wcsncpy(Wanted.lfFaceName, Face, LF_FACESIZE - 1);
  bool Raster = false;
  EnumFontFamiliesExW(
      Dc, &Wanted,
      [](const LOGFONTW*, const TEXTMETRICW*, DWORD Type, LPARAM Out) -> int {
        *reinterpret_cast<bool*>(Out) = (Type & RASTER_FONTTYPE) != 0;
        return 0;
      },
      reinterpret_cast<LPARAM>(&Raster), 0);
  ReleaseDC(nullptr, Dc);
  return Raster;
}

// The face of the system's message boxes: an outline face with font links.
std::wstring MessageFace() {
  NONCLIENTMETRICSW Metrics{};
  Metrics.cbSize = sizeof Metrics;
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof Metrics, &Metrics, 0) != FALSE &&
      Metrics.lfMessageFont.lfFaceName[0] != L'\0' && !RasterFace(Metrics.lfMessageFont.lfFaceName))
    return Metrics.lfMessageFont.lfFaceName;
  return L"MS Shell Dlg 2";
}

HFONT MakeFont(const TFont& Font) {
  LOGFONTW Lf{};
  Lf.lfHeight = Font.Height();
  Lf.lfWeight = (Font.Style() & fsBold) != 0 ? FW_BOLD : FW_NORMAL;
  Lf.lfItalic = (Font.Style() & fsItalic) != 0;
  Lf.lfUnderline = (Font.Style() & fsUnderline) != 0;
  Lf.lfStrikeOut = (Font.Style() & fsStrikeOut) != 0;
  Lf.lfCharSet = Font.Charset();
  Lf.lfOutPrecision = OUT_DEFAULT_PRECIS;
  Lf.lfClipPrecision = CLIP_DEFAULT_PRECIS;
  Lf.lfQuality = DEFAULT_QUALITY;
  Lf.lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
  std::wstring Face = Wide(Font.Name()).substr(0, LF_FACESIZE - 1);
  // A bitmap face keeps its height in the system's face, so the window looks
  // as laid out and every script the system can draw shows.
  if (RasterFace(Face.c_str()))
    Face = MessageFace().substr(0, LF_FACESIZE - 1);
  std::wmemcpy(Lf.lfFaceName, Face.c_str(), Face.size() + 1);
  return CreateFontIndirectW(&Lf);
}

// A window procedure must not let an exception into the system's frames.
template <class F> LRESULT Guarded(F&& Body, LRESULT Failed) {
  try {
    return Body();
  } catch (...) {
    try {
      Application->HandleException(nullptr);
    } catch (...) {
    }
    return Failed;
  }
}

class TWin32FormPeer : public forms_detail::TControlPeer {
public:
  explicit TWin32FormPeer(TForm& AForm) : Form(AForm) {
    // Clipping the labels out of the form's own painting keeps them from
    // flickering when the form repaints; they draw themselves once.
    Window = CreateWindowExW(0, FormClass, L"", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                             nullptr, GetModuleHandleW(nullptr), this);
    if (Window == nullptr)
      throw Exception("Cannot create the window (error " + std::to_string(GetLastError()) + ")");
  }

  ~TWin32FormPeer() override {
    if (Window != nullptr) {
      SetWindowLongPtrW(Window, GWLP_USERDATA, 0);
      // At process exit the window goes with the process.
      if (!forms_detail::ProcessExiting)
        DestroyWindow(Window);
    }
    if (Font != nullptr && !forms_detail::ProcessExiting)
      DeleteObject(Font);
    if (Brush != nullptr && !forms_detail::ProcessExiting)
      DeleteObject(Brush);
  }

  void Update() override {
    SetWindowTextW(Window, Wide(Form.Caption()).c_str());
    // A form's Width and Height are its outer size, which is what the
    // system's window size is too.
    SetWindowPos(Window, nullptr, Form.Left(), Form.Top(), std::max(1, Form.Width()),
                 std::max(1, Form.Height()), SWP_NOZORDER | SWP_NOACTIVATE);
    if (HBRUSH New = CreateSolidBrush(ToColorRef(Form.Color())); New != nullptr) {
      if (Brush != nullptr)
        DeleteObject(Brush);
      Brush = New;
    }
    if (HFONT New = MakeFont(*Form.Font()); New != nullptr) {
      HFONT Old = Font;
      Font = New;
      EnumChildWindows(
          Window,
          [](HWND Child, LPARAM NewFont) -> BOOL {
            SendMessageW(Child, WM_SETFONT, static_cast<WPARAM>(NewFont), FALSE);
            return TRUE;
          },
          reinterpret_cast<LPARAM>(Font));
      if (Old != nullptr)
        DeleteObject(Old);
    }
    InvalidateRect(Window, nullptr, TRUE);
  }

  void SetVisible(bool Visible) override {
    if ((IsWindowVisible(Window) != FALSE) == Visible)
      return;
    ShowWindow(Window, Visible ? SW_SHOWNORMAL : SW_HIDE);
    if (Visible)
      UpdateWindow(Window);
  }

  HWND Handle() const { return Window; }
  HFONT FontHandle() const { return Font; }

  static LRESULT CALLBACK Proc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
    if (Msg == WM_NCCREATE) {
      auto* Create = reinterpret_cast<CREATESTRUCTW*>(L);
      SetWindowLongPtrW(Wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Create->lpCreateParams));
    }
    auto* Peer = reinterpret_cast<TWin32FormPeer*>(GetWindowLongPtrW(Wnd, GWLP_USERDATA));
    if (Peer == nullptr)
      return DefWindowProcW(Wnd, Msg, W, L);
    switch (Msg) {
    case WM_CLOSE:
      // The user closed the window: the form hides, and the main form ends the loop.
      return Guarded(
          [&]() -> LRESULT {
            Peer->Form.Close();
            return 0;
          },
          0);
    case WM_ERASEBKGND: {
      if (Peer->Brush == nullptr)
        break;
      RECT Client;
      GetClientRect(Wnd, &Client);
      FillRect(reinterpret_cast<HDC>(W), &Client, Peer->Brush);
      return 1;
    }
    case WM_CTLCOLORSTATIC: {
      // The labels take the form's colour and its font's colour.
      HDC Dc = reinterpret_cast<HDC>(W);
      SetTextColor(Dc, ToColorRef(Peer->Form.Font()->Color()));
      SetBkColor(Dc, ToColorRef(Peer->Form.Color()));
      return reinterpret_cast<LRESULT>(Peer->Brush);
    }
    default: break;
    }
    return DefWindowProcW(Wnd, Msg, W, L);
  }

private:
  TForm& Form;
  HWND Window = nullptr;
  HFONT Font = nullptr;
  HBRUSH Brush = nullptr;
};

class TWin32LabelPeer : public forms_detail::TControlPeer {
public:
  TWin32LabelPeer(TLabel& ALabel, TWin32FormPeer& AParent) : Label(ALabel), Parent(AParent) {
    Window = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | SS_LEFT | SS_NOPREFIX, 0, 0, 0, 0,
                             Parent.Handle(), nullptr, GetModuleHandleW(nullptr), nullptr);
    if (Window == nullptr)
      throw Exception("Cannot create the label (error " + std::to_string(GetLastError()) + ")");
  }

  // The form's window may have taken the label with it already.
  ~TWin32LabelPeer() override {
    if (!forms_detail::ProcessExiting && IsWindow(Window))
      DestroyWindow(Window);
  }

  void Update() override {
    SetWindowTextW(Window, Wide(Label.Caption()).c_str());
    SendMessageW(Window, WM_SETFONT, reinterpret_cast<WPARAM>(Parent.FontHandle()), FALSE);
    // While loading, the stored size may come before AutoSize is cleared.
    if (Label.AutoSize() && !Label.InState(csLoading)) {
      const SIZE Size = Measure();
      SetWindowPos(Window, nullptr, Label.Left(), Label.Top(), Size.cx, Size.cy,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      StoreSize(Label, Size.cx, Size.cy);
    } else {
      SetWindowPos(Window, nullptr, Label.Left(), Label.Top(), Label.Width(), Label.Height(),
                   SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ShowWindow(Window, Label.Visible() ? SW_SHOWNA : SW_HIDE);
    InvalidateRect(Window, nullptr, TRUE);
  }

  void SetVisible(bool Visible) override { ShowWindow(Window, Visible ? SW_SHOWNA : SW_HIDE); }

private:
  SIZE Measure() const {
    SIZE Size{0, 0};
    HDC Dc = GetDC(Window);
    if (Dc == nullptr)
      return Size;
    HGDIOBJ Old = SelectObject(Dc, Parent.FontHandle());
    const std::wstring Text = Wide(Label.Caption());
    RECT Box{0, 0, 0, 0};
    DrawTextW(Dc, Text.empty() ? L" " : Text.c_str(),
              Text.empty() ? 1 : static_cast<int>(Text.size()), &Box,
              DT_CALCRECT | DT_NOPREFIX | DT_LEFT);
    SelectObject(Dc, Old);
    ReleaseDC(Window, Dc);
    Size.cx = Text.empty() ? 0 : Box.right - Box.left;
    Size.cy = Box.bottom - Box.top;
    return Size;
  }

  TLabel& Label;
  TWin32FormPeer& Parent;
  HWND Window = nullptr;
};

// MessageBoxW centres its box on the monitor even when it has an owner. A
// hook for this thread alone moves the box over the owner as it is first
// activated, and is gone at once.
thread_local HHOOK CentreHook = nullptr;
thread_local HWND CentreOver = nullptr;

LRESULT CALLBACK CentreBoxOnActivate(int Code, WPARAM W, LPARAM L) {
  if (Code != HCBT_ACTIVATE)
    return CallNextHookEx(nullptr, Code, W, L);
  HWND Box = reinterpret_cast<HWND>(W);
  UnhookWindowsHookEx(CentreHook);
  CentreHook = nullptr;
  RECT Owner;
  RECT Self;
  MONITORINFO Monitor{};
  Monitor.cbSize = sizeof Monitor;
  if (CentreOver != nullptr && GetWindowRect(CentreOver, &Owner) != FALSE &&
      GetWindowRect(Box, &Self) != FALSE &&
      GetMonitorInfoW(MonitorFromWindow(CentreOver, MONITOR_DEFAULTTONEAREST), &Monitor) != FALSE) {
    const LONG Width = Self.right - Self.left;
    const LONG Height = Self.bottom - Self.top;
    const RECT& Work = Monitor.rcWork;
    // Whole on the owner's monitor, even for a window near its edge.
    const LONG X = std::max(Work.left, std::min(Owner.left + (Owner.right - Owner.left - Width) / 2,
                                                Work.right - Width));
    const LONG Y = std::max(Work.top, std::min(Owner.top + (Owner.bottom - Owner.top - Height) / 2,
                                               Work.bottom - Height));
    SetWindowPos(Box, nullptr, X, Y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  return CallNextHookEx(nullptr, Code, W, L);
}

// The message-only window of the loop, also reached from the console's
// handler thread (PostMessageW may be called from any thread).
HWND WakeWindow = nullptr;

void PostTerminationWake() {
  if (HWND Target = WakeWindow; Target != nullptr)
    PostMessageW(Target, WM_NETCAM_TERMINATE, 0, 0);
}

class TWin32Backend : public forms_detail::TBackend {
public:
  TWin32Backend() {
    HINSTANCE Instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW Form{};
    Form.cbSize = sizeof Form;
    Form.lpfnWndProc = TWin32FormPeer::Proc;
    Form.hInstance = Instance;
    Form.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    Form.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    Form.lpszClassName = FormClass;
    WNDCLASSEXW Wake{};
    Wake.cbSize = sizeof Wake;
    Wake.lpfnWndProc = WakeProc;
    Wake.hInstance = Instance;
    Wake.lpszClassName = WakeClass;
    // A second backend in one process (tests) finds the classes there already.
    if ((RegisterClassExW(&Form) == 0 || RegisterClassExW(&Wake) == 0) &&
        GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      throw Exception("Cannot register the window classes");
    WakeWindow =
        CreateWindowExW(0, WakeClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Instance, this);
    if (WakeWindow == nullptr)
      throw Exception("Cannot create the loop's window");
    SetWindowLongPtrW(WakeWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    forms_detail::SetTerminationWake(PostTerminationWake);
  }

  // Kept until the process ends (see TApplication's destructor); a backend
  // made and dropped in between leaves its window without a backend.
  ~TWin32Backend() override {
    forms_detail::SetTerminationWake(nullptr);
    if (WakeWindow != nullptr) {
      SetWindowLongPtrW(WakeWindow, GWLP_USERDATA, 0);
      if (!forms_detail::ProcessExiting)
        DestroyWindow(WakeWindow);
      WakeWindow = nullptr;
    }
  }

  bool Headless() const override { return false; }

  std::unique_ptr<forms_detail::TControlPeer> CreateFormPeer(TForm& Form) override {
    return std::make_unique<TWin32FormPeer>(Form);
  }

  std::unique_ptr<forms_detail::TControlPeer>
  CreateLabelPeer(TLabel& Label, forms_detail::TControlPeer& Parent) override {
    return std::make_unique<TWin32LabelPeer>(Label, static_cast<TWin32FormPeer&>(Parent));
  }

  void WaitAndDispatch() override {
    ArmWake();
    const int64_t Ns = forms_detail::NanosUntilNextTick();
    // Rounded up: a wake-up a little before the tick would only go round again.
    const DWORD Ms =
        Ns < 0 ? INFINITE
               : static_cast<DWORD>(std::min<int64_t>((Ns + 999'999) / 1'000'000, INFINITE - 1));
    HANDLE Request = forms_detail::TerminationEvent();
    MsgWaitForMultipleObjectsEx(1, &Request, Ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    Dispatch();
  }

  void ProcessMessages() override {
    Dispatch();
    ArmWake();
  }

  void TimersChanged() override { ArmWake(); }

  void Terminating() override {
    // Open boxes close, so the loop that waits behind them can end.
    if (Boxes > 0)
      EnumThreadWindows(
          GetCurrentThreadId(),
          [](HWND Wnd, LPARAM) -> BOOL {
            wchar_t Class[16] = {};
            if (GetClassNameW(Wnd, Class, 16) > 0 && std::wcscmp(Class, L"#32770") == 0)
              PostMessageW(Wnd, WM_CLOSE, 0, 0);
            return TRUE;
          },
          0);
  }

  void ShowExceptionBox(const std::string& Title, const std::string& Message) override {
    // Over the program's window, where the user looks, rather than in the
    // middle of the screen.
    HWND Owner = nullptr;
    if (TForm* Main = Application->MainForm(); Main != nullptr)
      if (auto* Peer = dynamic_cast<TWin32FormPeer*>(Main->Peer()); Peer != nullptr)
        if (IsWindowVisible(Peer->Handle()))
          Owner = Peer->Handle();
    ++Boxes;
    struct TClosed {
      int& Count;
      ~TClosed() { --Count; }
    } Closed{Boxes};
    if (Owner != nullptr && CentreHook == nullptr) {
      CentreOver = Owner;
      CentreHook = SetWindowsHookExW(WH_CBT, CentreBoxOnActivate, nullptr, GetCurrentThreadId());
    }
    const int Answer =
        MessageBoxW(Owner, Wide(Message).c_str(), Wide(Title).c_str(), MB_OK | MB_ICONERROR);
    if (CentreHook != nullptr) {
      UnhookWindowsHookEx(CentreHook);
      CentreHook = nullptr;
    }
    // A box the system could not show must not swallow the failure.
    if (Answer == 0)
      forms_detail::WriteExceptionLine(Title, Message);
  }

private:
  void Dispatch() {
    MSG Msg;
    while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&Msg);
      DispatchMessageW(&Msg);
    }
    if (forms_detail::ConsumeTerminationSignal())
      Application->Terminate();
    forms_detail::DispatchDueTicks();
  }

  // The system timer stands for the earliest due tick, for the modal loops
  // that do not go through Dispatch.
  void ArmWake() {
    if (WakeWindow == nullptr)
      return;
    const int64_t Ns = forms_detail::NanosUntilNextTick();
    if (Ns < 0) {
      KillTimer(WakeWindow, WakeTimerId);
      return;
    }
    const int64_t Ms =
        std::clamp<int64_t>((Ns + 999'999) / 1'000'000, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    SetTimer(WakeWindow, WakeTimerId, static_cast<UINT>(Ms), nullptr);
  }

  static LRESULT CALLBACK WakeProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
    auto* Self = reinterpret_cast<TWin32Backend*>(GetWindowLongPtrW(Wnd, GWLP_USERDATA));
    if (Self == nullptr || (Msg != WM_TIMER && Msg != WM_NETCAM_TERMINATE))
      return DefWindowProcW(Wnd, Msg, W, L);
    return Guarded(
        [&]() -> LRESULT {
          if (Msg == WM_NETCAM_TERMINATE) {
            if (forms_detail::ConsumeTerminationSignal())
              Application->Terminate();
            return 0;
          }
          KillTimer(Wnd, WakeTimerId);
          forms_detail::DispatchDueTicks();
          Self->ArmWake();
          return 0;
        },
        0);
  }

  int Boxes = 0;
};

} // namespace

std::unique_ptr<forms_detail::TBackend> forms_detail::CreateWindowBackend() {
  return std::make_unique<TWin32Backend>();
}

bool forms_detail::WindowBackendBuilt() {
  return true;
}

#endif
