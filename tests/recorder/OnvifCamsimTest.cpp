// Snapshot discovery against camsim's ONVIF device: a device written apart
// from the client, checking the UsernameToken against its own clock, which
// runs two hours ahead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "recorder/Onvif.h"
#include "tests/recorder/CameraProcess.h"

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

} // namespace
