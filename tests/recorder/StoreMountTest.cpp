// The recorder program with its store on a small file system of its own, in a
// private mount namespace: the store removed while recording, the file system
// unmounted under it. The test looks at the namespace through
// /proc/PID/root and acts in it with nsenter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "tests/recorder/CameraProcess.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

const char* const Unshare = "/usr/bin/unshare";
const char* const Nsenter = "/usr/bin/nsenter";

// What came on Fd until Marker appeared (or LimitMs passed).
std::string ReadUntil(int Fd, const std::string& Marker, int LimitMs = 8000) {
  std::string Text;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  while (Text.find(Marker) == std::string::npos && std::chrono::steady_clock::now() < Deadline)
    Text += ReadAll(Fd, 50);
  return Text;
}

// Walked by hand: /proc/PID/root is a link that must not be resolved.
bool HasSnapshot(const std::string& Store) {
  std::error_code Ec;
  for (fs::recursive_directory_iterator It(Store, Ec), End; !Ec && It != End; It.increment(Ec))
    if (It->path().extension() == ".jpg")
      return true;
  return false;
}

bool WaitFor(const std::function<bool()>& Done, int LimitMs = 8000) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  while (!Done() && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return Done();
}

int RunIn(int Pid, const std::vector<std::string>& Argv, std::string* Err = nullptr) {
  std::vector<std::string> Full = {Nsenter, "-t", std::to_string(Pid), "-m"};
  Full.insert(Full.end(), Argv.begin(), Argv.end());
  TChild Child = SpawnChild(Full);
  const std::string Text = ReadAll(Child.ErrFd, 8000);
  if (Err)
    *Err = Text;
  const int Status = ReapChild(Child.Pid, 8000);
  close(Child.OutFd);
  close(Child.ErrFd);
  return Status;
}

class StoreMount : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0 || access(Unshare, X_OK) != 0 || access(Nsenter, X_OK) != 0)
      GTEST_SKIP() << "needs root and unshare/nsenter for a mount namespace";
    std::string Why;
    if (!Camera.Start(CurrentTestName(), Why))
      GTEST_SKIP() << Why;
  }
  void TearDown() override {
    if (Recorder.Pid > 0) {
      kill(Recorder.Pid, SIGTERM);
      ReapChild(Recorder.Pid, 5000);
      close(Recorder.OutFd);
      close(Recorder.ErrFd);
    }
  }

  // The recorder in a mount namespace of its own with a small tmpfs on
  // MountPoint (made first when missing).
  void Start(const std::string& MountPoint, const std::string& Options = "size=4m") {
    Recorder = SpawnChild({Unshare, "-m", "--propagation", "private", "/bin/sh", "-c",
                           "mkdir -p \"$1\" && mount -t tmpfs -o \"$2\" netcam-test \"$1\" && "
                           "shift 2 && exec \"$@\"",
                           "sh", MountPoint, Options, RECORDER_PATH, "--headless", "--drive-c",
                           Drive.Path(), Camera.Address()});
    View = "/proc/" + std::to_string(Recorder.Pid) + "/root" + Store;
  }

  TCameraProcess Camera;
  TTempDir Drive;
  std::string Store = Drive.Path() + "/Tavistromellevar";
  TChild Recorder;
  // The store as the recorder sees it.
  std::string View;
};

TEST_F(StoreMount, AStoreMadeAgainIsLockedAgainAndASecondRecorderTurnedAway) {
  Start(Drive.Path());
  ASSERT_TRUE(WaitFor([&] { return HasSnapshot(View); }));
  fs::remove_all(View);
  ASSERT_TRUE(WaitFor([&] { return HasSnapshot(View); }));
  EXPECT_TRUE(fs::exists(View + "/.recorder.lock"));

  std::string Err;
  EXPECT_EQ(RunIn(Recorder.Pid,
                  {RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), Camera.Address()}, &Err),
            2);
  EXPECT_EQ(Err, "recorder: the store " + Store + " is in use by another recorder (process " +
                     std::to_string(Recorder.Pid) + ")\n");
  EXPECT_THAT(
      ReadUntil(Recorder.ErrFd, "with its lock\n"),
      HasSubstr(": the store " + Store + " was removed; it is made again, with its lock\n"));
}

TEST_F(StoreMount, ADriveThatCannotBeWrittenIsRefusedAtStart) {
  Start(Drive.Path(), "ro,size=64k");
  const std::string Err = ReadAll(Recorder.ErrFd, 8000);
  EXPECT_EQ(ReapChild(Recorder.Pid, 5000), 2);
  close(Recorder.OutFd);
  close(Recorder.ErrFd);
  Recorder = TChild();
  EXPECT_EQ(Err, "recorder: cannot write to the store " + Store + ": Read-only file system\n");
}

// Unmounted with the store on it (drive C the mount point), or from under the
// store (the store's root the mount point): said at once, and nothing is
// written to the file system below.
TEST_F(StoreMount, AnUnmountedStoreIsSaidAtOnceAndNothingGoesBelowIt) {
  struct TCase {
    bool RootIsMountPoint;
    const char* Said;
  };
  for (const TCase C : {TCase{false, " is gone with its file system: device "},
                        TCase{true, " is no longer on its file system: device "}}) {
    SCOPED_TRACE(C.Said);
    TearDown();
    Recorder = TChild();
    fs::remove_all(Store);
    const std::string Point = C.RootIsMountPoint ? Store : Drive.Path();
    Start(Point);
    ASSERT_TRUE(WaitFor([&] { return HasSnapshot(View); }));
    ASSERT_EQ(RunIn(Recorder.Pid, {"/bin/umount", "-l", Point}), 0);

    // The line, then the failed cycle's own.
    const std::string Err = ReadUntil(Recorder.ErrFd, "no snapshot was written\n");
    EXPECT_THAT(Err, HasSubstr(": the store " + Store + C.Said));
    EXPECT_THAT(Err, HasSubstr(" (" + Point + ") at start, now "));
    EXPECT_THAT(Err, HasSubstr("; no snapshots are written until it is back\n"));
    // A cycle later: still nothing below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_FALSE(HasSnapshot(View));
    EXPECT_FALSE(HasSnapshot(Store));
  }
}

} // namespace
