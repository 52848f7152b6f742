// The recorder's window made in-process against a camsim of its own, with a
// test clock for the names, a temporary drive C and every report captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/forms/Forms.h"
#include "recorder/Unit1.h"
#include "tests/recorder/CameraProcess.h"
#include "tests/recorder/TestClock.h"

// Suite, name and parameter: the seed of the test's own loopback address.
inline std::string CurrentTestName() {
  const ::testing::TestInfo* Info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string Name = std::string(Info->test_suite_name()) + "." + Info->name();
  if (Info->value_param() != nullptr)
    Name += Info->value_param();
  return Name;
}

// Short enough for a test to wait through, long enough for a camera
// encoding its picture on a loaded machine under the sanitizers; the
// program's own is seconds.
constexpr int32_t TestReadTimeoutMs = 1000;

class RecorderCycle : public ::testing::Test {
protected:
  virtual TBackendKind Backend() const { return bkHeadless; }

  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (Backend() == bkWindow && !TApplication::WindowAvailable())
      GTEST_SKIP() << "this build has no window backend";
    std::string Why;
    if (!Camera.Start(CurrentTestName(), Why))
      GTEST_SKIP() << Why;
    Application->Initialize(Backend());
    SetDriveRoot('C', Drive.Path());
    Clock = At(2024, 3, 5, 10, 2, 3);
    SetNowHook([this] { return Clock; });
    CameraHost = Camera.Address();
    Application->OnException = [this](TObject*, Exception& E) { OnBox(E); };
    Application->CreateForm(Form1);
    // Ticks come from the test.
    Form1->Timer1->SetEnabled(false);
    Form1->IdHTTP1->ReadTimeout = TestReadTimeoutMs;
    Form1->Report().Output = [this](const std::string& Line) { Lines.push_back(Line); };
  }

  void TearDown() override {
    Application->DestroyComponents();
    Application->OnException = nullptr;
    SetNowHook(nullptr);
    SetTimerClockHook(nullptr);
    SetDriveRoot('C', "");
  }

  // What the error box would show; a test may do more while "the box is open".
  virtual void OnBox(Exception& E) { Boxes.push_back(E.Message); }

  void Cycle() { Form1->Timer1Timer(Form1->Timer1); }
  std::vector<std::string> Files() const { return FilesUnder(Drive.Path()); }
  std::string Stored(const std::string& DayAndTime) const {
    return ReadFileBytes(Drive.Path() + "/Tavistromellevar/" + DayAndTime + ".jpg");
  }

  TTempDir Drive;
  TCameraProcess Camera;
  TDateTime Clock = 0;
  std::vector<std::string> Boxes;
  std::vector<std::string> Lines;
};
