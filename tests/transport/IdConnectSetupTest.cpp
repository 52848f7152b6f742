// ConnectTimeout as one deadline for the whole connection set-up: a SOCKS
// server that goes quiet is given up on in time, by name, and the deadline
// ends with the set-up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/FakeServer.h"
#include "transport/IdTCPClient.h"

namespace {

using namespace testsupport;

// The time-out the tests expect to run out, and the bound of every other wait.
constexpr int32_t kConnectTimeoutMs = 150;
constexpr int32_t kSafetyTimeoutMs = 5000;

std::string Bytes(std::initializer_list<int> AValues) {
  std::string s;
  for (int v : AValues)
    s.push_back(static_cast<char>(v));
  return s;
}

void Configure(TIdTCPClient& AClient, TSocksVersion AVersion, int APort) {
  AClient.Host = "127.0.0.1";
  AClient.Port = 80;
  AClient.ConnectTimeout = kConnectTimeoutMs;
  AClient.ReadTimeout = kSafetyTimeoutMs;
  AClient.SocksInfo()->Version = AVersion;
  AClient.SocksInfo()->Host = "127.0.0.1";
  AClient.SocksInfo()->Port = APort;
}

TEST(ConnectSetup, QuietSocksServerIsGivenUpOnWithinTheConnectTimeout) {
  const struct {
    const char* Name;
    TSocksVersion Version;
    std::vector<Step> Script;
  } cases[] = {
      {"SOCKS 4, no answer", svSocks4, {}},
      {"SOCKS 4A, no answer", svSocks4A, {}},
      {"SOCKS 5, no answer", svSocks5, {}},
      {"SOCKS 5, quiet after the method",
       svSocks5,
       {Expect(Bytes({5, 1, 0})), Send(Bytes({5, 0}))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeServer proxy(c.Script);
    TIdTCPClient client(nullptr);
    Configure(client, c.Version, proxy.Port());
    const auto start = std::chrono::steady_clock::now();
    try {
      client.OpenConnection();
      ADD_FAILURE() << "connected through a quiet proxy";
    } catch (const EIdConnectTimeout& e) {
      EXPECT_EQ(e.Message, "SOCKS server did not answer within 0.15 s");
      EXPECT_EQ(e.SocketErrorCode, WSAETIMEDOUT);
    } catch (const Exception& e) {
      ADD_FAILURE() << e.Message;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(kSafetyTimeoutMs / 2));
    EXPECT_FALSE(client.SocketHandle->HasSocket());
  }
}

TEST(ConnectSetup, DeadlineEndsWithTheSetUp) {
  // The application's data comes later than the connect time-out would allow.
  FakeServer proxy({Expect(Bytes({5, 1, 0})), Send(Bytes({5, 0})), ReadBytes(4 + 1 + 9 + 2),
                    Send(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80})), SleepMs(2 * kConnectTimeoutMs),
                    Send("late\n")});
  TIdTCPClient client(nullptr);
  Configure(client, svSocks5, proxy.Port());
  client.OpenConnection();
  EXPECT_EQ(client.ReadLine(), "late");
}

} // namespace
