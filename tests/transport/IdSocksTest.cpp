// The SOCKS 4, 4A and 5 handshakes against a scripted proxy: the exact bytes
// the client sends, every refusal and its message, the values too long to
// send, and answers arriving split at every byte position.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "stack/IdStack.h"
#include "tests/support/FakeServer.h"
#include "transport/IdIntercept.h"
#include "transport/IdTCPClient.h"

namespace {

using namespace testsupport;
using Strings = std::vector<std::string>;

// Plays a scripted SOCKS proxy against TIdTCPClient and compares the exact bytes sent and, on
// refusal, the exception's class and text. Cases() builds a table of rows; for each row
// ProxyScript makes the proxy's steps, Configure the client's settings, and AllRequests the byte
// stream the proxy should have received. One test walks the rows without an Error and repeats them
// for each split position, another walks the rows with one. The remaining tests write their own
// scripts for status events, a reconnect after a refusal, and an intercept. Where the proxy's
// failures and received bytes are checked, proxy.Wait() comes first so that its side is complete.
std::string Bytes(std::initializer_list<int> AValues) {
  std::string s;
  // Zero bytes are kept as ordinary characters, which a plain string literal turned into a string
  // would not do, and values above 127 such as 187 or 255 still fill one byte each.
  for (int v : AValues)
    s.push_back(static_cast<char>(v));
  return s;
}

// The target sent to the proxy as a name. ".invalid" never resolves, so a
// client that wrongly looked it up here would fail instead of asking DNS.
const std::string Camera = "camera.invalid";
// What a proxy may say after granting the connect: the application's first bytes.
const std::string AppData = "app\n";

// One request the client must send and what the proxy answers to it.
struct Exchange {
  std::string Request;
  // May be cut short or empty when the case has the proxy close in the middle of an answer.
  std::string Reply;
};

// What the client is told about the proxy.
struct Proxy {
  TSocksVersion Version;
  TSocksAuthentication Auth = saNoAuthentication;
  std::string User;
  std::string Pass;
};

// One row of the table. An empty Talk means the client must fail before it sends a single byte, as
// with a name of 256 bytes.
struct SocksCase {
  std::string Name;
  Proxy Settings;
  std::string Host;
  int32_t Port;
  std::vector<Exchange> Talk;
  const char* Error = nullptr; // class name, or nullptr when the connect succeeds
  // Left empty when only the class is checked, as for the host that cannot be resolved.
  std::string Message;
  bool CloseAfter = false; // the proxy closes after its last (partial) reply
};

// The null Error does two things: it puts the row into the test for granted connects, and it makes
// ProxyScript append AppData to the last reply.
SocksCase Ok(std::string AName, Proxy AProxy, std::string AHost, int32_t APort,
             std::vector<Exchange> ATalk) {
  return {std::move(AName),
          std::move(AProxy),
          std::move(AHost),
          APort,
          std::move(ATalk),
          nullptr,
          "",
          false};
}

// Only the pointer AError is stored, so it must point to text that outlives the row; the callers
// pass string literals.
SocksCase Fails(std::string AName, Proxy AProxy, std::string AHost, int32_t APort,
                std::vector<Exchange> ATalk, const char* AError, std::string AMessage,
                bool ACloseAfter = false) {
  return {std::move(AName), std::move(AProxy),   std::move(AHost), APort, std::move(ATalk),
          AError,           std::move(AMessage), ACloseAfter};
}

std::string Repeat(char c, size_t n) {
  // The round brackets select the constructor taking a count and a character; braces would treat
  // both values as a list of characters.
  return std::string(n, c);
}

const Proxy V4{svSocks4, saNoAuthentication, "", ""};
const Proxy V4A{svSocks4A, saNoAuthentication, "", ""};
const Proxy V5{svSocks5, saNoAuthentication, "", ""};
Proxy V4User(std::string AUser) {
  return {svSocks4, saNoAuthentication, std::move(AUser), ""};
}
Proxy V4AUser(std::string AUser) {
  return {svSocks4A, saNoAuthentication, std::move(AUser), ""};
}
// With this setting the client offers method 2 alone, where V5 offers method 0 alone. A proxy that
// picks the method not offered must be refused, which has a row in each direction.
Proxy V5Login(std::string AUser, std::string APass) {
  return {svSocks5, saUsernamePassword, std::move(AUser), std::move(APass)};
}

// SOCKS 4 asks | VN=4 | CD=1 | DSTPORT | DSTIP | USERID | NUL | and is answered
// | VN | CD | DSTPORT | DSTIP |, CD 90 meaning granted.
const std::string V4To5At80 = Bytes({4, 1, 0, 80, 127, 0, 0, 5, 0}); // 127.0.0.5:80
// Only the code says that the connect is granted; port and address are left at zero, and the
// client must accept that.
const std::string V4Granted = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
std::string V4Answer(int ACode) {
  return Bytes({0, ACode, 0, 0, 0, 0, 0, 0});
}

// SOCKS 5: | VER | NMETHODS | METHODS | -> | VER | METHOD |, then
// | VER | CMD | RSV | ATYP | DST.ADDR | DST.PORT | -> | VER | REP | RSV | ATYP | BND.ADDR |
// BND.PORT |.
const Exchange V5NoAuth{Bytes({5, 1, 0}), Bytes({5, 0})};
// 14 is the length of "camera.invalid", address type 3 announces a name, and port 80 goes out as
// 0, 80. Camera has to be defined above this constant, because globals in one source file are
// initialised in the order of their definitions.
const std::string V5CameraConnect = Bytes({5, 1, 0, 3, 14}) + Camera + Bytes({0, 80});
const std::string V5Ipv4Reply = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});

// The granted SOCKS 5 rows vary the length of the connect reply: 10 bytes with an IPv4 address, 11
// with the name "abcd", 22 with an IPv6 address. A client that read a fixed size would either
// leave reply bytes behind or swallow the start of AppData.
std::vector<SocksCase> Cases() {
  // Ports are written high byte first: 8080 is 31 * 256 + 144, 443 is 1 * 256 + 187, and 65536 +
  // 80 shrinks to 0, 80. Length limits are tried on both sides: a host name of 255 bytes is sent
  // whole and one of 256 raises before anything is sent, whereas a SOCKS 4 user ID of 300 bytes is
  // cut to 255 and still sent.
  std::vector<SocksCase> cases = {
      Ok("socks4 address", V4, "127.0.0.5", 80, {{V4To5At80, V4Granted}}),
      Ok("socks4 user id", V4User("bob"), "127.0.0.5", 80,
         {{Bytes({4, 1, 0, 80, 127, 0, 0, 5}) + "bob" + Bytes({0}), V4Granted}}),
      Ok("socks4 resolves localhost here", V4, "localhost", 8080,
         {{Bytes({4, 1, 31, 144, 127, 0, 0, 1, 0}), V4Granted}}),
      Ok("socks4 user id cut to 255", V4User(Repeat('u', 300)), "127.0.0.5", 80,
         {{Bytes({4, 1, 0, 80, 127, 0, 0, 5}) + Repeat('u', 255) + Bytes({0}), V4Granted}}),
      Ok("socks4 only the low 16 bits of the port", V4, "127.0.0.5", 65536 + 80,
         {{V4To5At80, V4Granted}}),
      Fails("socks4 status 91", V4, "127.0.0.5", 80, {{V4To5At80, V4Answer(91)}},
            "EIdSocksRequestFailed", "Request rejected or failed."),
      Fails("socks4 status 92", V4, "127.0.0.5", 80, {{V4To5At80, V4Answer(92)}},
            "EIdSocksRequestServerFailed", "Request rejected because SOCKS server cannot connect."),
      Fails("socks4 status 93", V4, "127.0.0.5", 80, {{V4To5At80, V4Answer(93)}},
            "EIdSocksRequestIdentFailed",
            "Request rejected because the client program and identd report different user-ids."),
      Fails("socks4 status 0", V4, "127.0.0.5", 80, {{V4To5At80, V4Answer(0)}},
            "EIdSocksUnknownError", "Unknown socks error."),
      Fails("socks4 proxy closes mid-reply", V4, "127.0.0.5", 80, {{V4To5At80, Bytes({0, 90, 0})}},
            "EIdConnClosedGracefully", "Connection Closed Gracefully.", true),
      Fails("socks4 unresolvable host sends nothing", V4, "no-such-host.invalid", 80, {},
            "EIdSocketError", ""),

      // SOCKS 4A: DSTIP 0.0.0.1, the host name and a NUL after the user ID.
      Ok("socks4a name", V4A, Camera, 8080,
         {{Bytes({4, 1, 31, 144, 0, 0, 0, 1, 0}) + Camera + Bytes({0}), V4Granted}}),
      Ok("socks4a user and 255-byte name", V4AUser("bob"), Repeat('h', 255), 80,
         {{Bytes({4, 1, 0, 80, 0, 0, 0, 1}) + "bob" + Bytes({0}) + Repeat('h', 255) + Bytes({0}),
           V4Granted}}),
      Fails("socks4a 256-byte name sends nothing", V4A, Repeat('h', 256), 80, {},
            "EIdSocksFieldTooLong", "SOCKS 4A host name is longer than 255 bytes."),

      // SOCKS 5 without authentication.
      Ok("socks5 name", V5, Camera, 80, {V5NoAuth, {V5CameraConnect, V5Ipv4Reply}}),
      Ok("socks5 dotted address still goes as a name", V5, "127.0.0.1", 443,
         {V5NoAuth, {Bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + Bytes({1, 187}), V5Ipv4Reply}}),
      Ok("socks5 bound name of 4 bytes", V5, Camera, 80,
         {V5NoAuth, {V5CameraConnect, Bytes({5, 0, 0, 3, 4}) + "abcd" + Bytes({0, 80})}}),
      Ok("socks5 bound ipv6 address", V5, Camera, 80,
         {V5NoAuth, {V5CameraConnect, Bytes({5, 0, 0, 4}) + Repeat('\1', 16) + Bytes({0, 80})}}),
      Ok("socks5 255-byte name", V5, Repeat('h', 255), 80,
         {V5NoAuth, {Bytes({5, 1, 0, 3, 255}) + Repeat('h', 255) + Bytes({0, 80}), V5Ipv4Reply}}),
      Fails("socks5 method 255", V5, Camera, 80, {{Bytes({5, 1, 0}), Bytes({5, 255})}},
            "EIdSocksAuthMethodError", "Invalid socks authentication method."),
      Fails("socks5 method 2 when 0 was offered", V5, Camera, 80,
            {{Bytes({5, 1, 0}), Bytes({5, 2})}}, "EIdSocksAuthMethodError",
            "Invalid socks authentication method."),
      Fails("socks5 unknown bound address type", V5, Camera, 80,
            {V5NoAuth, {V5CameraConnect, Bytes({5, 0, 0, 7, 0, 0, 80})}},
            "EIdSocksServerAddressError", "Address type not supported."),
      Fails("socks5 proxy closes after one method byte", V5, Camera, 80,
            {{Bytes({5, 1, 0}), Bytes({5})}}, "EIdSocksServerRespondError",
            "Socks server did not respond.", true),
      Fails("socks5 proxy closes mid connect reply", V5, Camera, 80,
            {V5NoAuth, {V5CameraConnect, Bytes({5, 0, 0, 1, 127, 0})}},
            "EIdSocksServerRespondError", "Socks server did not respond.", true),
      Fails("socks5 256-byte name sends nothing", V5, Repeat('h', 256), 80, {},
            "EIdSocksFieldTooLong", "SOCKS 5 host name is longer than 255 bytes."),

      // SOCKS 5 with user name and password: | 1 | ULEN | UNAME | PLEN | PASSWD | -> | 1 | STATUS
      // |.
      Ok("socks5 user and empty password", V5Login("user", ""), Camera, 80,
         {{Bytes({5, 1, 2}), Bytes({5, 2})},
          {Bytes({1, 4}) + "user" + Bytes({0}), Bytes({1, 0})},
          {V5CameraConnect, V5Ipv4Reply}}),
      Ok("socks5 user and password", V5Login("bob", "s3cret"), Camera, 80,
         {{Bytes({5, 1, 2}), Bytes({5, 2})},
          {Bytes({1, 3}) + "bob" + Bytes({6}) + "s3cret", Bytes({1, 0})},
          {V5CameraConnect, V5Ipv4Reply}}),
      Fails("socks5 password refused", V5Login("bob", "wrong"), Camera, 80,
            {{Bytes({5, 1, 2}), Bytes({5, 2})},
             {Bytes({1, 3}) + "bob" + Bytes({5}) + "wrong", Bytes({1, 1})}},
            "EIdSocksAuthError", "Authentication error to socks server."),
      Fails("socks5 method 0 when 2 was offered", V5Login("bob", "pw"), Camera, 80,
            {{Bytes({5, 1, 2}), Bytes({5, 0})}}, "EIdSocksAuthMethodError",
            "Invalid socks authentication method."),
      Fails("socks5 proxy closes after the login", V5Login("bob", "pw"), Camera, 80,
            {{Bytes({5, 1, 2}), Bytes({5, 2})}, {Bytes({1, 3}) + "bob" + Bytes({2}) + "pw", ""}},
            "EIdSocksServerRespondError", "Socks server did not respond.", true),
      Fails("socks5 256-byte user name sends nothing", V5Login(Repeat('u', 256), "pw"), Camera, 80,
            {}, "EIdSocksFieldTooLong", "SOCKS 5 user name is longer than 255 bytes."),
      Fails("socks5 256-byte password sends nothing", V5Login("bob", Repeat('p', 256)), Camera, 80,
            {}, "EIdSocksFieldTooLong", "SOCKS 5 password is longer than 255 bytes."),
  };

  // Every connect reply code: 1 to 8 have their own class, above that unknown.
  const std::pair<const char*, const char*> refusals[] = {
      {"EIdSocksServerGeneralError", "General SOCKS server failure."},
      {"EIdSocksServerPermissionError", "Connection not allowed by ruleset."},
      {"EIdSocksServerNetUnreachableError", "Network unreachable."},
      {"EIdSocksServerHostUnreachableError", "Host unreachable."},
      {"EIdSocksServerConnectionRefusedError", "Connection refused."},
      {"EIdSocksServerTTLExpiredError", "TTL expired."},
      {"EIdSocksServerCommandError", "Command not supported."},
      {"EIdSocksServerAddressError", "Address type not supported."},
      {"EIdSocksUnknownError", "Unknown socks error."},
  };
  // Code 1 uses refusals[0] and code 9 uses refusals[8], so the loop's bound and the table must
  // change together.
  for (int code = 1; code <= 9; ++code) {
    const auto& [cls, text] = refusals[code - 1];
    // The refusal is a complete 10-byte reply with the code in its second byte, and the proxy
    // stays open afterwards, so the error can only come from the code and not from a short read.
    cases.push_back(Fails(
        "socks5 reply code " + std::to_string(code), V5, Camera, 80,
        {V5NoAuth, {V5CameraConnect, Bytes({5, code, 0, 1, 127, 0, 0, 1, 0, 80})}}, cls, text));
  }
  return cases;
}

// The proxy's side of one case; every reply is cut at ASplit (when inside it)
// and sent as two pieces, and a granted connect is followed by AppData in the
// same send as the last piece.
std::vector<Step> ProxyScript(const SocksCase& ACase, size_t ASplit) {
  // Without this the second piece waits for the client's delayed ACK.
  std::vector<Step> script{Custom([](Link& ALink) {
    const int on = 1;
    ::setsockopt(ALink.Fd(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof(on));
  })};
  for (size_t i = 0; i < ACase.Talk.size(); ++i) {
    const Exchange& x = ACase.Talk[i];
    script.push_back(Expect(x.Request));
    // Sharing a send with the last reply puts these bytes directly behind it in the stream, so a
    // client that reads too far takes a part of "app" with it.
    std::string tail = (i + 1 == ACase.Talk.size() && ACase.Error == nullptr) ? AppData : "";
    // A reply no longer than ASplit goes out whole. With a split of 5, the 2-byte method answer is
    // sent in one piece and only the 10-byte connect reply is cut, into 5 and 5.
    if (ASplit > 0 && ASplit < x.Reply.size()) {
      script.push_back(Send(x.Reply.substr(0, ASplit)));
      // Gives the first piece time to arrive alone; sent back to back, both pieces could be read
      // as one and the split would test nothing.
      script.push_back(SleepMs(2));
      script.push_back(Send(x.Reply.substr(ASplit) + tail));
    } else if (!x.Reply.empty() || !tail.empty()) {
      // When reply and tail are both empty no send is added, as in the row where the proxy closes
      // straight after the login.
      script.push_back(Send(x.Reply + tail));
    }
  }
  // The close comes behind the last reply, so the client first gets the partial bytes and then the
  // end of the stream.
  if (ACase.CloseAfter)
    script.push_back(Close());
  return script;
}

// Joined without separators, because the proxy records what it receives as one stream. An empty
// Talk gives an empty string, and comparing with that is what proves that nothing was sent.
std::string AllRequests(const SocksCase& ACase) {
  std::string all;
  for (const Exchange& x : ACase.Talk)
    all += x.Request;
  return all;
}

// Bounds the split positions. An 8-byte SOCKS 4 answer gives splits 0 to 7, and the IPv6 reply of
// 22 bytes gives 0 to 21.
size_t LongestReply(const SocksCase& ACase) {
  size_t longest = 0;
  for (const Exchange& x : ACase.Talk)
    longest = std::max(longest, x.Reply.size());
  return longest;
}

// Two addresses must not be mixed up here: SocksInfo gets the proxy, where the socket really
// connects, while Host and Port of the client name the target that travels inside the request.
void Configure(TIdTCPClient& AClient, const SocksCase& ACase, int AProxyPort) {
  TSocksInfo* info = AClient.SocksInfo();
  info->Version = ACase.Settings.Version;
  info->Authentication = ACase.Settings.Auth;
  info->UserID = ACase.Settings.User;
  info->Password = ACase.Settings.Pass;
  info->Host = "127.0.0.1";
  info->Port = AProxyPort;
  AClient.Host = ACase.Host;
  AClient.Port = ACase.Port;
}

TEST(Socks, GrantedConnectsSendExactBytesAndLeaveNoReplyByte) {
  for (const SocksCase& c : Cases()) {
    if (c.Error != nullptr)
      continue;
    // Split 0 sends every reply whole; the others cut one byte position.
    for (size_t split = 0; split < LongestReply(c); ++split) {
      // The row's name and the split go into any failure message, since one row runs many times.
      SCOPED_TRACE(c.Name + ", split at " + std::to_string(split));
      FakeServer proxy(ProxyScript(c, split));
      TIdTCPClient client(nullptr);
      Configure(client, c, proxy.Port());
      client.OpenConnection();
      // Checks both directions at once: a reply byte left unread would stand in front of "app",
      // and one byte read too many would cut its start.
      EXPECT_EQ(client.ReadLine(), "app");
      proxy.Wait();
      EXPECT_EQ(proxy.Failures(), Strings{});
      EXPECT_EQ(proxy.Received(), AllRequests(c));
    }
  }
}

TEST(Socks, RefusalsRaiseTheirClassWithTheExactMessage) {
  for (const SocksCase& c : Cases()) {
    if (c.Error == nullptr)
      continue;
    SCOPED_TRACE(c.Name);
    // Split 0 sends the replies whole, as this test is about the error and not about how the bytes
    // arrive.
    FakeServer proxy(ProxyScript(c, 0));
    TIdTCPClient client(nullptr);
    Configure(client, c, proxy.Port());
    try {
      client.OpenConnection();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      // The name is compared instead of catching the expected type, because a typed catch would
      // also accept a class derived from it.
      EXPECT_EQ(e.ClassName(), c.Error);
      if (!c.Message.empty()) {
        EXPECT_EQ(e.Message, c.Message);
      }
      // Rows without a password are skipped, because searching for an empty string always succeeds
      // at position 0 and would fail the check.
      if (!c.Settings.Pass.empty()) {
        EXPECT_EQ(e.Message.find(c.Settings.Pass), std::string::npos) << "a password in a message";
      }
    }
    // A refusal leaves the socket to the caller unless the proxy closed it.
    EXPECT_EQ(client.SocketHandle->HasSocket(), !c.CloseAfter);
    proxy.Wait();
    EXPECT_EQ(proxy.Failures(), Strings{});
    // For a refusal in mid-handshake this also shows that the client sent nothing more after the
    // answer that ended it.
    EXPECT_EQ(proxy.Received(), AllRequests(c));
  }
}

// ---------------------------------------------------------------- around the handshake

TEST(Socks, StatusNamesTheProxyAndTheTargetIsNotResolved) {
  FakeServer proxy(
      {Expect(Bytes({5, 1, 0})), Send(Bytes({5, 0})), Expect(V5CameraConnect), Send(V5Ipv4Reply)});
  TIdTCPClient client(nullptr);
  Strings events;
  // Status texts and the connected event share one list, so their order relative to each other is
  // checked too.
  client.OnStatus = [&](TObject*, TIdStatus, const std::string& text) { events.push_back(text); };
  client.OnConnected = [&](TObject*) { events.push_back("OnConnected"); };
  client.SocksInfo()->Version = svSocks5;
  // A name instead of an address, so that a lookup has to take place and be reported. The list
  // below must then show this lookup alone and none for Camera.
  client.SocksInfo()->Host = "localhost";
  client.SocksInfo()->Port = proxy.Port();
  client.Host = Camera;
  client.Port = 80;
  client.OpenConnection();
  EXPECT_EQ(events, (Strings{"Resolving hostname localhost.", "Connecting to 127.0.0.1.",
                             "Connected.", "OnConnected"}));
  // The socket's peer is the proxy, so its port is expected here and not the target's 80.
  EXPECT_EQ(client.SocketHandle->RemotePort(), proxy.Port());
  proxy.Wait();
  EXPECT_EQ(proxy.Failures(), Strings{});
}

TEST(Socks, RefusedHandshakeKeepsTheSocketUntilTheCallerCloses) {
  // Two sessions in one script: the first connect is refused with code 91, then Accept takes a
  // second connection, which is granted. The same request is expected both times, so nothing of
  // the failed attempt may leak into the next.
  FakeServer proxy({Expect(Bytes({4, 1, 0, 80, 127, 0, 0, 5, 0})),
                    Send(Bytes({0, 91, 0, 0, 0, 0, 0, 0})), Accept(),
                    Expect(Bytes({4, 1, 0, 80, 127, 0, 0, 5, 0})), Send(V4Granted)});
  TIdTCPClient client(nullptr);
  bool connected = false;
  client.OnConnected = [&](TObject*) { connected = true; };
  client.SocksInfo()->Version = svSocks4;
  client.SocksInfo()->Host = "127.0.0.1";
  client.SocksInfo()->Port = proxy.Port();
  client.Host = "127.0.0.5";
  client.Port = 80;
  EXPECT_THROW(client.OpenConnection(), EIdSocksRequestFailed);
  // OnConnected belongs to the finished handshake; an open socket to the proxy is not enough to
  // fire it.
  EXPECT_FALSE(connected);
  // The refused attempt still holds its socket, so another open must raise instead of silently
  // replacing it.
  EXPECT_THROW(client.OpenConnection(), EIdAlreadyConnected);
  // Releases that socket; only after this can the next OpenConnection reach the proxy's Accept
  // step.
  client.CloseConnection();
  client.OpenConnection();
  EXPECT_TRUE(connected);
  proxy.Wait();
  EXPECT_EQ(proxy.Failures(), Strings{});
}

// The handshake goes through the connection's own reads and writes, so an
// intercept sees it, after HookConnect.
TEST(Socks, InterceptSeesTheHandshake) {
  // Logs the connect and the bytes sent. HookDataReceived is not overridden, so the proxy's
  // answers leave no entry in the list compared below.
  class Recorder : public TIdConnectionIntercept {
  public:
    using TIdConnectionIntercept::TIdConnectionIntercept;
    void HookConnect(TIdSocketHandle* ASocket) override {
      Log.push_back("connect");
      TIdConnectionIntercept::HookConnect(ASocket);
    }
    void HookDataSent(const void* ABuffer, int32_t AByteCount) override {
      Log.push_back("sent " + std::string(static_cast<const char*>(ABuffer),
                                          static_cast<size_t>(AByteCount)));
    }
    Strings Log;
  };
  FakeServer proxy(
      {Expect(Bytes({5, 1, 0})), Send(Bytes({5, 0})), Expect(V5CameraConnect), Send(V5Ipv4Reply)});
  Recorder recorder(nullptr);
  TIdTCPClient client(nullptr);
  client.SetIntercept(&recorder);
  // Has to follow SetIntercept, since enabling without an intercept raises, and has to precede
  // OpenConnection for the handshake to be seen.
  client.SetInterceptEnabled(true);
  client.SocksInfo()->Version = svSocks5;
  client.SocksInfo()->Host = "127.0.0.1";
  client.SocksInfo()->Port = proxy.Port();
  client.Host = Camera;
  client.Port = 80;
  client.OpenConnection();
  // "connect" stands first, so the hook has run before the first handshake byte. Then come the
  // 3-byte method offer and the 21-byte connect request, each logged as one send.
  EXPECT_EQ(recorder.Log,
            (Strings{"connect", "sent " + Bytes({5, 1, 0}), "sent " + V5CameraConnect}));
  // Detached before the client is destroyed, so whatever the client does while closing no longer
  // reaches the recorder.
  client.SetIntercept(nullptr);
}

} // namespace
