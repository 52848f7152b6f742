// The secure channel of the Windows build (the system's TLS) under Wine,
// against Linux peers started by tls_peers.sh: nginx with a certificate that
// names localhost and one that names 127.0.0.1 only, and a scripted server
// that ends a body with close_notify or just cuts the TCP connection.
// NETCAM_TLS_PEERS names the peers.env file that says where they are.
#include "ssl/IdTLSIntercept.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <typeinfo>

#include "http/IdHTTP.h"
#include "tests/support/FakeServer.h"

namespace {

using namespace testsupport;

constexpr int32_t kSafetyTimeoutMs = 5000;
// A limit that the tests expect to run out, a hundredth of the safety limit.
constexpr int32_t kShortTimeoutMs = 50;
// Has to equal the small.txt that the peers serve, byte for byte.
const std::string kSmall = "hello over TLS\n";

// Reads KEY=value lines and skips those without an equals sign. A variable that is not set and a
// file that cannot be opened both give an empty map, which SetUp turns into a skip.
std::map<std::string, std::string> LoadPeers() {
  std::map<std::string, std::string> peers;
  const char* file = std::getenv("NETCAM_TLS_PEERS");
  if (file == nullptr)
    return peers;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first equals sign, because a pin ends in one itself: SERVER_PIN=sha256//abc=
    // gives the key SERVER_PIN and the value sha256//abc=.
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      peers[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return peers;
}

// The servers run outside this process and are known only through the Peers map. Each test has its
// own client and channel, and its own count of connects.
class TlsUnderWine : public ::testing::Test {
protected:
  void SetUp() override {
    if (Peers.empty())
      GTEST_SKIP() << "no peers: NETCAM_TLS_PEERS is not set or names no peers.env";
    Http.SetIntercept(&Tls);
    Http.ReadTimeout = kSafetyTimeoutMs;
    Http.OnConnected = [this](TObject*) { ++Connects; };
  }
  // APortKey is a key of the peers file, not a number. A key that is missing there makes at()
  // throw, which fails the test instead of asking a wrong port.
  std::string Url(const std::string& AHost, const std::string& APortKey, const std::string& APath) {
    return "https://" + AHost + ":" + Peers.at(APortKey) + APath;
  }
  std::string Get(const std::string& AURL) {
    Body.Clear();
    Http.GetToStream(AURL, &Body);
    return Body.DataString();
  }

  // Read once, before main runs. Being const it can be read with at() but not with the index
  // operator, which would quietly add an empty entry for a missing key.
  static inline const std::map<std::string, std::string> Peers = LoadPeers();
  TIdTLSIntercept Tls{nullptr};
  TIdHTTP Http{nullptr};
  TMemoryStream Body;
  int Connects = 0;
};

TEST_F(TlsUnderWine, TrustIsDecidedAsOnLinux) {
  // How a case should end: with the file, or with one of three refusals that each have their own
  // exception type.
  enum TWanted { Fetched, Untrusted, Misnamed, PinMismatch };
  // Empty strings in CAFile, CAPath and Pin are assigned to the channel like any other value.
  // Message is compared in full and only when the case ends in an exception.
  struct TCase {
    const char* Name;
    std::string Host;
    const char* PortKey;
    std::string CAFile, CAPath, Pin;
    bool Insecure;
    TWanted Wanted;
    std::string Message;
  };
  const std::string ca = Peers.at("CA_FILE");
  const TCase cases[] = {
      {"a CA file", "localhost", "NAMED_PORT", ca, "", "", false, Fetched, ""},
      {"a CA folder", "localhost", "NAMED_PORT", "", Peers.at("CA_FOLDER"), "", false, Fetched, ""},
      {"an address entry", "127.0.0.1", "ADDRESS_PORT", ca, "", "", false, Fetched, ""},
      {"a short form of the address", "127.1", "ADDRESS_PORT", ca, "", "", false, Fetched, ""},
      {"the pin, whatever the name", "127.0.0.1", "NAMED_PORT", "", "",
       Peers.at("OTHER_PIN") + ";" + Peers.at("SERVER_PIN"), false, Fetched, ""},
      {"insecure", "127.0.0.1", "NAMED_PORT", "", "", "", true, Fetched, ""},
      {"the system's CAs only", "localhost", "NAMED_PORT", "", "", "", false, Untrusted,
       "TLS certificate of localhost is not trusted: unable to get local issuer certificate"},
      // A CA of the same name that signed nothing: the chain must end at a given CA.
      {"another CA", "localhost", "NAMED_PORT", Peers.at("ROGUE_CA_FILE"), "", "", false, Untrusted,
       "TLS certificate of localhost is not trusted: unable to get local issuer certificate"},
      {"an address not named", "127.0.0.1", "NAMED_PORT", ca, "", "", false, Misnamed,
       "TLS certificate does not match the host name 127.0.0.1: IP address mismatch"},
      {"a name not named", "localhost", "ADDRESS_PORT", ca, "", "", false, Misnamed,
       "TLS certificate does not match the host name localhost: hostname mismatch"},
      // The subject's common name is never taken for a name.
      {"a common name only", "localhost", "COMMON_NAME_PORT", ca, "", "", false, Misnamed,
       "TLS certificate does not match the host name localhost: hostname mismatch"},
      {"another pin, even insecure", "127.0.0.1", "NAMED_PORT", "", "", Peers.at("OTHER_PIN"), true,
       PinMismatch,
       "TLS public key of 127.0.0.1 does not match the pinned key (the server's is " +
           Peers.at("SERVER_PIN") + ")"},
  };
  for (const TCase& c : cases) {
    // A new channel for each case, so no trust setting carries over from the case before.
    TIdTLSIntercept tls{nullptr};
    tls.CAFile = c.CAFile;
    tls.CAPath = c.CAPath;
    tls.PinnedPublicKey = c.Pin;
    tls.Insecure = c.Insecure;
    Http.SetIntercept(&tls);
    Body.Clear();
    try {
      EXPECT_EQ(Get(Url(c.Host, c.PortKey, "/small.txt")), kSmall) << c.Name;
      // Catches a case that should have been refused but delivered the file.
      EXPECT_EQ(c.Wanted, Fetched) << c.Name;
    } catch (const EIdTLSError& e) {
      // typeid compares the exact type, where a catch clause would also take a derived class. A
      // case that wanted the file matches none of the three and is reported with the message it
      // got.
      const bool right =
          (c.Wanted == Untrusted && typeid(e) == typeid(EIdTLSCertificateUntrusted)) ||
          (c.Wanted == Misnamed && typeid(e) == typeid(EIdTLSHostMismatch)) ||
          (c.Wanted == PinMismatch && typeid(e) == typeid(EIdTLSPinMismatch));
      EXPECT_TRUE(right) << c.Name << ": " << e.Message;
      EXPECT_EQ(e.Message, c.Message) << c.Name;
      EXPECT_EQ(Body.Size(), 0) << c.Name;
      EXPECT_FALSE(Http.SocketHandle->HasSocket()) << c.Name;
    }
    // The connection is closed and the client handed back to the fixture's channel while tls still
    // exists, as tls ends with this round. The close also makes the next case do its own
    // handshake.
    Http.CloseConnection();
    Http.SetIntercept(&Tls);
  }
}

TEST_F(TlsUnderWine, VerifiedServerCarriesALargeBodyAndKeepsTheConnection) {
  Tls.CAFile = Peers.at("CA_FILE");
  std::ifstream in(Peers.at("LARGE_FILE"), std::ios::binary);
  std::ostringstream large;
  large << in.rdbuf();
  // A file that cannot be read leaves the string empty, and this stops the test before such a
  // string is compared with the answer.
  ASSERT_GT(large.str().size(), 3u * 1024 * 1024);
  EXPECT_EQ(Get(Url("localhost", "NAMED_PORT", "/small.txt")), kSmall);
  EXPECT_TRUE(Get(Url("localhost", "NAMED_PORT", "/large.bin")) == large.str());
  EXPECT_EQ(Get(Url("localhost", "NAMED_PORT", "/small.txt")), kSmall);
  EXPECT_EQ(Connects, 1);
  EXPECT_TRUE(Http.SocketHandle->HasSocket());
  // 1.3 where the system has it; 1.2 at least.
  EXPECT_EQ(Tls.NegotiatedVersion().rfind("TLSv1.", 0), 0u) << Tls.NegotiatedVersion();
}

TEST_F(TlsUnderWine, BodyUntilCloseNeedsCloseNotify) {
  Tls.PinnedPublicKey = Peers.at("SERVER_PIN");
  const std::string body = Get(Url("127.0.0.1", "CLOSE_NOTIFY_PORT", "/x"));
  // Size and opening text stand in for a full copy of the expected body; a body cut anywhere would
  // miss the size.
  EXPECT_EQ(body.size(), 12000u);
  EXPECT_EQ(body.rfind("until close until close ", 0), 0u);
  try {
    Get(Url("127.0.0.1", "CUT_PORT", "/x"));
    ADD_FAILURE() << "a cut body was taken as whole";
  } catch (const EIdSocketError& e) {
    // The missing close_notify is reported like a connection reset, so callers that already handle
    // a reset handle a cut body too.
    EXPECT_EQ(e.SocketErrorCode, WSAECONNRESET);
    EXPECT_EQ(e.Message, "TLS connection to 127.0.0.1 cut: closed without close_notify");
  }
}

TEST_F(TlsUnderWine, ServerNameGoesOutForNamesOnly) {
  Tls.PinnedPublicKey = Peers.at("SERVER_PIN");
  for (const auto& [host, asked] : {std::pair<std::string, std::string>{"localhost", "localhost"},
                                    {"127.0.0.1", "-"},
                                    {"127.1", "-"}}) {
    EXPECT_EQ(Get(Url(host, "SERVER_NAME_PORT", "/x")), asked) << host;
    // The name is sent only in the handshake, so each host needs a connection of its own.
    Http.CloseConnection();
  }
}

TEST_F(TlsUnderWine, SilentServerFailsTheHandshakeWithinTheTimeLimits) {
  Tls.Insecure = true;
  // Each case sets one limit and leaves the other two at 0, so the error tells which limit ended
  // the wait.
  struct TCase {
    int32_t ConnectTimeout;
    int32_t ReadTimeout;
    int32_t TransferTimeout;
    std::string Message;
  };
  const std::string timedOut = "TLS handshake with 127.0.0.1 timed out";
  const TCase cases[] = {
      {kShortTimeoutMs, 0, 0, timedOut},
      {0, kShortTimeoutMs, 0, timedOut},
      {0, 0, kShortTimeoutMs,
       "Transfer timed out after " + std::to_string(kShortTimeoutMs) + " ms."},
  };
  for (const TCase& c : cases) {
    FakeServer server({}); // accepts and never answers
    // All three are assigned in each round. This also replaces the ReadTimeout from SetUp and the
    // limit of the previous case.
    Http.ConnectTimeout = c.ConnectTimeout;
    Http.ReadTimeout = c.ReadTimeout;
    Http.TransferTimeout = c.TransferTimeout;
    try {
      Get("https://127.0.0.1:" + std::to_string(server.Port()) + "/x");
      ADD_FAILURE() << "handshake with a silent server succeeded";
    } catch (const EIdTLSHandshakeError& e) {
      // The message also settles which type was right: the transfer limit has a text of its own,
      // so an exception caught by the wrong handler fails the comparison.
      EXPECT_EQ(e.Message, c.Message);
    } catch (const EIdTransferTimeout& e) {
      EXPECT_EQ(e.Message, c.Message);
    }
    EXPECT_FALSE(Http.SocketHandle->HasSocket());
  }
}

TEST_F(TlsUnderWine, ServerThatStopsReadingIsEndedByTheTransferDeadline) {
  Tls.PinnedPublicKey = Peers.at("SERVER_PIN");
  Http.TransferTimeout = 300;
  TMemoryStream upload;
  // Far more than the socket buffers on both sides take in, so sending has to block once the
  // server stops reading.
  upload.SetSize(64 * 1024 * 1024);
  const auto start = std::chrono::steady_clock::now();
  try {
    Http.Post(Url("127.0.0.1", "DEAF_PORT", "/x"), upload, &Body);
    ADD_FAILURE() << "the upload outlived its deadline";
  } catch (const EIdTransferTimeout& e) {
    EXPECT_EQ(e.Message, "Transfer timed out after 300 ms.");
  }
  // The bound is 2500 ms, well above the deadline of 300 ms but below the read limit of 5000 ms,
  // so the test fails if only the read limit ended the upload.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(kSafetyTimeoutMs / 2));
  EXPECT_FALSE(Http.SocketHandle->HasSocket());
}

TEST_F(TlsUnderWine, BytesAProxyQueuedBeforeTheHandshakeAreRefused) {
  // With certificate checks off, a refusal can come only from the early bytes.
  Tls.Insecure = true;
  // A complete answer of 44 bytes, sent in one step with the proxy's own reply so that it is
  // queued before the handshake begins. Taken as the server's answer, it would yield the body
  // "forged".
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
  FakeServer proxy(
      {ReadUntil("\r\n\r\n"), Send("HTTP/1.1 200 Connection established\r\n\r\n" + forged)});
  Http.Request->ProxyServer = "127.0.0.1";
  Http.Request->ProxyPort = proxy.Port();
  try {
    // Nothing has to listen on the default port, since the scripted proxy answers the CONNECT
    // itself.
    Get("https://127.0.0.1/x");
    ADD_FAILURE() << "took " << Body.DataString();
  } catch (const EIdClearTextBeforeChannel& e) {
    EXPECT_EQ(e.Message, "Secure channel to 127.0.0.1 refused: " + std::to_string(forged.size()) +
                             " bytes arrived in the clear before its handshake");
  }
  EXPECT_EQ(Body.DataString(), "");
  EXPECT_FALSE(Http.SocketHandle->HasSocket());
}

TEST(TlsPinsOnWindows, OnlyWellFormedSha256PinsAreTaken) {
  const std::string good = "sha256//" + std::string(43, 'A') + "=";
  const std::string other = "sha256//" + std::string(42, 'A') + "Q=";
  // A SHA-256 hash has 32 bytes, which Base64 writes as 43 characters and one equals sign.
  // ParsePins returns the decoded bytes, not the text.
  EXPECT_EQ(TIdTLSIntercept::ParsePins(good), std::vector<std::string>{std::string(32, '\0')});
  // Spaces around an entry and a semicolon after the last one are accepted.
  EXPECT_EQ(TIdTLSIntercept::ParsePins(" " + good + " ; " + other + ";").size(), 2u);
  // Two of these miss the hash size by one byte: 42 characters with two equals signs decode to 31
  // bytes, 44 characters without one to 33. The entry with a space inside has the right length of
  // 44 but is no Base64. The last shows that one bad entry rejects the whole list.
  for (const std::string& bad :
       {std::string(""), std::string(";"), "sha1//" + std::string(43, 'A') + "=",
        std::string(43, 'A') + "=", "sha256//" + std::string(42, 'A') + "==",
        "sha256//" + std::string(44, 'A'), "sha256//" + std::string(43, '*') + "=",
        "sha256//" + std::string(20, 'A') + " " + std::string(22, 'A') + "=",
        good + ";sha256//short="})
    EXPECT_THROW(TIdTLSIntercept::ParsePins(bad), EIdTLSSettingError) << bad;
}

} // namespace
