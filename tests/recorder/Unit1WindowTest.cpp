// The window as built from its description, and the store it prepares, under
// both window backends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/forms/ExtCtrls.h"
#include "platform/forms/Forms.h"
#include "recorder/RecorderLimits.h"
#include "recorder/Unit1.h"
#include "tests/recorder/CameraProcess.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::ElementsAre;

namespace {

namespace fs = std::filesystem;

// Runs each test once per backend. The drive root, the clock hook and CameraHost live outside the
// fixture, so what SetUp puts there is seen by the form that a test creates afterwards.
class RecorderWindow : public ::testing::TestWithParam<TBackendKind> {
protected:
  void SetUp() override {
    // The final 0 keeps a platform already set in the environment; offscreen applies only where
    // there is none, so Qt needs no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // A skip here leaves out the test body, but TearDown still runs, so TearDown has to cope with
    // an Application that was not initialized by this test.
    if (GetParam() == bkWindow && !TApplication::WindowAvailable())
      GTEST_SKIP() << "this build has no window backend";
    Application->Initialize(GetParam());
    SetDriveRoot('C', Drive.Path());
    // The fixed clock makes the day folder predictable: 5 March 2024 gives 20240305.
    SetNowHook([] { return At(2024, 3, 5, 10, 2, 3); });
    // Never contacted: no tick is delivered here.
    CameraHost = "camera.invalid";
  }
  void TearDown() override {
    // The form goes first, while the fake clock and the drive root still stand, so nothing it does
    // on its way out meets the real clock.
    Application->DestroyComponents();
    SetNowHook(nullptr);
    SetDriveRoot('C', "");
  }
  // Makes the parent folders too, so touching a file in a day folder also creates that day.
  void Touch(const std::string& Relative) {
    fs::create_directories(fs::path(Drive.Path() + "/" + Relative).parent_path());
    std::ofstream(Drive.Path() + "/" + Relative) << "x";
  }

  TTempDir Drive;
};

TEST_P(RecorderWindow, IsBuiltAsDescribed) {
  Application->CreateForm(Form1);
  ASSERT_NE(Form1, nullptr);
  EXPECT_EQ(Application->MainForm(), Form1);

  EXPECT_EQ(Form1->Caption(), "Morvainequay影像");
  EXPECT_EQ(Form1->Left(), 211);
  EXPECT_EQ(Form1->Top(), 109);
  EXPECT_EQ(Form1->Width(), 241);
  EXPECT_EQ(Form1->Height(), 126);
  EXPECT_EQ(Form1->Color(), clBtnFace);
  EXPECT_EQ(Form1->Font()->Charset(), DEFAULT_CHARSET);
  EXPECT_EQ(Form1->Font()->Color(), clWindowText);
  // A negative height is the character height in pixels: at 96 pixels per inch, 11 * 72 / 96 is
  // about 8 points.
  EXPECT_EQ(Form1->Font()->Height(), -11);
  EXPECT_EQ(Form1->Font()->Name(), "MS Sans Serif");
  EXPECT_EQ(Form1->Font()->Style(), 0);
  EXPECT_FALSE(Form1->OldCreateOrder);
  EXPECT_EQ(Form1->PixelsPerInch, 96);
  EXPECT_EQ(Form1->TextHeight, 13);
  EXPECT_TRUE(Form1->DoubleBuffered);

  // Made in this order, each loaded.
  ASSERT_EQ(Form1->ComponentCount(), 3);
  std::vector<std::string> Names;
  for (int i = 0; i < Form1->ComponentCount(); ++i) {
    Names.push_back(Form1->Components(i)->Name);
    // A component still marked as loading would mean that building the form ended before its
    // properties were settled.
    EXPECT_FALSE(Form1->Components(i)->InState(csLoading));
  }
  EXPECT_THAT(Names, ElementsAre("Label1", "IdHTTP1", "Timer1"));
  // The form's fields must point at the very objects it owns, not at others with the same names.
  EXPECT_EQ(Form1->Components(0), Form1->Label1);
  EXPECT_EQ(Form1->Components(1), Form1->IdHTTP1);
  EXPECT_EQ(Form1->Components(2), Form1->Timer1);

  TLabel* Label = Form1->Label1;
  EXPECT_EQ(Label->Caption(), "存檔中,檔案位於C:\\Tavistromelle");
  EXPECT_EQ(Label->Left(), 16);
  EXPECT_EQ(Label->Top(), 32);
  EXPECT_EQ(Label->Width(), 217);
  EXPECT_EQ(Label->Height(), 25);
  // With automatic sizing off, the 217 by 25 checked above does not depend on the caption's text
  // or font.
  EXPECT_FALSE(Label->AutoSize());
  EXPECT_TRUE(Label->Visible());

  TIdHTTP* Http = Form1->IdHTTP1;
  // Only shows that a handler is attached; nothing connects in this test.
  EXPECT_TRUE(static_cast<bool>(Http->OnConnected));
  EXPECT_EQ(Http->Request->Accept, "text/html, */*");
  EXPECT_EQ(Http->Request->UserAgent, "Mozilla/3.0 (compatible; Net Library)");
  EXPECT_EQ(Http->Request->ContentLength, 0);
  EXPECT_EQ(Http->Request->ContentRangeStart, 0u);
  EXPECT_EQ(Http->Request->ContentRangeEnd, 0u);
  EXPECT_EQ(Http->Request->ProxyPort, 0);
  EXPECT_EQ(Http->Request->ProxyServer, "");
  EXPECT_EQ(Http->ProtocolVersion, pv1_1);
  EXPECT_FALSE(Http->HandleRedirects);
  EXPECT_EQ(Http->ConnectTimeout, RecorderLimits::ConnectTimeoutMs);
  EXPECT_EQ(Http->ReadTimeout, RecorderLimits::ReadTimeoutMs);
  EXPECT_EQ(Http->TransferTimeout, RecorderLimits::SnapshotTimeoutMs);

  TTimer* Timer = Form1->Timer1;
  EXPECT_TRUE(static_cast<bool>(Timer->OnTimer));
  EXPECT_EQ(Timer->Interval(), 1000u);
  EXPECT_TRUE(Timer->Enabled());
  EXPECT_TRUE(Timer->AlignToSecond());
}

// Creating the form is enough to trigger the cleaning; no tick is needed.
TEST_P(RecorderWindow, PreparesTheStoreAndClearsACrashsLeftovers) {
  const std::string Root = "Tavistromellevar/";
  Touch(Root + "20240304/235959.jpg");
  Touch(Root + "20240304/235959.jpg.tmp");
  Touch(Root + "20240305/100000.jpg.tmp");
  Touch(Root + "20240305/100001.4242.tmp");
  Touch(Root + "20240305/100002.x.tmp");
  Touch(Root + "20240305/notes.tmp");

  Application->CreateForm(Form1);

  EXPECT_EQ(CurrentDay, "20240305");
  EXPECT_TRUE(fs::is_directory(Drive.Path() + "/" + Root + "20240305"));
  // The list must match exactly and in order. Gone are both .jpg.tmp files, yesterday's included,
  // and 100001.4242.tmp, whose middle part is a number. The finished picture stays, as do
  // 100002.x.tmp and notes.tmp, whose names do not have that form.
  EXPECT_THAT(FilesUnder(Drive.Path()),
              ElementsAre(Root + "20240304/235959.jpg", Root + "20240305/100002.x.tmp",
                          Root + "20240305/notes.tmp"));
}

TEST_P(RecorderWindow, StartsWithoutAWritableStore) {
  // Two levels are missing, so the last check shows that not even the parent folder gets created.
  SetDriveRoot('C', Drive.Path() + "/missing/drive");
  Application->CreateForm(Form1);
  EXPECT_EQ(Form1->Label1->Caption(), "存檔中,檔案位於C:\\Tavistromelle");
  EXPECT_FALSE(fs::exists(Drive.Path() + "/missing"));
}

INSTANTIATE_TEST_SUITE_P(Backends, RecorderWindow, ::testing::Values(bkHeadless, bkWindow),
                         [](const ::testing::TestParamInfo<TBackendKind>& Info) {
                           // Gives readable test names that end in /Qt or /Headless instead of a
                           // number.
                           return std::string(Info.param == bkWindow ? "Qt" : "Headless");
                         });

} // namespace
