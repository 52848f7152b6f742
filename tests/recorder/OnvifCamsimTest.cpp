// Snapshot discovery against camsim's ONVIF device: a device written apart
// from the client, checking the UsernameToken against its own clock, which
// runs two hours ahead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <fstream>

#include "recorder/Onvif.h"
#include "recorder/Options.h"
#include "tests/recorder/CameraProcess.h"
#include "tests/support/TlsFiles.h"

using ::testing::HasSubstr;

namespace {

std::string TestName() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

class OnvifCamsim : public ::testing::Test {
protected:
  void SetUp() override {
    std::string Why;
    if (!Camera.Start(
            TestName(), Why, 8000,
            {"--onvif", "--user", "admin", "--password", "pa55", "--onvif-clock-offset", "7200"}))
      GTEST_SKIP() << Why;
    Http.ConnectTimeout = 2000;
    Http.ReadTimeout = 2000;
    Client.User = "admin";
    Client.Password = "pa55";
  }
  std::string Device() const { return "http://" + Camera.Address() + ":8000/onvif/device_service"; }

  TCameraProcess Camera;
  TIdHTTP Http{nullptr};
  TOnvifClient Client{Http};
};

TEST_F(OnvifCamsim, FindsTheSnapshotAndItIsAPicture) {
  const std::string Uri = Client.SnapshotURI(Device());
  EXPECT_EQ(Uri, "http://" + Camera.Address() + ":8000/axis-cgi/jpg/image.cgi?resolution=4CIF");
  EXPECT_NEAR(static_cast<double>(Client.ClockOffset()), 7200.0, 2.0);
  EXPECT_EQ(Client.MediaURL(), "http://" + Camera.Address() + ":8000/onvif/media2_service");

  TStringStream Picture;
  Http.GetToStream(Uri, Picture);
  ASSERT_GE(Picture.DataString().size(), 2u);
  EXPECT_EQ(Picture.DataString().substr(0, 2), "\xFF\xD8");

  // The profile asked for by name; one the device lacks is named in the error.
  Client.ProfileToken = "camsim_main";
  EXPECT_EQ(Client.SnapshotURI(Device()), Uri);
  Client.ProfileToken = "other";
  try {
    Client.SnapshotURI(Device());
    ADD_FAILURE() << "no error";
  } catch (const EOnvifError& E) {
    EXPECT_EQ(E.Message, "ONVIF GetProfiles: the device has no profile \"other\" (it has: "
                         "camsim_main)");
  }
}

TEST_F(OnvifCamsim, WrongPasswordOrAClockNotCorrectedIsRefused) {
  Client.Password = "wrong";
  try {
    Client.SnapshotURI(Device());
    ADD_FAILURE() << "no error";
  } catch (const EOnvifError& E) {
    EXPECT_EQ(E.Message,
              "ONVIF GetServices: the device answered: Sender not Authorized (NotAuthorized)");
  }

  // Our clock jumps back two hours right after the device's time was learnt:
  // the time stamps are then the real time, two hours off the device's.
  Client.Password = "pa55";
  int Calls = 0;
  Client.Clock = [&Calls] {
    const int64_t Real = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    return ++Calls == 1 ? Real : Real - 7200;
  };
  try {
    Client.SnapshotURI(Device());
    ADD_FAILURE() << "no error";
  } catch (const EOnvifError& E) {
    EXPECT_THAT(E.Message, HasSubstr("(NotAuthorized)"));
  }
}

// A service unit's camera-url credential stands for --url only when no other
// way in is given: with --onvif it is not taken.
TEST(RecorderOnvif, ServiceUrlCredentialDoesNotClashWithOnvif) {
  TTempDir Credentials;
  std::ofstream(Credentials.Path() + "/camera-url") << "http://cam/snap.jpg\n";
  setenv("CREDENTIALS_DIRECTORY", Credentials.Path().c_str(), 1);
  const char* Args[] = {"recorder", "--onvif", "cam"};
  TRecorderOptions Options;
  std::string Error;
  const bool Parsed = ParseRecorderOptions(3, Args, Options, Error);
  unsetenv("CREDENTIALS_DIRECTORY");
  EXPECT_TRUE(Parsed) << Error;
  EXPECT_EQ(Options.URLFile, "");
  EXPECT_EQ(Options.OnvifDeviceURL, "http://cam/onvif/device_service");
}

// The program end to end: the start line names the URL found (a camera that
// wants its password in the query too), the snapshot is fetched with the same
// login (HTTP Digest here), the password is never shown.
TEST(RecorderOnvif, RecordsTheSnapshotTheDeviceNames) {
  TCameraProcess Camera;
  std::string Why;
  if (!Camera.Start(TestName(), Why, 8000,
                    {"--onvif", "--onvif-clock-offset", "-7200", "--auth", "digest-md5", "--user",
                     "admin", "--password", "t0p-s3cret", "--path",
                     "/cgi-bin/snapshot.cgi?channel=1&pwd=t0p-s3cret"}))
    GTEST_SKIP() << Why;
  TTempDir Drive;
  setenv("CAMERA_PASSWORD", "t0p-s3cret", 1);
  TChild Child = SpawnChild({RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), "--user",
                             "admin", "--onvif", Camera.Address() + ":8000"});
  unsetenv("CAMERA_PASSWORD");
  for (int i = 0; i < 250 && FilesUnder(Drive.Path() + "/Tavistromellevar").empty(); ++i)
    usleep(20 * 1000);
  kill(Child.Pid, SIGTERM);
  EXPECT_EQ(ReapChild(Child.Pid, 10000), 0);
  const std::string Out = ReadAll(Child.OutFd, 1000);
  const std::string Err = ReadAll(Child.ErrFd, 1000);
  close(Child.OutFd);
  close(Child.ErrFd);
  const std::string Device = "http://" + Camera.Address() + ":8000";
  EXPECT_THAT(Out, HasSubstr("Snapshots of " + Device +
                             "/cgi-bin/snapshot.cgi?channel=1&pwd=*** (found over ONVIF at " +
                             Device + "/onvif/device_service) go to "));
  EXPECT_THAT(Camera.Log(), HasSubstr("GET /cgi-bin/snapshot.cgi?channel=1&pwd=t0p-s3cret "));
  EXPECT_FALSE(FilesUnder(Drive.Path() + "/Tavistromellevar").empty()) << Err;
  EXPECT_EQ((Out + Err).find("t0p-s3cret"), std::string::npos);
}

// A device that speaks only HTTPS, trusted by its pinned key: discovery and
// the snapshot it names both go over TLS with that trust.
TEST(RecorderOnvif, RecordsFromADeviceOverHttpsTrustedByItsPin) {
  peers::TlsFiles Files;
  TCameraProcess Camera;
  std::string Why;
  if (!Camera.Start(TestName(), Why, 8443,
                    {"--tls", Files.ServerCert(), Files.ServerKey(), "--onvif"}))
    GTEST_SKIP() << Why;
  TTempDir Drive;
  const std::string Device = "https://" + Camera.Address() + ":8443";
  TChild Child =
      SpawnChild({RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), "--pinnedpubkey",
                  Files.ServerPin(), "--onvif", Device + "/onvif/device_service"});
  for (int i = 0; i < 250 && FilesUnder(Drive.Path() + "/Tavistromellevar").empty(); ++i)
    usleep(20 * 1000);
  kill(Child.Pid, SIGTERM);
  EXPECT_EQ(ReapChild(Child.Pid, 10000), 0);
  const std::string Out = ReadAll(Child.OutFd, 1000);
  const std::string Err = ReadAll(Child.ErrFd, 1000);
  close(Child.OutFd);
  close(Child.ErrFd);
  EXPECT_THAT(Out, HasSubstr("Snapshots of " + Device));
  EXPECT_THAT(Out, HasSubstr("(found over ONVIF at " + Device + "/onvif/device_service)"));
  EXPECT_FALSE(FilesUnder(Drive.Path() + "/Tavistromellevar").empty()) << Err;
  EXPECT_EQ(Err, "");
}

TEST(RecorderOnvif, ADeviceThatRefusesIsReportedAndRecordingWaits) {
  TCameraProcess Camera;
  std::string Why;
  if (!Camera.Start(TestName(), Why, 8000, {"--onvif", "--user", "admin", "--password", "other"}))
    GTEST_SKIP() << Why;
  TTempDir Drive;
  setenv("CAMERA_PASSWORD", "t0p-s3cret", 1);
  TChild Child = SpawnChild({RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), "--user",
                             "admin", "--onvif", Camera.Address() + ":8000"});
  unsetenv("CAMERA_PASSWORD");
  // Long enough for the first ticks, far less than the minute before it asks again.
  usleep(1500 * 1000);
  kill(Child.Pid, SIGTERM);
  EXPECT_EQ(ReapChild(Child.Pid, 10000), 0);
  const std::string Out = ReadAll(Child.OutFd, 1000);
  const std::string Err = ReadAll(Child.ErrFd, 1000);
  close(Child.OutFd);
  close(Child.ErrFd);
  EXPECT_THAT(Out, HasSubstr("once it names its snapshot"));
  EXPECT_THAT(Err, HasSubstr("ONVIF GetServices: the device answered: Sender not Authorized "
                             "(NotAuthorized) (asking again every 60 s)"));
  EXPECT_TRUE(FilesUnder(Drive.Path() + "/Tavistromellevar").empty());
  // Asked once at start; the ticks that followed did not ask again.
  int Services = 0;
  const std::string Log = Camera.Log();
  for (size_t P = Log.find("/onvif/device_service"); P != std::string::npos;
       P = Log.find("/onvif/device_service", P + 1))
    ++Services;
  EXPECT_EQ(Services, 2);
}

} // namespace
