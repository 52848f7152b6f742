// The secure channel against peers that cheat or stall: bytes slipped in before
// the handshake by a proxy, servers that hold the handshake or trickle a
// record, certificates whose names only look right, handshake failures that
// have nothing to do with the certificate, and short numeric addresses.
#include "ssl/IdTLSIntercept.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/IdHTTP.h"
#include "tests/support/FakeServer.h"
#include "tests/support/LoopbackConnect.h"
#include "tests/support/TlsFiles.h"

namespace {

using namespace testsupport;

// Long enough for any healthy exchange on a loaded machine.
constexpr int32_t kSafetyTimeoutMs = 5000;
// A deadline the tests expect to run out.
constexpr int32_t kShortTimeoutMs = 150;

// Built on first use and shared by the whole test program, so the pin, the key and the issued
// certificates belong together.
const peers::TlsFiles& Files() {
  static const peers::TlsFiles files;
  return files;
}

// Owns a server-side SSL_CTX, freed in the destructor and therefore not copyable. The private key
// is the same whatever certificate is passed in, so a certificate given here must have been issued
// for Files().ServerKey().
class ServerContext {
public:
  explicit ServerContext(const std::string& ACertificate = Files().ServerCert())
      : FContext(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate_chain_file(FContext, ACertificate.c_str());
    SSL_CTX_use_PrivateKey_file(FContext, Files().ServerKey().c_str(), SSL_FILETYPE_PEM);
  }
  ~ServerContext() { SSL_CTX_free(FContext); }
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;
  SSL_CTX* Get() const { return FContext; }

private:
  SSL_CTX* FContext;
};

// Runs AServe on a TLS session over the step's connection once the handshake
// succeeded; the name the client asked for goes to AServerName.
Step TlsSession(SSL_CTX* AContext, std::function<void(SSL*, Link&)> AServe,
                std::string* AServerName = nullptr) {
  // The step runs later, on copies of the arguments. AContext and AServerName are copied as
  // pointers, so what they point to must outlive the server's script.
  return Custom([=](Link& ALink) {
    const int fd = ALink.Fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // With O_NONBLOCK cleared, SSL_accept and SSL_read wait for data instead of returning early,
    // and this limit keeps a silent client from holding the step forever. The division drops
    // fractions of a second.
    const timeval limit{StepLimitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    SSL* ssl = SSL_new(AContext);
    SSL_set_fd(ssl, fd);
    // After a failed handshake AServe does not run and AServerName keeps its old value. After a
    // good one, a client that sent no name leaves an empty string, so the two outcomes can be told
    // apart.
    if (SSL_accept(ssl) == 1) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      if (AServerName != nullptr)
        *AServerName = name != nullptr ? name : "";
      AServe(ssl, ALink);
    }
    // SSL_set_fd does not hand over the descriptor, so this leaves the socket open for the link.
    SSL_free(ssl);
  });
}

// Reads up to the blank line that ends a request's head, which may span several records. A closed
// connection, an error or the receive limit ends the loop too.
void ReadHead(SSL* ASsl) {
  std::string head;
  char record[16384];
  int got;
  while (head.find("\r\n\r\n") == std::string::npos &&
         (got = SSL_read(ASsl, record, sizeof record)) > 0)
    head.append(record, static_cast<size_t>(got));
}

// Reads the request's head before answering, then sends the close notification, so the client sees
// an orderly end of the session.
Step TlsAnswer(SSL_CTX* AContext, const std::string& AAnswer, std::string* AServerName = nullptr) {
  return TlsSession(
      AContext,
      [AAnswer](SSL* ASsl, Link&) {
        ReadHead(ASsl);
        SSL_write(ASsl, AAnswer.data(), static_cast<int>(AAnswer.size()));
        SSL_shutdown(ASsl);
      },
      AServerName);
}

// Builds the string a byte at a time, so zero bytes are kept; a string literal passed as a C
// string would end at the first one.
std::string Bytes(std::initializer_list<int> AValues) {
  std::string s;
  for (int v : AValues)
    s += static_cast<char>(v);
  return s;
}

// Uses the steady clock, so a change of the system time does not disturb the limits checked with
// it.
int64_t ElapsedMs(std::chrono::steady_clock::time_point AStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               AStart)
      .count();
}

class HostilePeerTest : public ::testing::Test {
protected:
  // Trust comes from the pinned key, so no CA file is needed. The generous ReadTimeout lets the
  // tests with a short deadline show that the short one fired.
  void SetUp() override {
    Tls.PinnedPublicKey = Files().ServerPin();
    Http.SetIntercept(&Tls);
    Http.ReadTimeout = kSafetyTimeoutMs;
  }
  std::string Url(const FakeServer& AServer, const std::string& AHost = "127.0.0.1") {
    return "https://" + AHost + ":" + std::to_string(AServer.Port()) + "/x";
  }

  ServerContext Server;
  // Declared before Http, which keeps a pointer to it, so that Http is destroyed first.
  TIdTLSIntercept Tls{nullptr};
  TIdHTTP Http{nullptr};
  TMemoryStream Body;
};

TEST_F(HostilePeerTest, BytesQueuedBeforeTheHandshakeAreRefused) {
  // The middle box's answer carries a forged answer behind it; the real
  // server's handshake and answer follow.
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
  const std::string real = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal";
  struct Case {
    const char* Name;
    TSocksVersion Socks;
    std::vector<Step> Answer;
  };
  const std::vector<Case> cases = {
      {"HTTP proxy CONNECT",
       svNoSocks,
       {ReadUntil("\r\n\r\n"), Send("HTTP/1.1 200 Connection established\r\n\r\n" + forged)}},
      {"SOCKS 4", svSocks4, {ReadBytes(9), Send(Bytes({0, 90, 0, 0, 0, 0, 0, 0}) + forged)}},
      {"SOCKS 4A", svSocks4A, {ReadBytes(9 + 10), Send(Bytes({0, 90, 0, 0, 0, 0, 0, 0}) + forged)}},
      {"SOCKS 5",
       svSocks5,
       {Expect(Bytes({5, 1, 0})), Send(Bytes({5, 0})), ReadBytes(4 + 1 + 9 + 2),
        Send(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 1, 0xBB}) + forged)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<Step> script = c.Answer;
    // A working TLS server follows, so a client that overlooked the extra bytes would get an
    // answer, and the failure text would show whether it was the forged or the real one.
    script.push_back(TlsAnswer(Server.Get(), real));
    FakeServer proxy(script);
    // A fresh client for each case, so proxy and SOCKS settings do not carry over.
    TIdHTTP http(nullptr);
    http.SetIntercept(&Tls);
    http.ReadTimeout = kSafetyTimeoutMs;
    if (c.Socks == svNoSocks) {
      http.Request->ProxyServer = "127.0.0.1";
      http.Request->ProxyPort = proxy.Port();
    } else {
      http.SocksInfo()->Version = c.Socks;
      http.SocksInfo()->Host = "127.0.0.1";
      http.SocksInfo()->Port = proxy.Port();
    }
    Body.Clear();
    try {
      http.GetToStream("https://127.0.0.1/x", &Body);
      ADD_FAILURE() << "took " << Body.DataString();
    } catch (const EIdClearTextBeforeChannel& e) {
      // The count covers the whole forged answer: 38 bytes of head and 6 of body make 44.
      EXPECT_EQ(e.Message, "Secure channel to 127.0.0.1 refused: " + std::to_string(forged.size()) +
                               " bytes arrived in the clear before its handshake");
    }
    // Refusal must leave nothing behind: no body delivered, no socket to reuse and no buffered
    // bytes that a later request could take for its answer.
    EXPECT_EQ(Body.DataString(), "");
    EXPECT_FALSE(http.SocketHandle->HasSocket());
    EXPECT_EQ(http.InputSize(), 0);
  }
}

TEST_F(HostilePeerTest, TransferDeadlineEndsAStalledHandshakeATrickledRecordAndABlockedWrite) {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'b');
  // The answer's records leave a byte at a time, each well within ReadTimeout.
  auto trickle = [answer](SSL* ASsl, Link& ALink) {
    ReadHead(ASsl);
    BIO* held = BIO_new(BIO_s_mem());
    // From here the session writes into memory instead of the socket, and owns that BIO. The
    // encrypted records can then be sent by hand. The answer alone is 40 + 300 bytes, so at 20 ms
    // a byte it takes over 6.8 s, far past the 150 ms deadline, while no single pause comes near
    // ReadTimeout.
    SSL_set0_wbio(ASsl, held);
    SSL_write(ASsl, answer.data(), static_cast<int>(answer.size()));
    char* data = nullptr;
    const long size = BIO_get_mem_data(held, &data);
    for (long i = 0; i < size && ALink.Send(std::string_view(data + i, 1)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  // Handshakes, then never reads: the client's sends fill the socket.
  std::atomic<bool> over{false};
  // Keeps the connection open without reading until the test sets the flag or StepLimitMs has
  // passed. The flag is atomic because the server's script and the test use it at the same time.
  auto deaf = [&over](SSL*, Link&) {
    for (int waited = 0; !over && waited < StepLimitMs; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  struct Case {
    const char* Name;
    std::vector<Step> Script;
    bool Post;
  };
  const std::vector<Case> cases = {
      {"silent during the handshake", {}, false},
      {"trickled record", {TlsSession(Server.Get(), trickle)}, false},
      {"server that stops reading", {TlsSession(Server.Get(), deaf), Close()}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    over = false;
    FakeServer server(c.Script);
    Http.TransferTimeout = kShortTimeoutMs;
    TMemoryStream upload;
    // 64 MiB is meant to be far more than the socket buffers hold, so the upload blocks in a
    // write; only the posting case sends it.
    upload.SetSize(64 * 1024 * 1024);
    const auto start = std::chrono::steady_clock::now();
    try {
      if (c.Post)
        Http.Post(Url(server), upload, &Body);
      else
        Http.GetToStream(Url(server), &Body);
      ADD_FAILURE() << "the exchange outlived its deadline";
    } catch (const EIdTransferTimeout& e) {
      EXPECT_EQ(e.Message, "Transfer timed out after " + std::to_string(kShortTimeoutMs) + " ms.");
    } catch (const Exception& e) {
      ADD_FAILURE() << e.Message;
    }
    // 2500 ms leaves a slow machine ample room beyond the 150 ms deadline, yet is too short for
    // the 5000 ms ReadTimeout to have ended the exchange.
    EXPECT_LT(ElapsedMs(start), kSafetyTimeoutMs / 2);
    EXPECT_FALSE(Http.SocketHandle->HasSocket());
    // Releases the deaf server before its FakeServer is destroyed at the end of this pass.
    over = true;
  }
}

TEST_F(HostilePeerTest, SilentTunnelProxyIsBoundedByTheConnectTimeout) {
  FakeServer proxy({ReadUntil("\r\n\r\n")});
  Http.Request->ProxyServer = "127.0.0.1";
  Http.Request->ProxyPort = proxy.Port();
  // ReadTimeout stays at 5000 ms, so the 0.15 s in the message shows that ConnectTimeout also
  // covers the wait for the proxy's answer, after the TCP connection itself was made.
  Http.ConnectTimeout = kShortTimeoutMs;
  try {
    Http.GetToStream("https://127.0.0.1/x", &Body);
    ADD_FAILURE() << "a silent proxy was waited for without end";
  } catch (const EIdConnectTimeout& e) {
    EXPECT_EQ(e.Message, "Proxy did not answer the tunnel request within 0.15 s");
    EXPECT_EQ(e.SocketErrorCode, WSAETIMEDOUT);
  }
  EXPECT_FALSE(Http.SocketHandle->HasSocket());
}

TEST_F(HostilePeerTest, HandshakeFailureWithoutChainCheckIsNotBlamedOnTheCertificate) {
  // The server sends its certificate, then ends the handshake because the
  // client has none to show: nothing to do with trust.
  ServerContext demanding;
  // Up to TLS 1.2 the server judges the client's certificate before the handshake ends. In TLS 1.3
  // the client may finish first and meet the refusal only on a later read, which would not be a
  // handshake error.
  SSL_CTX_set_max_proto_version(demanding.Get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(demanding.Get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Neither mode checks a chain: one accepts the server as it is, the other compares its key with
  // the pin.
  for (const bool insecure : {true, false}) {
    SCOPED_TRACE(insecure ? "insecure" : "pinned");
    FakeServer server({TlsAnswer(demanding.Get(), "")});
    Tls.Insecure = insecure;
    Tls.PinnedPublicKey = insecure ? "" : Files().ServerPin();
    try {
      Http.GetToStream(Url(server), &Body);
      ADD_FAILURE() << "handshake succeeded";
    } catch (const EIdTLSHandshakeError& e) {
      // A result of 0 from rfind with start 0 means that the message begins with this text.
      EXPECT_EQ(e.Message.rfind("TLS handshake with 127.0.0.1 failed: ", 0), 0u) << e.Message;
      EXPECT_NE(e.Message.find("handshake failure"), std::string::npos) << e.Message;
    }
  }
}

TEST(TlsHostNames, WildcardsAreWholeLabelsAndTheSubjectNameIsNeverUsed) {
  struct Case {
    const char* CommonName;
    const char* SubjectAltName;
    const char* Host;
    bool Accepted;
  };
  // "*" may stand for the whole label "foo", but "f*" and "*oo" are refused although their letters
  // fit. The two "good.test" subjects are refused both with an address as the only alternative
  // name and with none at all; the last case accepts the same name once it is an alternative name.
  const Case cases[] = {
      {"x", "DNS:*.example.test", "foo.example.test", true},
      {"x", "DNS:f*.example.test", "foo.example.test", false},
      {"x", "DNS:*oo.example.test", "foo.example.test", false},
      {"good.test", "IP:127.0.0.2", "good.test", false},
      {"good.test", "", "good.test", false},
      {"x", "DNS:good.test", "good.test", true},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.SubjectAltName) + " for " + c.Host);
    // The serial number gives each certificate a file of its own.
    const ServerContext server(Files().IssueCertificate("names" + std::to_string(++serial) + ".pem",
                                                        c.CommonName, c.SubjectAltName));
    FakeServer peer({TlsSession(server.Get(), [](SSL*, Link& ALink) { ALink.ReadSome(); })});
    TIdTLSIntercept tls(nullptr);
    tls.CAFile = Files().CaCert();
    // The name to check is set apart from the address connected to: the connection goes to the
    // loopback server, so these test names need no lookup.
    tls.PeerHost = c.Host;
    tls.ReadTimeout = kSafetyTimeoutMs;
    TIdTCPConnection connection(nullptr);
    connection.SetIntercept(&tls);
    connection.SetInterceptEnabled(true);
    if (c.Accepted) {
      EXPECT_NO_THROW(ConnectLoopback(connection, peer.Port(), true));
    } else {
      // The issuing CA is trusted above, so the name is what remains to object to, and the exact
      // exception type keeps another handshake failure from passing as a mismatch.
      EXPECT_THROW(ConnectLoopback(connection, peer.Port(), true), EIdTLSHostMismatch);
    }
    connection.CloseConnection();
  }
}

TEST_F(HostilePeerTest, ShortNumericAddressIsCheckedAsTheAddressWithoutServerName) {
  const ServerContext byAddress(
      Files().IssueCertificate("loopback.pem", "loopback", "IP:127.0.0.1"));
  // Without the pin, the CA and the address in the certificate have to decide.
  Tls.PinnedPublicKey.clear();
  Tls.CAFile = Files().CaCert();
  for (const char* host : {"127.1", "2130706433", "0x7f.0.0.1"}) {
    SCOPED_TRACE(host);
    // A start value that differs from the empty string, so a handshake without a server name is
    // not confused with one that never completed.
    std::string serverName = "not asked";
    FakeServer server({TlsAnswer(byAddress.Get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                                 &serverName)});
    Body.Clear();
    Http.GetToStream(Url(server, host), &Body);
    EXPECT_EQ(Body.DataString(), "ok");
    // The server's step writes serverName, so the script has to be over before it is read.
    server.Wait();
    EXPECT_EQ(serverName, "");
    Http.CloseConnection();
  }
}

} // namespace
