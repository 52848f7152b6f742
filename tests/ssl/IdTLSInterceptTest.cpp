// The secure channel against a scripted TLS server on 127.0.0.1: the server side
// runs inside FakeServer steps, so each test decides exactly how the server ends
// the stream, when it stays silent and how its records arrive.
#include "ssl/IdTLSIntercept.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "http/IdHTTP.h"
#include "tests/support/FakeServer.h"
#include "tests/support/TlsFiles.h"

namespace {

using namespace testsupport;

// Long enough for any healthy exchange on a loaded machine.
constexpr int32_t kSafetyTimeoutMs = 5000;
// A wait the tests expect to run out.
constexpr int32_t kShortTimeoutMs = 50;

class ServerContext {
public:
  explicit ServerContext(const peers::TlsFiles& AFiles)
      : FContext(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate_chain_file(FContext, AFiles.ServerCert().c_str());
    SSL_CTX_use_PrivateKey_file(FContext, AFiles.ServerKey().c_str(), SSL_FILETYPE_PEM);
  }
  ~ServerContext() { SSL_CTX_free(FContext); }
  SSL_CTX* Get() const { return FContext; }

private:
  SSL_CTX* FContext;
};

// Handshake, read the request head, send each piece as its own record, then
// either say close_notify or just drop the TCP connection.
// The name the client asked for goes to AServerName, the first record of the
// request to AFirstRecord, when given.
Step TlsAnswer(SSL_CTX* AContext, std::vector<std::string> APieces, bool ACloseNotify,
               std::string* AServerName = nullptr, std::string* AFirstRecord = nullptr) {
  return Custom([=](Link& ALink) {
    const int fd = ALink.Fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const timeval limit{StepLimitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    SSL* ssl = SSL_new(AContext);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      if (AServerName != nullptr)
        *AServerName = name != nullptr ? name : "";
      // One read takes at most one record.
      std::string head;
      char record[16384];
      int got;
      while (head.find("\r\n\r\n") == std::string::npos &&
             (got = SSL_read(ssl, record, sizeof record)) > 0) {
        if (AFirstRecord != nullptr && head.empty())
          *AFirstRecord = std::string(record, static_cast<size_t>(got));
        head.append(record, static_cast<size_t>(got));
      }
      for (const std::string& piece : APieces)
        SSL_write(ssl, piece.data(), static_cast<int>(piece.size()));
      if (ACloseNotify)
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  });
}

class TlsChannelTest : public ::testing::Test {
protected:
  void SetUp() override {
    Tls.PinnedPublicKey = Files().ServerPin();
    Http.SetIntercept(&Tls);
    Http.ReadTimeout = kSafetyTimeoutMs;
  }
  static const peers::TlsFiles& Files() {
    static const peers::TlsFiles files;
    return files;
  }
  std::string Get(const FakeServer& AServer) {
    Body.Clear();
    Http.GetToStream("https://127.0.0.1:" + std::to_string(AServer.Port()) + "/x", &Body);
    return Body.DataString();
  }

  ServerContext Server{Files()};
  TIdTLSIntercept Tls{nullptr};
  TIdHTTP Http{nullptr};
  TMemoryStream Body;
};

TEST_F(TlsChannelTest, BodyUntilCloseNeedsCloseNotify) {
  const std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\npartial";
  {
    FakeServer server({TlsAnswer(Server.Get(), {answer}, true)});
    EXPECT_EQ(Get(server), "partial");
  }
  {
    // Without close_notify anyone on the path could have cut the body short.
    FakeServer server({TlsAnswer(Server.Get(), {answer}, false), Close()});
    try {
      Get(server);
      ADD_FAILURE() << "a cut body was taken as whole";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.SocketErrorCode, WSAECONNRESET);
      EXPECT_NE(e.Message.find("closed without close_notify"), std::string::npos) << e.Message;
    }
  }
}

TEST_F(TlsChannelTest, RecordsHeldByTheChannelAreReadWithoutWaitingForTheSocket) {
  // A receive area smaller than a record leaves decrypted bytes in the
  // channel while the socket stays quiet: the server sends all and waits.
  const std::string body(3000, 'b');
  FakeServer server(
      {TlsAnswer(Server.Get(), {"HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body}, false)});
  Http.SetRecvBufferSize(100);
  Http.ReadTimeout = 500;
  EXPECT_EQ(Get(server), body);
}

TEST_F(TlsChannelTest, DamagedRecordAfterAGoodOneFailsAtOnceWithItsReason) {
  // A good record and a damaged one reach the client in one segment, and the
  // server then stays quiet: the damage, met while the good record is handed
  // out, must be reported without a wait for the socket.
  FakeServer server({Custom([&](Link& ALink) {
                       const int fd = ALink.Fd();
                       ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                       SSL* ssl = SSL_new(Server.Get());
                       SSL_set_fd(ssl, fd);
                       if (SSL_accept(ssl) == 1) {
                         char head[4096];
                         SSL_read(ssl, head, sizeof head);
                         BIO* out = BIO_new(BIO_s_mem());
                         SSL_set0_wbio(ssl, out);
                         const std::string answer =
                             "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
                         SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                         char* bytes = nullptr;
                         const long length = BIO_get_mem_data(out, &bytes);
                         std::string wire(bytes, static_cast<size_t>(length));
                         wire += std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x');
                         ::send(fd, wire.data(), wire.size(), 0);
                       }
                       SSL_free(ssl);
                     }),
                     ReadUntilClose()});
  try {
    Get(server);
    ADD_FAILURE() << "a body with a damaged record was taken";
  } catch (const EIdTLSError& e) {
    EXPECT_NE(e.Message.find("bad record mac"), std::string::npos) << e.Message;
  }
}

TEST_F(TlsChannelTest, LongBodyInSmallRecordsAndTheNextAnswerAreReadWithoutStalling) {
  // Records of a few bytes to a few KiB, a pause now and then, and a server
  // that keeps the connection: a wait that asked for more than is still to
  // come, or a socket left waiting for a batch after the body, would stall
  // until ReadTimeout and fail.
  std::string body;
  for (int i = 0; body.size() < 300000; ++i)
    body += std::string(static_cast<size_t>(1 + i * 37 % 5000), static_cast<char>('a' + i % 26));
  FakeServer server(
      {Custom([&](Link& ALink) {
         const int fd = ALink.Fd();
         ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
         SSL* ssl = SSL_new(Server.Get());
         SSL_set_fd(ssl, fd);
         char head[4096];
         if (SSL_accept(ssl) == 1 && SSL_read(ssl, head, sizeof head) > 0) {
           const std::string first =
               "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
           SSL_write(ssl, first.data(), static_cast<int>(first.size()));
           size_t at = 0;
           for (int i = 0; at < body.size(); ++i) {
             const size_t piece = std::min<size_t>(1 + i * 37 % 5000, body.size() - at);
             SSL_write(ssl, body.data() + at, static_cast<int>(piece));
             at += piece;
             if (i % 40 == 0)
               ::usleep(1000);
           }
           const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
           if (SSL_read(ssl, head, sizeof head) > 0)
             SSL_write(ssl, second.data(), static_cast<int>(second.size()));
         }
         SSL_free(ssl);
       }),
       SleepMs(2 * kSafetyTimeoutMs)});
  EXPECT_TRUE(Get(server) == body);
  EXPECT_EQ(Get(server), "ok");
}

TEST_F(TlsChannelTest, RequestHeadLeavesAsOneRecord) {
  // Line by line, the head would trickle out behind Nagle's algorithm while
  // the server waits for its end.
  std::string first;
  FakeServer server({TlsAnswer(Server.Get(), {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
                               true, nullptr, &first)});
  EXPECT_EQ(Get(server), "ok");
  server.Wait();
  EXPECT_EQ(first.rfind("GET /x HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << first;
  EXPECT_EQ(first.size() - first.find("\r\n\r\n"), 4u) << first;
}

TEST_F(TlsChannelTest, SilentServerFailsTheHandshakeWithinTheTimeLimits) {
  struct Case {
    int32_t ConnectTimeout;
    int32_t ReadTimeout;
  };
  for (const Case& c : {Case{kShortTimeoutMs, 0}, Case{0, kShortTimeoutMs}}) {
    FakeServer server({}); // accepts and never answers
    Http.ConnectTimeout = c.ConnectTimeout;
    Http.ReadTimeout = c.ReadTimeout;
    try {
      Get(server);
      ADD_FAILURE() << "handshake with a silent server succeeded";
    } catch (const EIdTLSHandshakeError& e) {
      EXPECT_EQ(e.Message, "TLS handshake with 127.0.0.1 timed out");
    }
    EXPECT_FALSE(Http.SocketHandle->HasSocket());
  }
}

TEST_F(TlsChannelTest, ServerThatIsNoTlsServerFailsTheHandshakeByName) {
  FakeServer server({ReadBytes(5), Send("HTTP/1.1 400 Bad Request\r\n\r\n"), Close()});
  try {
    Get(server);
    ADD_FAILURE() << "a plain HTTP answer passed as a handshake";
  } catch (const EIdTLSHandshakeError& e) {
    EXPECT_EQ(e.Message.rfind("TLS handshake with 127.0.0.1 failed: ", 0), 0u) << e.Message;
    EXPECT_GT(e.Message.size(), std::string("TLS handshake with 127.0.0.1 failed: ").size());
  }
}

TEST_F(TlsChannelTest, SocksProxyIsAskedInTheClearAndTheChannelRunsToTheTarget) {
  const std::string target = "camera.invalid";
  std::string serverName;
  auto bytes = [](std::initializer_list<int> AValues) {
    std::string s;
    for (int v : AValues)
      s += static_cast<char>(v);
    return s;
  };
  FakeServer proxy({Expect(bytes({5, 1, 0})), Send(bytes({5, 0})),
                    Expect(bytes({5, 1, 0, 3, 14}) + target + bytes({1, 0xBB})),
                    Send(bytes({5, 0, 0, 1, 127, 0, 0, 1, 1, 0xBB})),
                    TlsAnswer(Server.Get(), {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
                              true, &serverName)});
  Http.SocksInfo()->Version = svSocks5;
  Http.SocksInfo()->Host = "127.0.0.1";
  Http.SocksInfo()->Port = proxy.Port();
  Http.GetToStream("https://" + target + "/x", &Body);
  EXPECT_EQ(Body.DataString(), "ok");
  proxy.Wait();
  EXPECT_EQ(proxy.Failures(), std::vector<std::string>{});
  EXPECT_EQ(serverName, target);
}

TEST(TlsPins, OnlyWellFormedSha256PinsAreTaken) {
  const std::string good = "sha256//" + std::string(43, 'A') + "=";
  const std::string other = "sha256//" + std::string(42, 'A') + "Q=";
  EXPECT_EQ(TIdTLSIntercept::ParsePins(good).size(), 1u);
  EXPECT_EQ(TIdTLSIntercept::ParsePins(good + ";" + other).size(), 2u);
  EXPECT_EQ(TIdTLSIntercept::ParsePins(" " + good + " ; " + other + ";").size(), 2u);
  for (const std::string& bad :
       {std::string(""), std::string(";"), "sha1//" + std::string(43, 'A') + "=",
        std::string(43, 'A') + "=",
        "sha256//" + std::string(42, 'A') + "==", "sha256//" + std::string(44, 'A'),
        "sha256//" + std::string(43, '*') + "=", good + ";sha256//short="})
    EXPECT_THROW(TIdTLSIntercept::ParsePins(bad), EIdTLSSettingError) << bad;
}

} // namespace
