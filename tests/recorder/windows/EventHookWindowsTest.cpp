// The --on-event program started through CreateProcess: its argument and
// environment, a failure's report, and the end of a program that overruns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/rtl/WindowsHeaders.h"
#include "recorder/EventHook.h"
#include "tests/support/TempDir.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

namespace fs = std::filesystem;

// The probe program, built next to this test, copied to a folder whose name
// holds a blank.
std::string ProbeIn(const std::string& Folder) {
  char Self[MAX_PATH];
  // The returned length leaves out the terminating NUL, so the path is built from exactly N
  // characters.
  const DWORD N = GetModuleFileNameA(nullptr, Self, MAX_PATH);
  const fs::path Built = fs::path(std::string(Self, N)).parent_path() / "eventhook_probe.exe";
  const fs::path Copy = fs::path(Folder) / "a b" / "probe.exe";
  fs::create_directories(Copy.parent_path());
  fs::copy_file(Built, Copy, fs::copy_options::overwrite_existing);
  // Backslashes throughout, because the test compares this string with FindHookProgram's result
  // and with the text of the reports.
  return fs::path(Copy).make_preferred().string();
}

std::string ReadText(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

TEST(EventHookWindows, ProgramGetsTheEventAndFailuresAreReported) {
  testsupport::TempDir Dir("eventhook");
  const std::string Probe = ProbeIn(Dir.Path());
  EXPECT_EQ(FindHookProgram(Probe), Probe);
  const std::string Out = fs::path(Dir.Path() + "/got").make_preferred().string();
  // Set in this process's own environment, which the started probe inherits; PROBE_MODE below
  // travels the same way.
  _putenv_s("PROBE_OUT", Out.c_str());
  struct TCase {
    const char* Mode;
    int TimeoutMs;
    std::string Report;
  };
  // The probe's hang sleeps 30 s, so a limit of 500 ms is sure to expire, and is reported as 0.5
  // s. The other two modes end at once and get 5 s to spare.
  const TCase Cases[] = {
      {"ok", 5000, ""},
      {"fail", 5000,
       "event hook " + Probe + " \"down\" failed with exit status 3; standard error: boom"},
      {"hang", 500, "event hook " + Probe + " \"down\" ran longer than 0.5 s and was ended"},
  };
  for (const TCase& C : Cases) {
    _putenv_s("PROBE_MODE", C.Mode);
    // Declared before Hook, whose Output holds a reference to it, so it is destroyed after Hook.
    std::vector<std::string> Reported;
    TEventHook Hook(Probe);
    Hook.TimeoutMs = C.TimeoutMs;
    Hook.Output = [&Reported](const std::string& Line) { Reported.push_back(Line); };
    const auto Start = std::chrono::steady_clock::now();
    Hook.Run({"down", "cam.example", "2026-12-15T14:32:05", "no picture for 30 s",
              "C:\\store\\20261215\\143204.jpg"});
    // Run must not wait for the program: even the hanging case, which lasts at least 500 ms, has
    // to return within 200 ms. The report is only looked at after Drain, and its 10 s bound lies
    // well below the probe's 30 s sleep, so passing it shows that the program was ended early.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(200));
    Hook.Drain();
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
    if (C.Report.empty())
      EXPECT_THAT(Reported, IsEmpty()) << C.Mode;
    else
      EXPECT_THAT(Reported, ElementsAre(C.Report)) << C.Mode;
  }
  // The probe appends a line per run, so the first line belongs to the "ok" case.
  std::istringstream Lines(ReadText(Out));
  std::string First;
  std::getline(Lines, First);
  if (!First.empty() && First.back() == '\r')
    First.pop_back();
  // "down" appears twice: once as the single argument, once as NETCAM_EVENT.
  EXPECT_EQ(First, "1|down|down|cam.example|2026-12-15T14:32:05|no picture for 30 s|"
                   "C:\\store\\20261215\\143204.jpg");
}

} // namespace
