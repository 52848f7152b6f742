// The service manager's notifications, received on a datagram socket of the
// test's own that NOTIFY_SOCKET names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "recorder/ServiceNotify.h"
#include "tests/recorder/CameraProcess.h"

namespace {

// A bound datagram socket; Name as NOTIFY_SOCKET gives it ("@..." abstract).
class TNotifySink {
public:
  explicit TNotifySink(const std::string& Name) : FName(Name) {
    FFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    std::memcpy(A.sun_path, Name.data(), Name.size());
    if (Name[0] == '@')
      A.sun_path[0] = '\0';
    const socklen_t Size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Name.size() +
                                                  (Name[0] == '@' ? 0 : 1));
    EXPECT_EQ(bind(FFd, reinterpret_cast<sockaddr*>(&A), Size), 0) << std::strerror(errno);
  }
  ~TNotifySink() {
    close(FFd);
    if (FName[0] == '/')
      unlink(FName.c_str());
  }
  // The next datagram, or "" when none comes within LimitMs.
  std::string Next(int LimitMs = 2000) {
    pollfd P{FFd, POLLIN, 0};
    if (poll(&P, 1, LimitMs) != 1)
      return "";
    char Buffer[512];
    const ssize_t N = recv(FFd, Buffer, sizeof Buffer, 0);
    return N > 0 ? std::string(Buffer, static_cast<size_t>(N)) : "";
  }

private:
  std::string FName;
  int FFd = -1;
};

struct TEnv {
  TEnv(const std::string& Socket, const char* Usec, const char* Pid) {
    setenv("NOTIFY_SOCKET", Socket.c_str(), 1);
    Usec ? setenv("WATCHDOG_USEC", Usec, 1) : unsetenv("WATCHDOG_USEC");
    Pid ? setenv("WATCHDOG_PID", Pid, 1) : unsetenv("WATCHDOG_PID");
  }
  ~TEnv() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
  }
};

TEST(ServiceNotify, ReachesPathAndAbstractSockets) {
  TTempDir Dir;
  for (const std::string& Name :
       {Dir.Path() + "/notify", "@netcam-notify-test-" + std::to_string(getpid())}) {
    TNotifySink Sink(Name);
    TEnv Env(Name, nullptr, nullptr);
    TServiceNotify Notify;
    ASSERT_TRUE(Notify.Enabled()) << Name;
    EXPECT_TRUE(Notify.Ready());
    EXPECT_EQ(Sink.Next(), "READY=1") << Name;
    EXPECT_TRUE(Notify.Stopping());
    EXPECT_EQ(Sink.Next(), "STOPPING=1") << Name;
  }
}

TEST(ServiceNotify, NothingWithoutAUsableSocket) {
  for (const char* Name : {"", "relative/path", "@", "vsock:2:1234"}) {
    TEnv Env(Name, "1000000", nullptr);
    TServiceNotify Notify;
    EXPECT_FALSE(Notify.Enabled()) << Name;
    EXPECT_FALSE(Notify.Ready()) << Name;
  }
}

TEST(ServiceNotify, WatchdogPingsEveryThirdOfItsIntervalAndOnlyForItsProcess) {
  const std::string Name = "@netcam-watchdog-test-" + std::to_string(getpid());
  TNotifySink Sink(Name);
  {
    TEnv Env(Name, "3000000", std::to_string(getpid()).c_str());
    TServiceNotify Notify;
    EXPECT_EQ(Notify.WatchdogUsec(), 3000000u);
    Notify.Alive(5000);
    Notify.Alive(5999); // within a third of 3 s: no datagram
    Notify.Alive(6000);
    Notify.Ready();
    EXPECT_EQ(Sink.Next(), "WATCHDOG=1");
    EXPECT_EQ(Sink.Next(), "WATCHDOG=1");
    EXPECT_EQ(Sink.Next(), "READY=1");
  }
  {
    // The watchdog is another process's (a child that inherited the variables).
    TEnv Env(Name, "3000000", std::to_string(getpid() + 1).c_str());
    TServiceNotify Notify;
    EXPECT_EQ(Notify.WatchdogUsec(), 0u);
    Notify.Alive(5000);
    Notify.Ready();
    EXPECT_EQ(Sink.Next(), "READY=1");
  }
}

} // namespace
