// Raw-socket exchanges with the real peers, byte for byte: they prove the fixtures
// start and stop, and they pin down exactly what each peer speaks, which the SOCKS
// and HTTP tests of the library rely on.

#include "tests/support/PeerServers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using peers::PeerServer;

// Upper bound for one read from a peer; the peers answer in well under a millisecond.
constexpr int kIoTimeoutMs = 3000;

std::string Bytes(std::initializer_list<int> Values) {
  std::string Out;
  for (int V : Values) {
    Out += static_cast<char>(V);
  }
  return Out;
}

std::string PortBytes(int Port) {
  return Bytes({(Port >> 8) & 0xFF, Port & 0xFF});
}

// A blocking client socket to 127.0.0.1 with a read buffer and bounded waits.
class Conn {
public:
  explicit Conn(int Port) {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_port = htons(static_cast<uint16_t>(Port));
    inet_pton(AF_INET, "127.0.0.1", &Addr.sin_addr);
    if (FFd < 0 || connect(FFd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0) {
      ADD_FAILURE() << "cannot connect to 127.0.0.1:" << Port << ": " << strerror(errno);
    }
  }
  ~Conn() {
    if (FFd >= 0) {
      close(FFd);
    }
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Send(const std::string& Data) {
    size_t Done = 0;
    while (Done < Data.size()) {
      ssize_t N = send(FFd, Data.data() + Done, Data.size() - Done, MSG_NOSIGNAL);
      if (N < 0 && errno == EINTR) {
        continue;
      }
      if (N <= 0) {
        ADD_FAILURE() << "send failed: " << strerror(errno);
        return;
      }
      Done += static_cast<size_t>(N);
    }
  }

  // Up to N bytes: fewer only when the peer closed or went silent.
  std::string ReadExactly(size_t N) {
    while (FBuf.size() < N && ReadMore()) {
    }
    return Take(std::min(N, FBuf.size()));
  }

  // Everything up to and including Marker (or all there is, if it never comes).
  std::string ReadUntil(const std::string& Marker) {
    size_t At;
    while ((At = FBuf.find(Marker)) == std::string::npos && ReadMore()) {
    }
    return Take(At == std::string::npos ? FBuf.size() : At + Marker.size());
  }

  std::string ReadToClose() {
    while (ReadMore()) {
    }
    return Take(FBuf.size());
  }

  // True when the peer closed the connection with nothing more to read.
  bool ClosedByPeer() {
    bool More = FBuf.empty() && ReadMore();
    return !More && FBuf.empty() && FEof;
  }

private:
  bool ReadMore() {
    if (FEof || FFd < 0) {
      return false;
    }
    pollfd P{FFd, POLLIN, 0};
    int Ready;
    do {
      Ready = poll(&P, 1, kIoTimeoutMs);
    } while (Ready < 0 && errno == EINTR);
    if (Ready <= 0) {
      return false;
    }
    char Chunk[65536];
    ssize_t N = recv(FFd, Chunk, sizeof Chunk, 0);
    if (N <= 0) {
      FEof = true;
      return false;
    }
    FBuf.append(Chunk, static_cast<size_t>(N));
    return true;
  }

  std::string Take(size_t N) {
    std::string Out = FBuf.substr(0, N);
    FBuf.erase(0, N);
    return Out;
  }

  int FFd = -1;
  std::string FBuf;
  bool FEof = false;
};

std::string HeaderValue(const std::string& Head, const std::string& Name) {
  size_t Pos = Head.find("\r\n");
  while (Pos != std::string::npos && Pos + 2 < Head.size()) {
    size_t Start = Pos + 2;
    size_t End = Head.find("\r\n", Start);
    std::string Line = Head.substr(Start, End - Start);
    size_t Colon = Line.find(':');
    if (Colon == Name.size() && strncasecmp(Line.data(), Name.data(), Name.size()) == 0) {
      size_t V = Line.find_first_not_of(' ', Colon + 1);
      return V == std::string::npos ? std::string() : Line.substr(V);
    }
    Pos = End;
  }
  return std::string();
}

struct Reply {
  int Status = 0;
  std::string Head;
  std::string Body;
  int Chunks = 0;
  size_t LargestChunk = 0;
};

// Reads one HTTP answer, framed the way the peer framed it.
Reply ReadReply(Conn& C, bool NoBody = false) {
  Reply R;
  R.Head = C.ReadUntil("\r\n\r\n");
  if (R.Head.size() > 12 && R.Head.compare(0, 5, "HTTP/") == 0) {
    R.Status = std::atoi(R.Head.c_str() + 9);
  }
  if (NoBody || R.Status == 0) {
    return R;
  }
  if (HeaderValue(R.Head, "Transfer-Encoding") == "chunked") {
    for (;;) {
      std::string SizeLine = C.ReadUntil("\r\n");
      size_t Size = std::strtoul(SizeLine.c_str(), nullptr, 16);
      if (SizeLine.empty() || Size == 0) {
        C.ReadUntil("\r\n");
        break;
      }
      R.Body += C.ReadExactly(Size);
      C.ReadExactly(2);
      ++R.Chunks;
      R.LargestChunk = std::max(R.LargestChunk, Size);
    }
  } else if (std::string Len = HeaderValue(R.Head, "Content-Length"); !Len.empty()) {
    R.Body = C.ReadExactly(std::strtoul(Len.c_str(), nullptr, 10));
  } else {
    R.Body = C.ReadToClose();
  }
  return R;
}

std::string Get(const std::string& Target, int HostPort, const char* Method = "GET",
                const char* Version = "HTTP/1.1") {
  return std::string(Method) + " " + Target + " " + Version +
         "\r\nHost: 127.0.0.1:" + std::to_string(HostPort) + "\r\n\r\n";
}

// 300,000 bytes with no repeating 256-byte period, large enough for several chunks.
std::string BigBody() {
  std::string Out(300000, '\0');
  for (size_t I = 0; I < Out.size(); ++I) {
    Out[I] = static_cast<char>((I * 31 + I / 251) & 0xFF);
  }
  return Out;
}

const std::string kSmall = "hello from the peer root\n";

// nginx serving a small and a big file; also the target behind every proxy.
class NginxPeer : public ::testing::Test {
protected:
  void SetUp() override {
    PEER_SKIP_UNLESS("nginx");
    Root.Write("small.txt", kSmall);
    Root.Write("big.bin", BigBody());
    Nginx = peers::StartNginx(Root.Path(), NginxOpts);
  }

  // One GET of small.txt over an established stream to nginx.
  void ExpectSmallFile(Conn& C) {
    C.Send(Get("/small.txt", Nginx->Port()));
    Reply R = ReadReply(C);
    EXPECT_EQ(R.Status, 200) << R.Head;
    EXPECT_EQ(R.Body, kSmall);
  }

  peers::ScratchDir Root{"root"};
  peers::NginxOptions NginxOpts;
  std::unique_ptr<PeerServer> Nginx;
};

TEST_F(NginxPeer, AnswersEveryLocationOnOneKeptConnection) {
  std::string Port = std::to_string(Nginx->Port());
  struct Row {
    const char* Method;
    std::string Path;
    int Status;
    const char* Header;
    std::string Value;
    const std::string* Body; // nullptr: nginx's own HTML page, not checked
  };
  const std::string Big = BigBody();
  const std::string Empty;
  const Row Rows[] = {
      {"GET", "/small.txt", 200, "Content-Length", std::to_string(kSmall.size()), &kSmall},
      {"HEAD", "/big.bin", 200, "Content-Length", std::to_string(Big.size()), &Empty},
      {"GET", "/big.bin", 200, "Connection", "keep-alive", &Big},
      {"GET", "/chunked/big.bin", 200, "Transfer-Encoding", "chunked", &Big},
      {"GET", "/missing.txt", 404, "Content-Type", "text/html", nullptr},
      {"GET", "/moved/small.txt", 301, "Location", "http://127.0.0.1:" + Port + "/small.txt",
       nullptr},
      {"GET", "/moved-rel/small.txt", 301, "Location", "/small.txt", nullptr},
      {"GET", "/close/small.txt", 200, "Connection", "close", &kSmall},
  };
  Conn C(Nginx->Port());
  for (const Row& Row : Rows) {
    SCOPED_TRACE(std::string(Row.Method) + " " + Row.Path);
    C.Send(Get(Row.Path, Nginx->Port(), Row.Method));
    Reply R = ReadReply(C, std::string(Row.Method) == "HEAD");
    EXPECT_EQ(R.Status, Row.Status) << R.Head;
    EXPECT_EQ(HeaderValue(R.Head, Row.Header), Row.Value) << R.Head;
    if (Row.Body != nullptr) {
      EXPECT_TRUE(R.Body == *Row.Body) << "body of " << R.Body.size() << " bytes";
    }
    if (Row.Path == "/chunked/big.bin") {
      EXPECT_TRUE(HeaderValue(R.Head, "Content-Length").empty());
      EXPECT_GT(R.Chunks, 1);
      EXPECT_LE(R.LargestChunk, 32768u);
    }
  }
  EXPECT_TRUE(C.ClosedByPeer());
}

TEST_F(NginxPeer, Http10ChunkedLocationSendsBodyUntilClose) {
  Conn C(Nginx->Port());
  C.Send(Get("/chunked/small.txt", Nginx->Port(), "GET", "HTTP/1.0"));
  Reply R = ReadReply(C);
  EXPECT_EQ(R.Status, 200);
  EXPECT_TRUE(HeaderValue(R.Head, "Transfer-Encoding").empty()) << R.Head;
  EXPECT_TRUE(HeaderValue(R.Head, "Content-Length").empty()) << R.Head;
  EXPECT_EQ(R.Body, kSmall);
}

class NginxWithoutKeepAlive : public NginxPeer {
protected:
  void SetUp() override {
    NginxOpts.KeepAlive = false;
    NginxPeer::SetUp();
  }
};

TEST_F(NginxWithoutKeepAlive, ClosesAfterEveryAnswer) {
  Conn C(Nginx->Port());
  C.Send(Get("/small.txt", Nginx->Port()));
  Reply R = ReadReply(C);
  EXPECT_EQ(R.Body, kSmall);
  EXPECT_EQ(HeaderValue(R.Head, "Connection"), "close");
  EXPECT_TRUE(C.ClosedByPeer());
}

TEST(PeerServer, StopEndsTheProcessGroupAndRemovesTheFolder) {
  PEER_SKIP_UNLESS("danted");
  // danted is the peer with the most processes: a mother and a dozen children.
  auto Dante = peers::StartDante();
  pid_t Group = Dante->Pid();
  std::string Dir = Dante->Dir();
  EXPECT_TRUE(Dante->Running());
  EXPECT_EQ(access((Dir + "/danted.conf").c_str(), F_OK), 0);
  {
    // A greeting answered means the negotiating children are up.
    Conn C(Dante->Port());
    C.Send(Bytes({5, 1, 0}));
    EXPECT_EQ(C.ReadExactly(2), Bytes({5, 0}));
    EXPECT_GT(peers::LiveGroupMembers(Group), 1);
  }
  Dante.reset();
  EXPECT_EQ(peers::LiveGroupMembers(Group), 0);
  EXPECT_NE(access(Dir.c_str(), F_OK), 0);
}

TEST(PeerServer, ReportsAFailedStartWithThePeersLog) {
  PEER_SKIP_UNLESS("nginx");
  // nginx refuses an unknown directive before it binds anything.
  peers::NginxOptions Bad;
  Bad.ExtraServerConfig = "no_such_directive on;";
  try {
    peers::StartNginx("/nonexistent", Bad);
    FAIL() << "a broken config must not start";
  } catch (const peers::PeerStartError& E) {
    EXPECT_NE(std::string(E.what()).find("no_such_directive"), std::string::npos) << E.what();
  }
}

// ---- tinyproxy ----

class TinyproxyPeer : public NginxPeer {
protected:
  void SetUp() override {
    NginxPeer::SetUp();
    if (IsSkipped()) {
      return;
    }
    PEER_SKIP_UNLESS("tinyproxy");
    Proxy = peers::StartTinyproxy(ProxyOpts);
  }
  peers::TinyproxyOptions ProxyOpts;
  std::unique_ptr<PeerServer> Proxy;
};

TEST_F(TinyproxyPeer, ForwardsAnAbsoluteUrlGetThenCloses) {
  Conn C(Proxy->Port());
  C.Send(Get(Nginx->Url("/small.txt"), Nginx->Port()));
  Reply R = ReadReply(C);
  EXPECT_EQ(R.Head.substr(0, 15), "HTTP/1.1 200 OK") << R.Head;
  EXPECT_EQ(R.Body, kSmall);
  // One request per client connection, even though nginx would keep it.
  EXPECT_TRUE(C.ClosedByPeer());
}

TEST_F(TinyproxyPeer, TunnelsConnectToNginxByteForByte) {
  Conn C(Proxy->Port());
  std::string Target = "127.0.0.1:" + std::to_string(Nginx->Port());
  C.Send("CONNECT " + Target + " HTTP/1.1\r\nHost: " + Target + "\r\n\r\n");
  std::string Head = C.ReadUntil("\r\n\r\n");
  EXPECT_EQ(Head.substr(0, Head.find("\r\n")), "HTTP/1.0 200 Connection established") << Head;
  // Inside the tunnel nginx keeps the connection: two requests on it.
  ExpectSmallFile(C);
  ExpectSmallFile(C);
}

class TinyproxyOneConnectPort : public TinyproxyPeer {
protected:
  void SetUp() override {
    NginxPeer::SetUp();
    if (IsSkipped()) {
      return;
    }
    PEER_SKIP_UNLESS("tinyproxy");
    ProxyOpts.ConnectPorts = {Nginx->Port()};
    Proxy = peers::StartTinyproxy(ProxyOpts);
  }
};

TEST_F(TinyproxyOneConnectPort, RefusesOtherPortsAndNonLoopbackTargets) {
  std::string NginxPort = std::to_string(Nginx->Port());
  std::string OtherPort = std::to_string(Proxy->Port());
  struct Row {
    std::string Request;
    std::string StatusLine;
  };
  const Row Rows[] = {
      {"CONNECT 127.0.0.1:" + NginxPort + " HTTP/1.1\r\n\r\n",
       "HTTP/1.0 200 Connection established"},
      {"CONNECT 127.0.0.1:" + OtherPort + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Access violation"},
      // A name is refused by the filter before anything is looked up.
      {"GET http://localhost:" + NginxPort + "/small.txt HTTP/1.1\r\n\r\n",
       "HTTP/1.1 403 Filtered"},
  };
  for (const Row& Row : Rows) {
    SCOPED_TRACE(Row.Request);
    Conn C(Proxy->Port());
    C.Send(Row.Request);
    std::string Head = C.ReadUntil("\r\n");
    EXPECT_EQ(Head, Row.StatusLine + "\r\n");
  }
}

// ---- SOCKS ----

// SOCKS 5 CONNECT request to 127.0.0.1:Port, by address (ATYP 1) or by name (ATYP 3).
std::string Socks5Request(int Port, bool ByName) {
  if (ByName) {
    return Bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + PortBytes(Port);
  }
  return Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(Port);
}

// A SOCKS 5 reply: VER REP RSV ATYP BND.ADDR BND.PORT.
std::string ReadSocks5Reply(Conn& C) {
  std::string Head = C.ReadExactly(4);
  if (Head.size() < 4) {
    return Head;
  }
  size_t AddrLen = Head[3] == 1 ? 4 : Head[3] == 4 ? 16 : 0;
  if (Head[3] == 3) {
    std::string Len = C.ReadExactly(1);
    Head += Len;
    AddrLen = Len.empty() ? 0 : static_cast<unsigned char>(Len[0]);
  }
  return Head + C.ReadExactly(AddrLen + 2);
}

// The SOCKS 4 request: VN CD DSTPORT DSTIP USERID NUL [HOSTNAME NUL for 4A].
std::string Socks4Request(int Port, const std::string& HostFor4A = "") {
  std::string Ip = HostFor4A.empty() ? Bytes({127, 0, 0, 1}) : Bytes({0, 0, 0, 1});
  std::string Out = Bytes({4, 1}) + PortBytes(Port) + Ip + "peer" + Bytes({0});
  if (!HostFor4A.empty()) {
    Out += HostFor4A + Bytes({0});
  }
  return Out;
}

class MicrosocksPeer : public NginxPeer {
protected:
  void SetUp() override {
    NginxPeer::SetUp();
    if (IsSkipped()) {
      return;
    }
    PEER_SKIP_UNLESS("microsocks");
    Open = peers::StartMicrosocks();
    Guarded = peers::StartMicrosocks("peeruser", "peerpass");
  }
  std::unique_ptr<PeerServer> Open;
  std::unique_ptr<PeerServer> Guarded;
};

TEST_F(MicrosocksPeer, NoAuthConnectsByAddressAndByName) {
  for (bool ByName : {false, true}) {
    SCOPED_TRACE(ByName ? "ATYP 3" : "ATYP 1");
    Conn C(Open->Port());
    C.Send(Bytes({5, 1, 0}));
    EXPECT_EQ(C.ReadExactly(2), Bytes({5, 0}));
    C.Send(Socks5Request(Nginx->Port(), ByName));
    std::string Reply = ReadSocks5Reply(C);
    // Success, with the bound address given as IPv4 whatever form was asked.
    EXPECT_EQ(Reply.substr(0, 4), Bytes({5, 0, 0, 1}));
    EXPECT_EQ(Reply.size(), 10u);
    ExpectSmallFile(C);
  }
}

TEST_F(MicrosocksPeer, UserPasswordIsTheOnlyMethodWhenConfigured) {
  struct Row {
    const char* Case;
    std::string Offer;
    std::string Choice;
    std::string Pass; // empty: no subnegotiation
    bool Accepted;
  };
  const Row Rows[] = {
      {"right password", Bytes({5, 1, 2}), Bytes({5, 2}), "peerpass", true},
      {"both offered", Bytes({5, 2, 0, 2}), Bytes({5, 2}), "peerpass", true},
      {"wrong password", Bytes({5, 1, 2}), Bytes({5, 2}), "wrong", false},
      {"no-auth only", Bytes({5, 1, 0}), Bytes({5, 0xFF}), "", false},
  };
  for (const Row& Row : Rows) {
    SCOPED_TRACE(Row.Case);
    Conn C(Guarded->Port());
    C.Send(Row.Offer);
    EXPECT_EQ(C.ReadExactly(2), Row.Choice);
    if (!Row.Pass.empty()) {
      // VER=1 ULEN UNAME PLEN PASSWD; the answer is VER STATUS, 0 meaning success.
      C.Send(Bytes({1, 8}) + "peeruser" + Bytes({static_cast<int>(Row.Pass.size())}) + Row.Pass);
      std::string Status = C.ReadExactly(2);
      ASSERT_EQ(Status.size(), 2u);
      EXPECT_EQ(Status[0], 1);
      EXPECT_EQ(Status[1] == 0, Row.Accepted);
    }
    if (Row.Accepted) {
      C.Send(Socks5Request(Nginx->Port(), false));
      EXPECT_EQ(ReadSocks5Reply(C).substr(0, 2), Bytes({5, 0}));
      ExpectSmallFile(C);
    } else {
      EXPECT_TRUE(C.ClosedByPeer());
    }
  }
}

TEST_F(MicrosocksPeer, AnswersSocks4WithASocks5Refusal) {
  Conn C(Open->Port());
  C.Send(Socks4Request(Nginx->Port()));
  // It takes any first packet for a SOCKS 5 greeting: "no acceptable method", then close.
  EXPECT_EQ(C.ReadExactly(2), Bytes({5, 0xFF}));
  EXPECT_TRUE(C.ClosedByPeer());
}

class DantePeer : public NginxPeer {
protected:
  void SetUp() override {
    NginxPeer::SetUp();
    if (IsSkipped()) {
      return;
    }
    PEER_SKIP_UNLESS("danted");
    Dante = peers::StartDante();
  }
  std::unique_ptr<PeerServer> Dante;
};

TEST_F(DantePeer, Socks4ConnectGrantsAndRelays) {
  Conn C(Dante->Port());
  C.Send(Socks4Request(Nginx->Port()));
  // VN=0 CD=90 then the bound port and address.
  std::string Reply = C.ReadExactly(8);
  ASSERT_EQ(Reply.size(), 8u);
  EXPECT_EQ(Reply.substr(0, 2), Bytes({0, 90}));
  EXPECT_EQ(Reply.substr(4), Bytes({127, 0, 0, 1}));
  ExpectSmallFile(C);
}

TEST_F(DantePeer, Socks4aIsNotSpoken) {
  Conn C(Dante->Port());
  C.Send(Socks4Request(Nginx->Port(), "127.0.0.1"));
  // danted ignores the host name after the user id, takes 0.0.0.1 for the
  // destination and rejects it: CD=91.
  std::string Reply = C.ReadExactly(8);
  ASSERT_EQ(Reply.size(), 8u);
  EXPECT_EQ(Reply.substr(0, 2), Bytes({0, 91}));
  EXPECT_TRUE(C.ClosedByPeer());
  // Its log names the destination it parsed ("0.0.0.1.PORT"); a child may write it
  // a moment after the reply went out.
  std::string Parsed = "0.0.0.1." + std::to_string(Nginx->Port());
  for (int Waited = 0; Dante->Log().find(Parsed) == std::string::npos && Waited < kIoTimeoutMs;
       Waited += 10) {
    usleep(10000);
  }
  EXPECT_NE(Dante->Log().find(Parsed), std::string::npos) << Dante->Log();
}

TEST_F(DantePeer, Socks5NoAuthConnectsByAddressAndByName) {
  for (bool ByName : {false, true}) {
    SCOPED_TRACE(ByName ? "ATYP 3" : "ATYP 1");
    Conn C(Dante->Port());
    C.Send(Bytes({5, 1, 0}));
    EXPECT_EQ(C.ReadExactly(2), Bytes({5, 0}));
    C.Send(Socks5Request(Nginx->Port(), ByName));
    std::string Reply = ReadSocks5Reply(C);
    EXPECT_EQ(Reply.substr(0, 2), Bytes({5, 0}));
    ExpectSmallFile(C);
  }
}

TEST_F(DantePeer, Socks5WithoutNoAuthOfferIsRefused) {
  Conn C(Dante->Port());
  C.Send(Bytes({5, 1, 2}));
  EXPECT_EQ(C.ReadExactly(2), Bytes({5, 0xFF}));
  EXPECT_TRUE(C.ClosedByPeer());
}

} // namespace
