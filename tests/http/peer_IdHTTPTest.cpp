// The HTTP client against real peers on 127.0.0.1: nginx for files, keep-alive,
// errors and redirects; tinyproxy as an HTTP proxy, for absolute targets and
// for a CONNECT tunnel; microsocks as a SOCKS 5 proxy in front of nginx.
#include "http/IdHTTP.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "tests/support/PeerServers.h"
#include "transport/IdSSLIntercept.h"

namespace {

using peers::PeerServer;

// mt19937 gives the same sequence for a seed on each platform, and the cast keeps the low 8 bits
// of each number, so both the content and any reported offset are repeatable.
std::string RandomBytes(size_t ACount, unsigned ASeed) {
  std::mt19937 rng(ASeed);
  std::string s(ACount, '\0');
  for (char& c : s)
    c = static_cast<char>(rng());
  return s;
}

// Byte strings compared by size and first difference, so a failure never
// prints megabytes.
::testing::AssertionResult SameBytes(const std::string& AActual, const std::string& AExpected) {
  if (AActual == AExpected)
    return ::testing::AssertionSuccess();
  // Stops at the end of the shorter string, so a truncated body reports its own length as the
  // first difference.
  size_t i = 0;
  while (i < AActual.size() && i < AExpected.size() && AActual[i] == AExpected[i])
    ++i;
  return ::testing::AssertionFailure() << "got " << AActual.size() << " bytes, expected "
                                       << AExpected.size() << "; first difference at " << i;
}

// A secure-connection intercept that passes the bytes through unchanged, so a
// tunnel through the proxy can be checked end to end against plain nginx.
class TPassThroughIntercept : public TIdSSLConnectionIntercept {
public:
  using TIdSSLConnectionIntercept::TIdSSLConnectionIntercept;
  // The count from the socket is returned as it is, so a short read, a close or an error looks to
  // the client just as it would without the intercept.
  int32_t HookReceive(void* ABuffer, int32_t ASize) override {
    return SocketHandle->ReceiveBytes(ABuffer, ASize, 0);
  }
  int32_t HookSend(const void* ABuffer, int32_t ACount) override {
    return SocketHandle->SendBytes(ABuffer, ACount, 0);
  }
};

// One nginx for the whole suite, with a small and a large file.
class NginxTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Leaves the static pointers null when nginx is absent; SetUp then skips each test before it
    // can use them.
    if (!peers::PeerAvailable("nginx"))
      return;
    Root = std::make_unique<peers::ScratchDir>("http-root");
    Root->Write("small.txt", Small);
    Root->Write("dir/large.bin", Large());
    Nginx = peers::StartNginx(Root->Path());
  }
  static void TearDownTestSuite() {
    // nginx is stopped before the directory it serves is removed.
    Nginx.reset();
    Root.reset();
  }
  void SetUp() override {
    PEER_SKIP_UNLESS("nginx");
    Http.ReadTimeout = 5000;
    // Counts real connects, which is how the tests tell a kept connection from a new one.
    Http.OnConnected = [this](TObject*) { ++Connects; };
  }
  // Built on first use and then shared, so the 5242897 bytes are made once, and not at all when
  // nginx is absent.
  static const std::string& Large() {
    static const std::string bytes = RandomBytes(5 * 1024 * 1024 + 17, 7);
    return bytes;
  }
  std::string Get(const std::string& AURL) {
    // Cleared before the request and not after it, so when GetToStream raises, the test can still
    // look at what had been written to Body.
    Body.Clear();
    Http.GetToStream(AURL, Body);
    return Body.DataString();
  }

  static inline const std::string Small = "hello, nginx\n";
  static inline std::unique_ptr<peers::ScratchDir> Root;
  static inline std::unique_ptr<PeerServer> Nginx;
  TIdHTTP Http{nullptr};
  TMemoryStream Body;
  int Connects = 0;
};

TEST_F(NginxTest, FilesByLengthAndChunkedOverOneKeptConnection) {
  EXPECT_EQ(Get(Nginx->Url("/small.txt")), Small);
  EXPECT_TRUE(SameBytes(Get(Nginx->Url("/dir/large.bin")), Large()));
  EXPECT_EQ(Http.ResponseInfo->ContentLength, static_cast<int64_t>(Large().size()));
  EXPECT_TRUE(SameBytes(Get(Nginx->Url("/chunked/dir/large.bin")), Large()));
  EXPECT_EQ(Http.ResponseInfo->ExtraHeaders()->GetHeaderValue("Transfer-Encoding"), "chunked");
  // Three requests, one connect: each body, by length or chunked, has to be read exactly to its
  // end, or the next answer would start in the wrong place.
  EXPECT_EQ(Connects, 1);
  EXPECT_TRUE(Http.SocketHandle->HasSocket());
}

TEST_F(NginxTest, HeadGivesTheLengthAndKeepsTheConnectionInStep) {
  Http.Head(Nginx->Url("/dir/large.bin"));
  EXPECT_EQ(Http.ResultCode, 200);
  EXPECT_EQ(Http.ResponseInfo->ContentLength, static_cast<int64_t>(Large().size()));
  // The answer to HEAD names a length of 13 but carries no body. The stream must stay empty, and
  // the GET after it shows that the client neither waited for those bytes nor took them from the
  // next answer.
  Http.PerformRequest(hvHead, Nginx->Url("/small.txt"), nullptr, &Body);
  EXPECT_EQ(Body.Size(), 0);
  EXPECT_EQ(Get(Nginx->Url("/small.txt")), Small);
  EXPECT_EQ(Connects, 1);
}

TEST_F(NginxTest, MissingFileRaisesAfterItsPage) {
  try {
    Get(Nginx->Url("/missing.txt"));
    ADD_FAILURE() << "nothing raised";
  } catch (const EIdProtocolReplyError& e) {
    // The exception carries the status, but it comes only after the error page has been read. That
    // is why the page is in Body and the connection can be used again.
    EXPECT_EQ(e.ReplyNumber, 404);
    EXPECT_EQ(e.Message, "404 Not Found");
  }
  EXPECT_NE(Body.DataString().find("404 Not Found"), std::string::npos);
  EXPECT_EQ(Get(Nginx->Url("/small.txt")), Small);
  EXPECT_EQ(Connects, 1);
}

TEST_F(NginxTest, MovedPermanently) {
  // Redirects are not followed until HandleRedirects is set, so the 301 is raised like an error,
  // with the target left in Location.
  try {
    Get(Nginx->Url("/moved/small.txt"));
    ADD_FAILURE() << "nothing raised";
  } catch (const EIdProtocolReplyError& e) {
    EXPECT_EQ(e.ReplyNumber, 301);
  }
  EXPECT_EQ(Http.ResponseInfo->Location, Nginx->Url("/small.txt"));

  Http.HandleRedirects = true;
  EXPECT_EQ(Get(Nginx->Url("/moved/small.txt")), Small);
  EXPECT_TRUE(SameBytes(Get(Nginx->Url("/moved-rel/dir/large.bin")), Large()));
  EXPECT_EQ(Http.ResultCode, 200);
  // Five requests in all, the raised 301 and two followed redirects of two requests each, still
  // over one connection.
  EXPECT_EQ(Connects, 1);
}

TEST_F(NginxTest, ConnectionCloseIsHonoured) {
  EXPECT_EQ(Get(Nginx->Url("/close/small.txt")), Small);
  // The socket is already gone when the call returns, so the next request has to connect again,
  // which makes two connects.
  EXPECT_FALSE(Http.SocketHandle->HasSocket());
  EXPECT_EQ(Get(Nginx->Url("/small.txt")), Small);
  EXPECT_EQ(Connects, 2);
}

TEST_F(NginxTest, OldVersionRequestsGetBodiesUntilClose) {
  // HTTP/1.0 has no chunked coding, so the end of the body is marked by the server closing the
  // connection. The second file therefore costs a second connect.
  Http.ProtocolVersion = pv1_0;
  EXPECT_TRUE(SameBytes(Get(Nginx->Url("/chunked/dir/large.bin")), Large()));
  EXPECT_EQ(Get(Nginx->Url("/small.txt")), Small);
  EXPECT_EQ(Connects, 2);
}

TEST_F(NginxTest, ThroughTinyproxyWithAnAbsoluteTarget) {
  PEER_SKIP_UNLESS("tinyproxy");
  auto proxy = peers::StartTinyproxy();
  Http.Request->ProxyServer = proxy->Host();
  Http.Request->ProxyPort = proxy->Port();
  EXPECT_TRUE(SameBytes(Get(Nginx->Url("/dir/large.bin")), Large()));
  EXPECT_EQ(Get(Nginx->Url("/small.txt")), Small);
}

TEST_F(NginxTest, ThroughATinyproxyTunnel) {
  PEER_SKIP_UNLESS("tinyproxy");
  auto proxy = peers::StartTinyproxy();
  // The tunnel ends at nginx's plain port, so the intercept must not encrypt; it only lets the
  // client treat the https URL as a secure one.
  TPassThroughIntercept tls(nullptr);
  Http.SetIntercept(&tls);
  Http.SetInterceptEnabled(true);
  Http.Request->ProxyServer = proxy->Host();
  Http.Request->ProxyPort = proxy->Port();
  const std::string secure = "https://127.0.0.1:" + std::to_string(Nginx->Port());
  EXPECT_EQ(Get(secure + "/small.txt"), Small);
  EXPECT_EQ(Http.TunnelPort, Nginx->Port());
  // The tunnel stays open for the next request to the same target.
  EXPECT_TRUE(SameBytes(Get(secure + "/dir/large.bin"), Large()));
  // Both requests pass through one connection to the proxy, so the tunnel was not set up again for
  // the second file.
  EXPECT_EQ(Connects, 1);
}

TEST_F(NginxTest, RefusedTunnelRaisesTheProxyAnswer) {
  PEER_SKIP_UNLESS("tinyproxy");
  peers::TinyproxyOptions options;
  options.ConnectPorts = {1}; // nothing nginx listens on
  auto proxy = peers::StartTinyproxy(options);
  TPassThroughIntercept tls(nullptr);
  Http.SetIntercept(&tls);
  Http.SetInterceptEnabled(true);
  Http.Request->ProxyServer = proxy->Host();
  Http.Request->ProxyPort = proxy->Port();
  try {
    Get("https://127.0.0.1:" + std::to_string(Nginx->Port()) + "/small.txt");
    ADD_FAILURE() << "nothing raised";
  } catch (const EIdProtocolReplyError& e) {
    // Any 4xx counts, since the exact refusal is the proxy's choice: 403 / 100 is 4.
    EXPECT_EQ(e.ReplyNumber / 100, 4) << e.Message;
  }
  // A refused tunnel must leave the intercept switched on and must drop the connection to the
  // proxy, which leads nowhere.
  EXPECT_TRUE(Http.InterceptEnabled());
  EXPECT_FALSE(Http.SocketHandle->HasSocket());
}

TEST_F(NginxTest, ThroughMicrosocks) {
  PEER_SKIP_UNLESS("microsocks");
  auto open = peers::StartMicrosocks();
  Http.SocksInfo()->Version = svSocks5;
  Http.SocksInfo()->Host = open->Host();
  Http.SocksInfo()->Port = open->Port();
  EXPECT_TRUE(SameBytes(Get(Nginx->Url("/dir/large.bin")), Large()));

  auto guarded = peers::StartMicrosocks("camuser", "campass");
  // A fresh client, so the request cannot run over the connection that Http has already opened
  // through the first proxy.
  TIdHTTP http(nullptr);
  http.SocksInfo()->Version = svSocks5;
  http.SocksInfo()->Authentication = saUsernamePassword;
  http.SocksInfo()->UserID = "camuser";
  http.SocksInfo()->Password = "campass";
  http.SocksInfo()->Host = guarded->Host();
  http.SocksInfo()->Port = guarded->Port();
  TMemoryStream body;
  http.GetToStream(Nginx->Url("/small.txt"), body);
  EXPECT_EQ(body.DataString(), Small);
}

} // namespace
