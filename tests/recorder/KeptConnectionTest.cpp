// The camera's connection is kept from one snapshot to the next: the request
// is the one the camera always got, but no connect, handshake and close per
// second, which used to be half of the recorder's system calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/recorder/RecorderFixture.h"

using ::testing::StartsWith;

namespace {

class RecorderKeptConnection : public RecorderCycle {};

TEST_F(RecorderKeptConnection, SecondSnapshotUsesTheSameConnectionAndTheSameRequest) {
  Cycle();
  ASSERT_TRUE(Form1->IdHTTP1->SocketHandle->HasSocket());
  const int32_t LocalPort = Form1->IdHTTP1->SocketHandle->Port;
  Clock += OneSecond;
  Cycle();
  EXPECT_EQ(Boxes, std::vector<std::string>{});
  EXPECT_EQ(Files().size(), 2u);
  EXPECT_EQ(Form1->IdHTTP1->SocketHandle->Port, LocalPort);

  const std::string Head = "GET /axis-cgi/jpg/image.cgi?resolution=4CIF HTTP/1.1\r\n"
                           "Host: " +
                           Camera.Address() + "\r\n";
  const std::string Log = Camera.Log();
  ASSERT_THAT(Log, StartsWith(Head));
  EXPECT_NE(Log.find(Head, Head.size()), std::string::npos) << Log;
}

TEST_F(RecorderKeptConnection, ACameraThatClosesAfterItsAnswerGetsANewConnection) {
  Camera.SetFault("close");
  Cycle();
  Clock += OneSecond;
  Cycle();
  EXPECT_EQ(Boxes, std::vector<std::string>{});
  EXPECT_EQ(Files().size(), 2u);
}

} // namespace
