// HTTPS against a real nginx (through the library and through httpget) with a certificate made at
// test start: trust through a CA, by pin, and the refusals; TLS 1.2-only and 1.3-only servers; a
// large body and keep-alive; and the same origin through tinyproxy's CONNECT tunnel (with proxy
// Basic credentials) and through microsocks.
#include "ssl/IdTLSIntercept.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "http/IdHTTP.h"
#include "tests/support/HttpgetProcess.h"
#include "tests/support/PeerServers.h"
#include "tests/support/TlsFiles.h"

namespace {

using peers::PeerServer;

// Set as ReadTimeout, so a peer that stalls ends the test with an error instead of hanging the
// run.
constexpr int32_t kSafetyTimeoutMs = 5000;

// The bytes depend on ASeed alone, because the standard fixes the sequence of mt19937, so a failed
// comparison can be repeated with the same data.
std::string RandomBytes(size_t ACount, unsigned ASeed) {
  std::mt19937 rng(ASeed);
  std::string s(ACount, '\0');
  for (char& c : s)
    c = static_cast<char>(rng());
  return s;
}

// The certificates, the served folder and nginx are made once per suite and held in statics, while
// the client, its secure channel and the connection counter are new for each test. A test may
// therefore change trust settings freely but must leave the shared server as it found it.
class TlsPeerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The statics then stay null. SetUp skips each test on the same condition, before a body can
    // dereference them.
    if (!peers::PeerAvailable("nginx"))
      return;
    Files = std::make_unique<peers::TlsFiles>();
    Root = std::make_unique<peers::ScratchDir>("tls-root");
    Root->Write("small.txt", Small);
    Root->Write("large.bin", Large());
    Nginx = StartTlsNginx("");
  }
  static void TearDownTestSuite() {
    // Reverse order of the setup: the server goes before the folder and the certificate files it
    // was started with.
    Nginx.reset();
    Root.reset();
    Files.reset();
  }
  // The caller owns the server and has to keep the pointer for as long as it sends requests. Files
  // and Root must exist already.
  static std::unique_ptr<PeerServer> StartTlsNginx(const std::string& AProtocols) {
    peers::NginxOptions options;
    options.TlsCertificate = Files->ServerCert();
    options.TlsKey = Files->ServerKey();
    options.TlsProtocols = AProtocols;
    return peers::StartNginx(Root->Path(), options);
  }
  // AHost is the name the certificate is checked against, while the port picks the server. The
  // same nginx can so be asked for by a name its certificate carries or by an address it does not.
  static std::string Url(const PeerServer& AServer, const std::string& AHost,
                         const std::string& APath) {
    return "https://" + AHost + ":" + std::to_string(AServer.Port()) + APath;
  }
  void SetUp() override {
    PEER_SKIP_UNLESS("nginx");
    Http.SetIntercept(&Tls);
    Http.ReadTimeout = kSafetyTimeoutMs;
    // Counting connects lets a test tell a kept connection from a silent reconnect, which would
    // deliver the same bodies.
    Http.OnConnected = [this](TObject*) { ++Connects; };
  }
  std::string Get(const std::string& AURL) {
    // One stream serves all requests of a test, so without this an answer would follow the remains
    // of the one before.
    Body.Clear();
    Http.GetToStream(AURL, &Body);
    return Body.DataString();
  }
  // The message of the TLS failure of a GET, or a test failure.
  template <typename E> std::string Refusal(const std::string& AURL) {
    try {
      Get(AURL);
    } catch (const E& e) {
      // A refused server must not leave an open connection that a later request could reuse. An
      // exception of a type other than E is not caught here and fails the test by itself.
      EXPECT_FALSE(Http.SocketHandle->HasSocket());
      return e.Message;
    }
    ADD_FAILURE() << AURL << " did not fail as expected";
    return {};
  }
  static const std::string& Large() {
    // 3 MiB is 192 full TLS records of 16384 bytes, and the 5 bytes more make sure that the body
    // does not end on such a boundary. The string is built once, so the file served and the value
    // compared are the same bytes.
    static const std::string bytes = RandomBytes(3 * 1024 * 1024 + 5, 11);
    return bytes;
  }

  static inline const std::string Small = "hello over TLS\n";
  static inline std::unique_ptr<peers::TlsFiles> Files;
  static inline std::unique_ptr<peers::ScratchDir> Root;
  static inline std::unique_ptr<PeerServer> Nginx;
  // Declared before Http, which is given its address: members are destroyed in reverse order, so
  // the channel outlives its client.
  TIdTLSIntercept Tls{nullptr};
  TIdHTTP Http{nullptr};
  TMemoryStream Body;
  int Connects = 0;
};

TEST_F(TlsPeerTest, VerifiedServerCarriesALargeBodyAndKeepsTheConnection) {
  Tls.CAFile = Files->CaCert();
  EXPECT_EQ(Get(Url(*Nginx, peers::kTlsServerName, "/small.txt")), Small);
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of binary data on a
  // mismatch.
  EXPECT_TRUE(Get(Url(*Nginx, peers::kTlsServerName, "/large.bin")) == Large());
  EXPECT_EQ(Get(Url(*Nginx, peers::kTlsServerName, "/small.txt")), Small);
  // Three answers over one connect: the large body was read exactly to its end, or the next answer
  // could not have been found.
  EXPECT_EQ(Connects, 1);
  EXPECT_TRUE(Http.SocketHandle->HasSocket());
}

TEST_F(TlsPeerTest, CAFolderIsTrustedLikeACAFile) {
  Tls.CAPath = Files->CaFolder();
  EXPECT_EQ(Get(Url(*Nginx, peers::kTlsServerName, "/small.txt")), Small);
}

TEST_F(TlsPeerTest, UntrustedOrMisnamedCertificateIsRefusedByName) {
  // The system's store does not know our CA.
  const std::string untrusted =
      Refusal<EIdTLSCertificateUntrusted>(Url(*Nginx, peers::kTlsServerName, "/small.txt"));
  EXPECT_EQ(untrusted, "TLS certificate of localhost is not trusted: unable to get local issuer "
                       "certificate");
  // Trusted CA, but the certificate names "localhost" only.
  Tls.CAFile = Files->CaCert();
  // The failed request left no socket, so this one makes a new handshake and uses the CA file just
  // set.
  const std::string misnamed = Refusal<EIdTLSHostMismatch>(Url(*Nginx, "127.0.0.1", "/small.txt"));
  EXPECT_EQ(misnamed,
            "TLS certificate does not match the host name 127.0.0.1: IP address mismatch");
  EXPECT_EQ(Body.Size(), 0);
}

TEST_F(TlsPeerTest, PinnedKeyIsAllASelfSignedServerNeeds) {
  // No CA at all, and an address the certificate does not name: the pin decides.
  Tls.PinnedPublicKey = Files->OtherPin() + ";" + Files->ServerPin();
  // The pin of another key stands first in the list, so one match anywhere in it is enough.
  EXPECT_EQ(Get(Url(*Nginx, "127.0.0.1", "/small.txt")), Small);

  TIdTLSIntercept wrong{nullptr};
  wrong.PinnedPublicKey = Files->OtherPin();
  Http.SetIntercept(&wrong);
  // The connection kept from the first GET was accepted under the old pins. Closing it forces a
  // handshake in which the new channel's pin is checked.
  Http.CloseConnection();
  const std::string message = Refusal<EIdTLSPinMismatch>(Url(*Nginx, "127.0.0.1", "/small.txt"));
  EXPECT_EQ(message, "TLS public key of 127.0.0.1 does not match the pinned key (the server's is " +
                         Files->ServerPin() + ")");
}

TEST_F(TlsPeerTest, InsecureModeTakesAnyCertificate) {
  Tls.Insecure = true;
  EXPECT_EQ(Get(Url(*Nginx, "127.0.0.1", "/small.txt")), Small);
}

TEST_F(TlsPeerTest, ServersOfOneProtocolVersionEach) {
  Tls.CAFile = Files->CaCert();
  for (const char* version : {"TLSv1.2", "TLSv1.3"}) {
    auto server = StartTlsNginx(version);
    Http.CloseConnection();
    EXPECT_EQ(Get(Url(*server, peers::kTlsServerName, "/small.txt")), Small) << version;
    // The protocol names in nginx's configuration are also the texts the channel reports, so one
    // string serves both.
    EXPECT_EQ(Tls.NegotiatedVersion(), std::string(version));
  }
  // A client held to 1.2 cannot talk to a 1.3-only server, and says why.
  auto only13 = StartTlsNginx("TLSv1.3");
  Http.CloseConnection();
  Tls.MaxVersion = tlsv1_2;
  const std::string message =
      Refusal<EIdTLSHandshakeError>(Url(*only13, peers::kTlsServerName, "/small.txt"));
  // The reason is OpenSSL's text for an alert received from the peer: it was the server that
  // turned the offer down.
  EXPECT_EQ(message, "TLS handshake with localhost failed: tlsv1 alert protocol version");
}

// Inherits the shared nginx as well as the client. GoogleTest runs the inherited suite setup again
// for this suite, so it gets its own server.
class TlsTunnelTest : public TlsPeerTest {
protected:
  // tinyproxy lets only numeric 127.x targets through; the pin proves the server.
  void Fetch(const std::string& AUser, const std::string& APass) {
    peers::TinyproxyOptions options;
    options.BasicAuthUser = AUser;
    options.BasicAuthPass = APass;
    // Local to this call, so both fetches have to happen here, before the proxy is stopped.
    auto proxy = peers::StartTinyproxy(options);
    Tls.PinnedPublicKey = Files->ServerPin();
    Http.Request->ProxyServer = proxy->Host();
    Http.Request->ProxyPort = proxy->Port();
    Http.Request->ProxyUsername = AUser;
    Http.Request->ProxyPassword = APass;
    EXPECT_EQ(Get(Url(*Nginx, "127.0.0.1", "/small.txt")), Small);
    EXPECT_TRUE(Get(Url(*Nginx, "127.0.0.1", "/large.bin")) == Large());
  }
};

TEST_F(TlsTunnelTest, ThroughTinyproxysConnectTunnel) {
  // The fixture's own check covers nginx only.
  PEER_SKIP_UNLESS("tinyproxy");
  Fetch("", "");
}

// The proxy's credentials go on the CONNECT request itself, never through
// the tunnel.
TEST_F(TlsTunnelTest, ThroughTinyproxysConnectTunnelWithProxyCredentials) {
  PEER_SKIP_UNLESS("tinyproxy");
  Fetch("cam", "secret");
}

TEST_F(TlsPeerTest, ThroughSocks5ToTheTlsServer) {
  PEER_SKIP_UNLESS("microsocks");
  auto socks = peers::StartMicrosocks();
  Tls.PinnedPublicKey = Files->ServerPin();
  TSocksInfo info;
  info.Version = svSocks5;
  info.Host = socks->Host();
  info.Port = socks->Port();
  Http.SetSocksInfo(&info);
  EXPECT_TRUE(Get(Url(*Nginx, "127.0.0.1", "/large.bin")) == Large());
  EXPECT_EQ(Get(Url(*Nginx, "127.0.0.1", "/small.txt")), Small);
  // Both files came through a single connection, so keep-alive also holds behind the SOCKS proxy.
  EXPECT_EQ(Connects, 1);
}

using testsupport::HttpgetPath;
using testsupport::RunHttpget;
using TRun = testsupport::THttpgetRun;

TEST_F(TlsPeerTest, HttpgetTrustOptions) {
  peers::ScratchDir scratch{"httpget-tls"};
  const std::string byName = Url(*Nginx, peers::kTlsServerName, "/small.txt");
  const std::string byAddress = Url(*Nginx, "127.0.0.1", "/small.txt");
  // Status 0 goes with a fetched file, 4 with a refused certificate or key, and 2 with a pin
  // option that cannot be parsed.
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string Err; // the start of standard error
  };
  const Case cases[] = {
      {{"--cacert", Files->CaCert(), byName}, 0, ""},
      {{"--capath", Files->CaFolder(), byName}, 0, ""},
      {{"--pinnedpubkey", Files->ServerPin(), byAddress}, 0, ""},
      {{"-k", byAddress},
       0,
       "Warning: the TLS certificate of 127.0.0.1 is not checked (insecure mode)\n"},
      {{byName}, 4, "httpget: TLS certificate of localhost is not trusted: "},
      {{"--cacert", Files->CaCert(), byAddress},
       4,
       "httpget: TLS certificate does not match the host name 127.0.0.1"},
      {{"--pinnedpubkey", Files->OtherPin(), byAddress},
       4,
       "httpget: TLS public key of 127.0.0.1 does not match the pinned key"},
      {{"--pinnedpubkey", "sha256//nope", byAddress},
       2,
       "httpget: Pinned public key is not sha256//BASE64: sha256//nope\n"},
  };
  for (const Case& c : cases) {
    const TRun run = RunHttpget(c.Args, scratch.Path());
    EXPECT_EQ(run.Status, c.Status) << c.Args.front() << "\n" << run.Err;
    EXPECT_EQ(run.Err.substr(0, c.Err.size()), c.Err) << c.Args.front();
    // An empty Err matches the start of any output, so the cases that expect silence need this
    // check of the whole text.
    if (c.Err.empty()) {
      EXPECT_EQ(run.Err, "");
    }
    // A refused run must write nothing to standard output, where a script could take it for the
    // file.
    EXPECT_EQ(run.Out, c.Status == 0 ? Small : "") << c.Args.front();
  }
}

} // namespace
