// timelapse.exe: the pictures of a range go through a pipe to the ffmpeg.exe
// the system finds (here a stand-in that records what it got), and a missing
// ffmpeg is a clear error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rtl/WindowsHeaders.h"
#include "tests/support/TempDir.h"

using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

// A JPEG as far as timelapse looks: start, a 64x48 frame header, end.
const char TinyJpeg[] = "\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x30\x00\x40\x01\x01\x11\x00\xFF\xD9";

fs::path SelfFolder() {
  char Self[MAX_PATH];
  const DWORD N = GetModuleFileNameA(nullptr, Self, MAX_PATH);
  return fs::path(std::string(Self, N)).parent_path();
}

// Binary, so line ends arrive as written. A file that cannot be opened gives an empty string,
// which then fails the caller's text checks.
std::string ReadText(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// Runs the program with Args (quoted; none holds a quote); its exit status,
// and what it printed in Output.
int RunProgram(const std::vector<std::string>& Args, const fs::path& OutputFile,
               std::string& Output) {
  // The quotes keep a path with a space, such as "a b.mp4", one argument.
  std::string CommandLine;
  for (const std::string& A : Args)
    CommandLine += (CommandLine.empty() ? "\"" : " \"") + A + "\"";
  // The TRUE makes the file handle inheritable. Together with the TRUE passed to CreateProcessA it
  // lets the child write to it.
  SECURITY_ATTRIBUTES Inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE Out = CreateFileA(OutputFile.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &Inherit,
                           CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOA Startup{};
  Startup.cb = sizeof Startup;
  // Without this flag the three handles below would be ignored.
  Startup.dwFlags = STARTF_USESTDHANDLES;
  Startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  Startup.hStdOutput = Out;
  Startup.hStdError = Out;
  PROCESS_INFORMATION Process{};
  // The command line is passed as writable memory, as the call demands. No environment is given,
  // so the child inherits this process's, including the PATH set by the test. Args[0] names the
  // program outright and needs no search.
  if (!CreateProcessA(Args[0].c_str(), CommandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &Startup, &Process)) {
    CloseHandle(Out);
    // The program did not start. Output keeps what it held before the call.
    return -1;
  }
  // Waits a minute at most. A program still running then yields STILL_ACTIVE (259), which matches
  // neither status the test expects.
  WaitForSingleObject(Process.hProcess, 60000);
  DWORD Code = 0;
  GetExitCodeProcess(Process.hProcess, &Code);
  CloseHandle(Process.hProcess);
  CloseHandle(Process.hThread);
  CloseHandle(Out);
  Output = ReadText(OutputFile);
  return static_cast<int>(Code);
}

// The failing run comes first, while no video exists, so that its absence can be checked. The
// second run uses the same arguments and differs only in PATH.
TEST(TimelapseWindows, PicturesGoThroughAPipeToTheFfmpegFoundOrAClearError) {
  testsupport::TempDir Dir("timelapse");
  const fs::path Store = fs::path(Dir.Path()) / "store";
  for (const char* Name : {"20261215/235958.jpg", "20261215/235959.jpg", "20261216/000000.jpg",
                           "20261216/000000-1.jpg", "20261216/000004.jpg"}) {
    fs::create_directories((Store / Name).parent_path());
    // The size is given because the data holds zero bytes, and the 1 taken off drops the literal's
    // closing zero.
    std::ofstream(Store / Name, std::ios::binary).write(TinyJpeg, sizeof TinyJpeg - 1);
  }
  std::ofstream(Store / "20261216" / "000001.jpg") << "broken";
  const std::string Timelapse =
      fs::weakly_canonical(SelfFolder() / ".." / ".." / "tools" / "timelapse" / "timelapse.exe")
          .make_preferred()
          .string();
  // The space checks that the name stays whole on its way to timelapse and on to ffmpeg.
  const fs::path Video = fs::path(Dir.Path()) / "a b.mp4";
  const std::vector<std::string> Args = {Timelapse,
                                         "--store",
                                         Store.string(),
                                         "2026-12-15T23:59:58",
                                         "20261216/000003",
                                         "-o",
                                         fs::path(Video).make_preferred().string()};
  const char* Saved = std::getenv("PATH");
  // Copied at once, since changing the environment may invalidate the pointer getenv returned.
  const std::string Path = Saved ? Saved : "";
  std::string Output;

  _putenv_s("PATH", "C:\\windows\\system32");
  EXPECT_EQ(RunProgram(Args, fs::path(Dir.Path()) / "out1", Output), 1);
  EXPECT_THAT(Output, HasSubstr("ffmpeg not found"));
  EXPECT_FALSE(fs::exists(Video));

  _putenv_s("PATH", ((SelfFolder() / "fakebin").make_preferred().string() + ";" + Path).c_str());
  EXPECT_EQ(RunProgram(Args, fs::path(Dir.Path()) / "out2", Output), 0) << Output;
  _putenv_s("PATH", Path.c_str());
  EXPECT_THAT(Output, HasSubstr("000001.jpg: not a JPEG picture"));
  EXPECT_THAT(Output, HasSubstr("4 frames, 64x48"));
  const std::string Got = ReadText(Video);
  EXPECT_THAT(Got, HasSubstr("frames=4\n"));
  EXPECT_THAT(Got, HasSubstr("\nimage2pipe\n"));
  EXPECT_THAT(Got, HasSubstr("\nscale=64:48,format=yuv420p\n"));
}

} // namespace
