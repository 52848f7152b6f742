// The client through real SOCKS servers on 127.0.0.1: microsocks (SOCKS 5,
// without and with user name and password) and danted (SOCKS 4 and 5; it
// does not speak 4A). Through each, bytes go both ways to a scripted target.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/FakeServer.h"
#include "tests/support/PeerServers.h"
#include "transport/IdTCPClient.h"

namespace {

using namespace testsupport;
using Strings = std::vector<std::string>;

std::string RandomBytes(size_t N, unsigned Seed) {
  std::mt19937 rng(Seed);
  std::string s(N, '\0');
  for (char& c : s)
    c = static_cast<char>(rng());
  return s;
}

void UseProxy(TIdTCPClient& AClient, const peers::PeerServer& AProxy, TSocksVersion AVersion) {
  AClient.SocksInfo()->Version = AVersion;
  AClient.SocksInfo()->Host = AProxy.Host();
  AClient.SocksInfo()->Port = AProxy.Port();
}

// Connects through the proxy to a target that answers a line and closes, and
// checks the bytes went through unchanged in both directions.
void ExpectRelay(TIdTCPClient& AClient, const std::string& ATargetHost) {
  FakeServer target({Expect("ping\r\n"), Send("pong\r\n"), Close()});
  AClient.Host = ATargetHost;
  AClient.Port = target.Port();
  AClient.OpenConnection();
  AClient.WriteLine("ping");
  EXPECT_EQ(AClient.ReadLine(), "pong");
  AClient.CloseConnection();
  target.Wait();
  EXPECT_EQ(target.Failures(), Strings{});
}

template <class E> void ExpectRefusal(TIdTCPClient& AClient, const char* AMessage) {
  FakeServer target({});
  AClient.Host = "127.0.0.1";
  AClient.Port = target.Port();
  try {
    AClient.OpenConnection();
    ADD_FAILURE() << "no exception";
  } catch (const E& e) {
    EXPECT_EQ(e.Message, AMessage);
  }
  AClient.CloseConnection();
}

// ---------------------------------------------------------------- microsocks

class Microsocks : public ::testing::Test {
protected:
  void SetUp() override {
    PEER_SKIP_UNLESS("microsocks");
    Open = peers::StartMicrosocks();
    Guarded = peers::StartMicrosocks("peeruser", "peerpass");
  }
  std::unique_ptr<peers::PeerServer> Open;
  std::unique_ptr<peers::PeerServer> Guarded;
  TIdTCPClient Client{nullptr};
};

TEST_F(Microsocks, Socks5WithoutAuthenticationRelays) {
  UseProxy(Client, *Open, svSocks5);
  ExpectRelay(Client, "127.0.0.1");
  ExpectRelay(Client, "localhost");
}

TEST_F(Microsocks, Socks5WithUserNameAndPassword) {
  UseProxy(Client, *Guarded, svSocks5);
  Client.SocksInfo()->Authentication = saUsernamePassword;
  Client.SocksInfo()->UserID = "peeruser";
  Client.SocksInfo()->Password = "peerpass";
  ExpectRelay(Client, "127.0.0.1");

  Client.SocksInfo()->Password = "wrongpass";
  ExpectRefusal<EIdSocksAuthError>(Client, "Authentication error to socks server.");

  // It takes only user name and password: no authentication is not accepted.
  Client.SocksInfo()->Authentication = saNoAuthentication;
  ExpectRefusal<EIdSocksAuthMethodError>(Client, "Invalid socks authentication method.");
}

TEST_F(Microsocks, Socks4IsAnsweredAsSocks5AndClosed) {
  UseProxy(Client, *Open, svSocks4);
  // Its two-byte SOCKS 5 refusal and close cut the 8-byte SOCKS 4 reply short.
  ExpectRefusal<EIdConnClosedGracefully>(Client, "Connection Closed Gracefully.");
}

// ---------------------------------------------------------------- danted

class Dante : public ::testing::Test {
protected:
  void SetUp() override {
    PEER_SKIP_UNLESS("danted");
    Proxy = peers::StartDante();
  }
  std::unique_ptr<peers::PeerServer> Proxy;
  TIdTCPClient Client{nullptr};
};

TEST_F(Dante, Socks4Relays) {
  UseProxy(Client, *Proxy, svSocks4);
  ExpectRelay(Client, "127.0.0.1");
  // Plain SOCKS 4 resolves on this side.
  ExpectRelay(Client, "localhost");
}

TEST_F(Dante, Socks5Relays) {
  UseProxy(Client, *Proxy, svSocks5);
  ExpectRelay(Client, "127.0.0.1");
  ExpectRelay(Client, "localhost");
}

TEST_F(Dante, Socks4AIsNotSpokenAndIsRejected) {
  UseProxy(Client, *Proxy, svSocks4A);
  // danted reads 0.0.0.1 as the destination and refuses it.
  ExpectRefusal<EIdSocksRequestFailed>(Client, "Request rejected or failed.");
}

TEST_F(Dante, Socks5CarriesABulkTransferToTheClose) {
  const std::string body = RandomBytes(1 << 20, 7);
  FakeServer target({Expect("GET /bulk\r\n"), Send(body), Close()});
  UseProxy(Client, *Proxy, svSocks5);
  Client.Host = "127.0.0.1";
  Client.Port = target.Port();
  Client.OnConnected = [this](TObject*) { Client.WriteLine("GET /bulk"); };
  EXPECT_EQ(Client.OpenAndReadAll(), body);
  EXPECT_FALSE(Client.SocketHandle->HasSocket());
  target.Wait();
  EXPECT_EQ(target.Failures(), Strings{});
}

} // namespace
