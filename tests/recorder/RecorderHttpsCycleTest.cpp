// Snapshot cycles against a camsim that speaks HTTPS only, on port 443 of a
// loopback address: the exchange's deadline holds inside the secure channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/recorder/RecorderFixture.h"
#include "tests/support/TlsFiles.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class RecorderHttpsCycle : public RecorderCycle {
protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::string Why;
    if (!Camera.Start(CurrentTestName(), Why, 443,
                      {"--tls", Tls.ServerCert(), Tls.ServerKey(), "--fault", "trickle=50"}))
      GTEST_SKIP() << Why;
    CameraTls = {true, "", Tls.ServerPin(), false};
    Application->Initialize(Backend());
    SetDriveRoot('C', Drive.Path());
    Clock = At(2024, 3, 5, 10, 2, 3);
    SetNowHook([this] { return Clock; });
    CameraHost = Camera.Address();
    Application->OnException = [this](TObject*, Exception& E) { OnBox(E); };
    Application->CreateForm(Form1);
    Form1->Timer1->SetEnabled(false);
    Form1->IdHTTP1->ReadTimeout = TestReadTimeoutMs;
    Form1->Report().Output = [this](const std::string& Line) { Lines.push_back(Line); };
  }
  void TearDown() override {
    RecorderCycle::TearDown();
    CameraTls = {};
  }

  peers::TlsFiles Tls;
};

TEST_F(RecorderHttpsCycle, TricklingCameraIsStoppedAtTheDeadline) {
  // Every byte comes well within the read time-out; the picture would take
  // an hour. (The camera trickles every picture: the fault is its setting.)
  Form1->IdHTTP1->TransferTimeout = 400;
  Cycle();
  EXPECT_THAT(Boxes, ElementsAre("Snapshot took longer than 400 ms; the transfer was stopped."));
  EXPECT_FALSE(Form1->IdHTTP1->SocketHandle->HasSocket());
  EXPECT_THAT(Files(), IsEmpty());
}

} // namespace
