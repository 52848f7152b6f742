// A camera given by name whose name server drops every query: the cycle
// ends at its deadline with the name in the message. The name server is a
// silent socket on a loopback address, named by a resolv.conf of the test's
// own in a private mount namespace; the machine's resolver is never asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/recorder/RecorderFixture.h"

using ::testing::ElementsAre;

namespace {

using RecorderLookup = RecorderCycle;

TEST_F(RecorderLookup, ANameServerThatDropsQueriesCostsNoMoreThanTheDeadline) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of our own here: " << std::strerror(errno);
  const char* Server = "127.0.53.17";
  const int Silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(53);
  inet_pton(AF_INET, Server, &A.sin_addr);
  ASSERT_EQ(bind(Silent, reinterpret_cast<sockaddr*>(&A), sizeof A), 0) << std::strerror(errno);

  TTempDir Etc;
  // Without the deadline one cycle would wait 3 x 5 s.
  std::ofstream(Etc.Path() + "/resolv.conf")
      << "nameserver " << Server << "\noptions timeout:5 attempts:3\n";
  std::ofstream(Etc.Path() + "/hosts") << "127.0.0.1 localhost\n";
  std::ofstream(Etc.Path() + "/nsswitch.conf") << "hosts: files dns\n";
  for (const char* F : {"resolv.conf", "hosts", "nsswitch.conf"})
    ASSERT_EQ(mount((Etc.Path() + "/" + F).c_str(), (std::string("/etc/") + F).c_str(), nullptr,
                    MS_BIND, nullptr),
              0)
        << F << ": " << std::strerror(errno);

  CameraHost = "camera.lan";
  Form1->IdHTTP1->TransferTimeout = 800;
  const auto Started = std::chrono::steady_clock::now();
  Cycle();
  const double Took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
  char Query[512];
  const ssize_t Asked = recv(Silent, Query, sizeof Query, MSG_DONTWAIT);
  for (const char* F : {"resolv.conf", "hosts", "nsswitch.conf"})
    umount2((std::string("/etc/") + F).c_str(), MNT_DETACH);
  close(Silent);

  EXPECT_LT(Took, 2.5);
  EXPECT_GT(Asked, 0) << "the query never reached the test's name server";
  EXPECT_THAT(Boxes, ElementsAre("cannot resolve camera.lan (Socket Error # 11002)"));
}

} // namespace
