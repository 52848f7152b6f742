// The window backend on Windows, looked at through the system's own calls:
// what the user sees must be what the form says, in UTF-16.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "platform/forms/ExtCtrls.h"
#include "platform/forms/Forms.h"
#include "platform/forms/StdCtrls.h"
// Drawing comes in whole first, as in the backend itself.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/rtl/WindowsHeaders.h"

namespace {

class Win32BackendTest : public ::testing::Test {
protected:
  void SetUp() override { Application->Initialize(bkWindow); }

  void TearDown() override {
    Application->DestroyComponents();
    Application->OnException = nullptr;
  }

  // Runs the loop, ended by the test's own handlers; a guard ends it after
  // LimitMs and reports that the loop did not end by itself.
  void RunAtMost(uint32_t LimitMs) {
    auto* Guard = new TTimer(Application);
    bool Expired = false;
    Guard->SetInterval(LimitMs);
    Guard->OnTimer = [&](TObject*) {
      Expired = true;
      Application->Terminate();
    };
    Application->Run();
    delete Guard;
    EXPECT_FALSE(Expired) << "the loop did not end within " << LimitMs << " ms";
  }

  static std::wstring WindowText(HWND Window) {
    wchar_t Text[256] = {};
    const int Length = GetWindowTextW(Window, Text, 256);
    return std::wstring(Text, static_cast<size_t>(Length > 0 ? Length : 0));
  }

  // The open message box of this thread, if any.
  static HWND OpenBox() {
    HWND Found = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND Window, LPARAM Out) -> BOOL {
          wchar_t Class[16] = {};
          if (GetClassNameW(Window, Class, 16) > 0 && std::wstring(Class) == L"#32770" &&
              IsWindowVisible(Window)) {
            *reinterpret_cast<HWND*>(Out) = Window;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&Found));
    return Found;
  }
};

TEST_F(Win32BackendTest, TheWindowShowsCaptionLabelAndOuterSizeAsTheFormSaysThem) {
  auto* Form = new TForm(Application);
  Form->SetBounds(211, 109, 241, 126);
  Form->SetCaption("Morvainequay影像");
  auto* Label = new TLabel(Form);
  Label->SetAutoSize(false);
  Label->SetBounds(16, 32, 217, 25);
  Label->SetCaption("存檔中,檔案位於C:\\Tavistromelle");
  Form->Show();

  HWND Window = FindWindowW(L"NetcamForm", L"Morvainequay\u5f71\u50cf");
  ASSERT_NE(Window, nullptr) << "no top-level window with the caption in UTF-16";
  EXPECT_TRUE(IsWindowVisible(Window));
  RECT Outer;
  ASSERT_TRUE(GetWindowRect(Window, &Outer));
  EXPECT_EQ(Outer.left, 211);
  EXPECT_EQ(Outer.top, 109);
  EXPECT_EQ(Outer.right - Outer.left, 241);
  EXPECT_EQ(Outer.bottom - Outer.top, 126);

  HWND Text = FindWindowExW(Window, nullptr, L"STATIC", nullptr);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(WindowText(Text), L"\u5b58\u6a94\u4e2d,\u6a94\u6848\u4f4d\u65bcC:\\Tavistromelle");
  RECT Box;
  ASSERT_TRUE(GetWindowRect(Text, &Box));
  EXPECT_EQ(Box.right - Box.left, 217);

  // A later change reaches the window too.
  Form->SetCaption("二");
  EXPECT_EQ(WindowText(Window), L"\u4e8c");
}

TEST_F(Win32BackendTest, TicksComeThroughTheLoopAndAnExceptionGoesToOnException) {
  auto* Form = new TForm(Application);
  auto* Timer = new TTimer(Form);
  Timer->SetInterval(20);
  int Ticks = 0;
  std::string Reported;
  Timer->OnTimer = [&](TObject*) {
    if (++Ticks == 2)
      throw Exception("tick failed");
    if (Ticks == 3)
      Application->Terminate();
  };
  // Replaces the box, which would wait for a user.
  Application->OnException = [&](TObject*, Exception& E) { Reported = E.Message; };
  RunAtMost(2000);
  EXPECT_EQ(Ticks, 3);
  EXPECT_EQ(Reported, "tick failed");
}

TEST_F(Win32BackendTest, TicksGoOnWhileTheBoxIsOpenAndTerminatingClosesIt) {
  auto* Form = new TForm(Application);
  Form->SetCaption("main");
  Form->Show();
  auto* Timer = new TTimer(Form);
  Timer->SetInterval(20);
  int Ticks = 0;
  HWND Box = nullptr;
  Timer->OnTimer = [&](TObject*) {
    // Inside the box's own loop: the box is there, and ending the program
    // must not wait for a user to close it.
    if (++Ticks == 3) {
      Box = OpenBox();
      Application->Terminate();
    }
  };
  Application->ShowException(Exception("camera down"));
  EXPECT_GE(Ticks, 3);
  ASSERT_NE(Box, nullptr) << "no box was open while the ticks came";
  EXPECT_FALSE(IsWindow(Box));
}

// Whether the system draws the face as a bitmap font.
bool DrawsAsBitmap(const wchar_t* Face) {
  LOGFONTW Wanted{};
  Wanted.lfHeight = -11;
  std::wcscpy(Wanted.lfFaceName, Face);
  HFONT Font = CreateFontIndirectW(&Wanted);
  HDC Dc = GetDC(nullptr);
  HGDIOBJ Old = SelectObject(Dc, Font);
  TEXTMETRICW Metrics{};
  GetTextMetricsW(Dc, &Metrics);
  SelectObject(Dc, Old);
  ReleaseDC(nullptr, Dc);
  DeleteObject(Font);
  return (Metrics.tmPitchAndFamily & (TMPF_TRUETYPE | TMPF_VECTOR)) == 0;
}

TEST_F(Win32BackendTest, ALabelInABitmapFaceDrawsInAnOutlineFaceOfTheSameHeight) {
  // Font links, which draw Chinese, exist only behind outline faces.
  if (!DrawsAsBitmap(L"MS Sans Serif"))
    GTEST_SKIP() << "MS Sans Serif is no bitmap font here (Wine's own fonts are not installed)";
  auto* Form = new TForm(Application);
  Form->Font()->SetName("MS Sans Serif");
  Form->Font()->SetHeight(-11);
  auto* Label = new TLabel(Form);
  Label->SetCaption("存檔中");
  Form->Show();
  HWND Text = FindWindowExW(FindWindowW(L"NetcamForm", nullptr), nullptr, L"STATIC", nullptr);
  ASSERT_NE(Text, nullptr);
  HFONT Font = reinterpret_cast<HFONT>(SendMessageW(Text, WM_GETFONT, 0, 0));
  ASSERT_NE(Font, nullptr);
  LOGFONTW Chosen{};
  ASSERT_GT(GetObjectW(Font, sizeof Chosen, &Chosen), 0);
  EXPECT_EQ(Chosen.lfHeight, -11);
  HDC Dc = GetDC(Text);
  HGDIOBJ Old = SelectObject(Dc, Font);
  TEXTMETRICW Metrics{};
  GetTextMetricsW(Dc, &Metrics);
  wchar_t Face[LF_FACESIZE] = {};
  GetTextFaceW(Dc, LF_FACESIZE, Face);
  SelectObject(Dc, Old);
  ReleaseDC(Text, Dc);
  EXPECT_NE(Metrics.tmPitchAndFamily & (TMPF_TRUETYPE | TMPF_VECTOR), 0)
      << "the label draws in the bitmap face " << std::string(Face, Face + std::wcslen(Face));
}

TEST_F(Win32BackendTest, TheBoxOpensCentredOverTheWindowNotTheScreen) {
  TForm* Form = nullptr;
  Application->CreateForm(Form);
  Form->SetBounds(60, 50, 420, 300);
  Form->Show();
  auto* Timer = new TTimer(Form);
  Timer->SetInterval(20);
  RECT Box{};
  bool Found = false;
  Timer->OnTimer = [&](TObject*) {
    if (HWND Open = OpenBox(); Open != nullptr) {
      Found = GetWindowRect(Open, &Box) != FALSE;
      Application->Terminate();
    }
  };
  Application->ShowException(Exception("camera down"));
  ASSERT_TRUE(Found) << "no box was open while the ticks came";
  EXPECT_NEAR((Box.left + Box.right) / 2, 60 + 420 / 2, 1);
  EXPECT_NEAR((Box.top + Box.bottom) / 2, 50 + 300 / 2, 1);
}

TEST_F(Win32BackendTest, OnAWindowStationNoOneSeesNoWindowIsOffered) {
  // As a service or a scheduled task runs: a box there would wait for ever.
  HWINSTA Seen = GetProcessWindowStation();
  HWINSTA Unseen = CreateWindowStationW(L"NetcamUnseen", 0, WINSTA_ALL_ACCESS, nullptr);
  ASSERT_NE(Unseen, nullptr);
  ASSERT_TRUE(SetProcessWindowStation(Unseen));
  const bool Available = TApplication::WindowAvailable();
  SetProcessWindowStation(Seen);
  CloseWindowStation(Unseen);
  EXPECT_FALSE(Available);
  EXPECT_TRUE(TApplication::WindowAvailable());
}

TEST_F(Win32BackendTest, TheTitleIsTheProgramNameWithoutExe) {
  char Path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, Path, MAX_PATH);
  std::string Name = Path;
  Name = Name.substr(Name.find_last_of("\\/") + 1);
  ASSERT_GT(Name.size(), 4u);
  EXPECT_EQ(Application->Title, Name.substr(0, Name.size() - 4));
}

} // namespace

#endif
