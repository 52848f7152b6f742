// Runs a test once per backend, each time with a fresh application state.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/forms/ExtCtrls.h"
#include "platform/forms/Forms.h"

class BackendTest : public ::testing::TestWithParam<TBackendKind> {
protected:
  void SetUp() override {
#ifndef _WIN32
    // Running the program by hand needs no display either.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
    if (GetParam() == bkWindow && !TApplication::WindowAvailable())
      GTEST_SKIP() << "this build has no window backend";
    Application->Initialize(GetParam());
  }

  void TearDown() override {
    Application->DestroyComponents();
    Application->OnException = nullptr;
    SetTimerClockHook(nullptr);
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

  bool Headless() const {
    return GetParam() == bkHeadless;
  }
};

inline std::string BackendName(const ::testing::TestParamInfo<TBackendKind>& Info) {
#ifdef _WIN32
  return Info.param == bkWindow ? "Win32" : "Headless";
#else
  return Info.param == bkWindow ? "Qt" : "Headless";
#endif
}

#define INSTANTIATE_FOR_BACKENDS(Suite)                                                            \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values(bkHeadless, bkWindow), BackendName)

// A fake pair of clocks for the timers: both stand still until the test moves them.
struct TFakeClocks {
  int64_t Wall = 0;
  int64_t Steady = 0;
  void Install() {
    SetTimerClockHook([this](bool IsWall) { return IsWall ? Wall : Steady; });
  }
  void Advance(int64_t Ns) {
    Wall += Ns;
    Steady += Ns;
  }
};

constexpr int64_t Ms = 1'000'000;
constexpr int64_t Sec = 1'000'000'000;
