// The HTTP client against scripted loopback servers, byte for byte: the
// request lines, ports and Host lines, keeping and closing the connection,
// body framing (split at every byte), redirects, errors, limits, proxies.
#include "http/IdHTTP.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FakeServer.h"
#include "transport/IdSSLIntercept.h"

namespace {

using namespace testsupport;
using Strings = std::vector<std::string>;

// Bounds every wait of the client, so a fault shows as a failure, not a hang.
constexpr int32_t kSafetyTimeoutMs = 3000;

const std::string kAccept = "Accept: text/html, */*\r\n";
const std::string kAgent = "User-Agent: Mozilla/3.0 (compatible; Net Library)\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";
const std::string kHex16 = "0123456789ABCDEF";
// The Host line of a request to a scripted server, whose port is never the default.
const std::string kHost = "127.0.0.1:{port}";

// A request with the default header lines; AExtra goes after them.
std::string RequestBytes(const std::string& ALine, const std::string& AHost = kHost,
                         const std::string& AExtra = "") {
  return ALine + "\r\nHost: " + AHost + "\r\n" + kAccept + kAgent + AExtra + "\r\n";
}

std::string GetBytes(const std::string& APath, const std::string& AHost = kHost) {
  return RequestBytes("GET " + APath + " HTTP/1.1", AHost);
}

std::string Bytes(std::initializer_list<int> AValues) {
  std::string out;
  for (int v : AValues)
    out += static_cast<char>(v);
  return out;
}

// Sends a 302 to ALocation, in which "PORT" stands for APort (a server's
// port is known only once it runs).
Step SendRedirect(const std::string& ALocation, const std::atomic<int>& APort) {
  return Custom([ALocation, &APort](Link& ALink) {
    std::string location = ALocation;
    if (size_t p = location.find("PORT"); p != std::string::npos)
      location.replace(p, 4, std::to_string(APort.load()));
    ALink.Send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
  });
}

// Bytes through unchanged: an SSL intercept for tests, so a "secure" URL and
// a proxy tunnel can be checked against plain servers.
class TPassThroughIntercept : public TIdSSLConnectionIntercept {
public:
  using TIdSSLConnectionIntercept::TIdSSLConnectionIntercept;
  int32_t HookReceive(void* ABuffer, int32_t ASize) override {
    ++Receives;
    return SocketHandle->ReceiveBytes(ABuffer, ASize, 0);
  }
  int32_t HookSend(const void* ABuffer, int32_t ACount) override {
    return SocketHandle->SendBytes(ABuffer, ACount, 0);
  }
  int Receives = 0;
};

// Records every WriteLine, to show that each request line is written on its own.
class TRecordingHTTP : public TIdHTTP {
public:
  using TIdHTTP::TIdHTTP;
  void WriteLine(const std::string& AText) override {
    Lines.push_back(AText);
    TIdHTTP::WriteLine(AText);
  }
  Strings Lines;
};

class HttpTest : public ::testing::Test {
protected:
  void SetUp() override {
    Http.ReadTimeout = kSafetyTimeoutMs;
    Http.OnConnected = [this](TObject*) { ++Connects; };
  }
  static std::string Url(const FakeServer& AServer, const std::string& APath) {
    return "http://127.0.0.1:" + std::to_string(AServer.Port()) + APath;
  }
  std::string Get(const std::string& AURL) {
    Body.Clear();
    Http.GetToStream(AURL, Body);
    return Body.DataString();
  }
  static void Finish(FakeServer& AServer) {
    AServer.Wait();
    EXPECT_EQ(AServer.Failures(), Strings{});
  }
  bool Open() const { return Http.SocketHandle->HasSocket(); }

  TIdHTTP Http{nullptr};
  TMemoryStream Body;
  int Connects = 0;
};

// Runs AAction and returns the EIdProtocolReplyError it raised.
EIdProtocolReplyError ReplyError(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const EIdProtocolReplyError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "raised " << ClassNameOf(typeid(e)) << ": " << e.what();
    return EIdProtocolReplyError("");
  }
  ADD_FAILURE() << "nothing raised";
  return EIdProtocolReplyError("");
}

// ---------------------------------------------------------------- request lines

TEST_F(HttpTest, RecorderRequestIsFiveLinesEachWrittenOnItsOwn) {
  const std::string path = "/axis-cgi/jpg/image.cgi?resolution=4CIF";
  FakeServer server(
      {Expect(GetBytes(path)), Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")});
  TRecordingHTTP http(nullptr);
  http.ReadTimeout = kSafetyTimeoutMs;
  TMemoryStream body;
  http.GetToStream(Url(server, path), body);
  Finish(server);

  EXPECT_EQ(
      http.Lines,
      (Strings{"GET " + path + " HTTP/1.1", "Host: 127.0.0.1:" + std::to_string(server.Port()),
               "Accept: text/html, */*", "User-Agent: Mozilla/3.0 (compatible; Net Library)", ""}));
  EXPECT_EQ(body.DataString(), "hello");
  EXPECT_EQ(http.ResultCode, 200);
  EXPECT_EQ(http.ResultText, "200 OK");
  EXPECT_EQ(http.RedirectDepth, 0);
  // Exactly the stated length was read, so the connection stays for the next request.
  EXPECT_TRUE(http.SocketHandle->HasSocket());
}

TEST_F(HttpTest, DefaultsOfANewClient) {
  EXPECT_EQ(Http.Port, 80);
  EXPECT_EQ(Http.RedirectMaximum, 15);
  EXPECT_FALSE(Http.HandleRedirects);
  EXPECT_EQ(Http.ProtocolVersion, pv1_1);
  EXPECT_EQ(Http.MaxHeaderSize, IdDefaultMaxHeaderSize);
  EXPECT_EQ(Http.RawHeaders->Count(), 0);
}

// The port a URL leads to, seen in the SOCKS 5 connect request (no test can
// listen on port 80 or 443), and the Host line, which names the port unless
// it is the scheme's own.
TEST_F(HttpTest, PortComesFromTheUrlOrItsScheme) {
  struct Case {
    std::string URL;
    int Port;
    std::string Host;
  };
  for (const Case& c :
       {Case{"http://camera/x", 80, "camera"}, Case{"http://camera:8080/x", 8080, "camera:8080"},
        Case{"http://camera:/x", 80, "camera"}, Case{"http://camera:80/x", 80, "camera"},
        Case{"http://camera:0080/x", 80, "camera"}, Case{"http://camera:443/x", 443, "camera:443"},
        Case{"https://camera/x", 443, "camera"}, Case{"https://camera:443/x", 443, "camera"},
        Case{"https://camera:80/x", 80, "camera:80"},
        Case{"https://camera:8443/x", 8443, "camera:8443"}}) {
    SCOPED_TRACE(c.URL);
    FakeServer proxy(
        {Expect(Bytes({5, 1, 0})), Send(Bytes({5, 0})),
         Expect(Bytes({5, 1, 0, 3, 6}) + "camera" + Bytes({(c.Port >> 8) & 0xFF, c.Port & 0xFF})),
         Send(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0})), Expect(GetBytes("/x", c.Host)), Send(kOk)});
    TIdHTTP http(nullptr);
    http.ReadTimeout = kSafetyTimeoutMs;
    TPassThroughIntercept tls(nullptr);
    http.SetIntercept(&tls);
    http.SocksInfo()->Version = svSocks5;
    http.SocksInfo()->Host = "127.0.0.1";
    http.SocksInfo()->Port = proxy.Port();
    TMemoryStream body;
    http.GetToStream(c.URL, body);
    Finish(proxy);
    EXPECT_EQ(body.DataString(), "ok");
    EXPECT_EQ(http.Port, c.Port);
  }
}

// The port text ends where the path, the query or the fragment begins.
TEST_F(HttpTest, AuthorityEndsAtQueryOrFragment) {
  FakeServer server({Expect(GetBytes("/?x=1")), Send(kOk), Expect(GetBytes("/")), Send(kOk)});
  const std::string authority = "http://127.0.0.1:" + std::to_string(server.Port());
  EXPECT_EQ(Get(authority + "?x=1"), "ok");
  EXPECT_EQ(Get(authority + "#frag"), "ok");
  Finish(server);
  EXPECT_EQ(Connects, 1);
}

TEST_F(HttpTest, UrlWithBadPortOrUserInformationIsRefusedBeforeConnecting) {
  struct Case {
    std::string URL;
    std::string Named; // the host part the message must name
  };
  const Case cases[] = {
      {"http://127.0.0.1:80x/a", "127.0.0.1:80x"},
      {"http://127.0.0.1:0/a", "127.0.0.1:0"},
      {"http://127.0.0.1:65536/a", "127.0.0.1:65536"},
      {"http://127.0.0.1:4294967376/a", "127.0.0.1:4294967376"},
      {"http://127.0.0.1:-1/a", "127.0.0.1:-1"},
      {"http://127.0.0.1: 80/a", "127.0.0.1: 80"},
      {"http://user:s3cret@127.0.0.1:1/a", "127.0.0.1:1"},
      {"http://user@127.0.0.1/a", "127.0.0.1"},
      {"http://user:s3cret@127.0.0.1?x", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.URL);
    try {
      Get(c.URL);
      ADD_FAILURE() << "nothing raised";
    } catch (const EIdHTTPURLInvalid& e) {
      EXPECT_NE(e.Message.find('"' + c.Named + '"'), std::string::npos) << e.Message;
      EXPECT_EQ(e.Message.find("s3cret"), std::string::npos) << e.Message;
    }
    EXPECT_EQ(Connects, 0);
  }
}

// ---------------------------------------------------------------- keeping the connection

TEST_F(HttpTest, UrlWithPortReusesTheConnection) {
  FakeServer server({Expect(GetBytes("/a")), Send(kOk), Expect(GetBytes("/b")), Send(kOk)});
  EXPECT_EQ(Get(Url(server, "/a")), "ok");
  EXPECT_EQ(Get(Url(server, "/b")), "ok");
  Finish(server);
  EXPECT_EQ(Connects, 1);
  EXPECT_TRUE(Open());
}

TEST_F(HttpTest, UrlWithoutPortOpensANewConnectionEachTime) {
  auto socks = [] {
    return std::vector<Step>{Expect(Bytes({5, 1, 0})), Send(Bytes({5, 0})),
                             Expect(Bytes({5, 1, 0, 3, 6}) + "camera" + Bytes({0, 80})),
                             Send(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0}))};
  };
  std::vector<Step> script = socks();
  script.push_back(Expect(GetBytes("/a", "camera")));
  script.push_back(Send(kOk));
  script.push_back(Accept());
  for (Step& s : socks())
    script.push_back(s);
  script.push_back(Expect(GetBytes("/a", "camera")));
  script.push_back(Send(kOk));
  FakeServer proxy(script);
  Http.SocksInfo()->Version = svSocks5;
  Http.SocksInfo()->Host = "127.0.0.1";
  Http.SocksInfo()->Port = proxy.Port();
  EXPECT_EQ(Get("http://camera/a"), "ok");
  EXPECT_EQ(Get("http://camera/a"), "ok");
  Finish(proxy);
  EXPECT_EQ(Connects, 2);
  EXPECT_EQ(proxy.ReceivedPerConnection().size(), 2u);
}

TEST_F(HttpTest, ConnectionClosedAfterOldVersionOrCloseHeader) {
  struct Case {
    const char* Name;
    TIdHTTPProtocolVersion Version;
    std::string Answer;
  };
  const Case cases[] = {
      {"1.0 answer", pv1_1, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"Connection: close", pv1_1,
       "HTTP/1.1 200 OK\r\nConnection:  cLoSe \r\nContent-Length: 2\r\n\r\nok"},
      {"close in a list", pv1_1,
       "HTTP/1.1 200 OK\r\nConnection: x, close\r\nContent-Length: 2\r\n\r\nok"},
      {"1.0 request", pv1_0, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string version = c.Version == pv1_0 ? "1.0" : "1.1";
    const std::string request = RequestBytes("GET /a HTTP/" + version);
    FakeServer server(
        {Expect(request), Send(c.Answer), ReadUntilClose(), Accept(), Expect(request), Send(kOk)});
    TIdHTTP http(nullptr);
    http.ProtocolVersion = c.Version;
    TMemoryStream body;
    http.GetToStream(Url(server, "/a"), body);
    EXPECT_EQ(body.DataString(), "ok");
    EXPECT_FALSE(http.SocketHandle->HasSocket());
    http.GetToStream(Url(server, "/a"), body);
    Finish(server);
  }
}

TEST_F(HttpTest, IdleConnectionClosedByTheServerIsReplaced) {
  FakeServer server(
      {Expect(GetBytes("/a")), Send(kOk), Close(), Accept(), Expect(GetBytes("/b")), Send(kOk)});
  EXPECT_EQ(Get(Url(server, "/a")), "ok");
  // The server's close arrives while the connection is idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Get(Url(server, "/b")), "ok");
  Finish(server);
  EXPECT_EQ(Connects, 2);
}

// The server's idle close crosses the next request: it takes the request and
// ends the connection before a byte of the answer. A request that changes
// nothing is sent once more on a new connection; anything else is an error,
// and so is a cut inside an answer or a close on a connection just opened.
TEST_F(HttpTest, RequestCrossingAnIdleCloseIsSentAgainWhenItChangesNothing) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  struct Case {
    const char* Name;
    TIdHTTPVerb Verb;
    std::vector<Step> End; // what the server does instead of answering
    bool SentAgain;
  };
  const Case cases[] = {
      {"GET, close", hvGet, {Close()}, true},
      {"GET, reset", hvGet, {Reset()}, true},
      {"HEAD, close", hvHead, {Close()}, true},
      {"HEAD, reset", hvHead, {Reset()}, true},
      {"POST, close", hvPost, {Close()}, false},
      {"GET, cut inside the answer", hvGet, {Send("HTTP/1.1 200 OK\r\n"), Close()}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string second =
        c.Verb == hvPost
            ? RequestBytes("POST /b HTTP/1.1", kHost, "Content-Length: 1\r\n") + "x"
            : RequestBytes(std::string(c.Verb == hvHead ? "HEAD" : "GET") + " /b HTTP/1.1");
    std::vector<Step> script{Expect(GetBytes("/a")), Send(kOk), Expect(second)};
    script.insert(script.end(), c.End.begin(), c.End.end());
    if (c.SentAgain) {
      script.push_back(Accept());
      script.push_back(Expect(second));
      script.push_back(Send(c.Verb == hvHead ? head : kOk));
    }
    FakeServer server(script);
    TIdHTTP http(nullptr);
    http.ReadTimeout = kSafetyTimeoutMs;
    int connects = 0;
    http.OnConnected = [&connects](TObject*) { ++connects; };
    TMemoryStream body;
    http.GetToStream(Url(server, "/a"), body);
    TStringStream source("x");
    body.Clear();
    if (c.SentAgain) {
      http.PerformRequest(c.Verb, Url(server, "/b"), &source, &body);
      EXPECT_EQ(body.DataString(), c.Verb == hvHead ? "" : "ok");
      EXPECT_EQ(connects, 2);
    } else {
      EXPECT_ANY_THROW(http.PerformRequest(c.Verb, Url(server, "/b"), &source, &body));
      EXPECT_EQ(connects, 1);
    }
    Finish(server);
  }

  SCOPED_TRACE("close on a new connection");
  FakeServer server({Expect(GetBytes("/a")), Close()});
  EXPECT_THROW(Get(Url(server, "/a")), EIdConnClosedGracefully);
  Finish(server);
  EXPECT_EQ(Connects, 1);
}

// ---------------------------------------------------------------- body framing

struct BodyCase {
  const char* Name;
  std::string Answer;
  std::string Body;
  bool Kept;
};

const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kTwoChunks = "1a\r\n" + kAlphabet + "\r\n10\r\n" + kHex16 + "\r\n0\r\n\r\n";

const BodyCase BodyCases[] = {
    {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", true},
    {"length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", true},
    {"chunked", kChunked + kTwoChunks, kAlphabet + kHex16, true},
    {"extension after a blank", kChunked + "1a ; name=value\r\n" + kAlphabet + "\r\n0\r\n\r\n",
     kAlphabet, true},
    {"extension without a blank", kChunked + "1a;name=value\r\n" + kAlphabet + "\r\n0\r\n\r\n",
     kAlphabet, true},
    {"leading zeros", kChunked + "000000000000000000001\r\nx\r\n0\r\n\r\n", "x", true},
    {"Chunked in capitals", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n" + kTwoChunks,
     kAlphabet + kHex16, true},
    {"chunked last in a list",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nzip\r\n0\r\n\r\n", "zip",
     true},
    {"trailer", kChunked + "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", "abc", true},
    {"until close", "HTTP/1.1 200 OK\r\n\r\nuntil close", "until close", false},
    {"coding other than chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw", "raw",
     false},
};

// However the answer is cut into receives, the body is the same and a kept
// connection is in step for the next request.
TEST_F(HttpTest, BodyFramingAtEverySplit) {
  for (const BodyCase& c : BodyCases) {
    for (size_t split = 1; split < c.Answer.size(); ++split) {
      SCOPED_TRACE(std::string(c.Name) + ", split at " + std::to_string(split));
      std::vector<Step> script{Expect(GetBytes("/b")), Send(c.Answer.substr(0, split)), SleepMs(1),
                               Send(c.Answer.substr(split))};
      if (c.Kept) {
        script.push_back(Expect(GetBytes("/next")));
        script.push_back(Send(kOk));
      } else {
        script.push_back(Close());
      }
      FakeServer server(script);
      ASSERT_EQ(Get(Url(server, "/b")), c.Body);
      EXPECT_EQ(Open(), c.Kept);
      if (c.Kept) {
        EXPECT_EQ(Get(Url(server, "/next")), "ok");
      }
      Finish(server);
    }
  }
}

std::string RandomBytes(size_t ACount, unsigned ASeed) {
  std::string s(ACount, '\0');
  unsigned x = ASeed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Large bodies go into a memory stream partly in place; whatever the receives
// look like, every byte lands where it belongs.
TEST_F(HttpTest, LargeBodiesArriveIntactHoweverTheyAreCut) {
  const std::string body = RandomBytes(200003, 3);
  const std::string chunked = "186a0\r\n" + body.substr(0, 100000) + "\r\n186a3\r\n" +
                              body.substr(100000) + "\r\n0\r\n\r\n";
  for (size_t piece : {1000u, 4095u, 40000u}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    FakeServer server({Expect(GetBytes("/length")),
                       Send("HTTP/1.1 200 OK\r\nContent-Length: 200003\r\n\r\n"),
                       SendInPieces(body, piece, 1), Expect(GetBytes("/chunked")), Send(kChunked),
                       SendInPieces(chunked, piece, 1)});
    EXPECT_TRUE(Get(Url(server, "/length")) == body);
    EXPECT_TRUE(Get(Url(server, "/chunked")) == body);
    Finish(server);
  }
}

TEST_F(HttpTest, ChunkedBodyNotifiesItsStartOnce) {
  FakeServer server({Expect(GetBytes("/c")), Send(kChunked + kTwoChunks)});
  Strings texts;
  Http.OnStatus = [&texts](TObject*, TIdStatus s, const std::string& t) {
    if (s == stText)
      texts.push_back(t);
  };
  EXPECT_EQ(Get(Url(server, "/c")), kAlphabet + kHex16);
  Finish(server);
  EXPECT_EQ(texts, Strings{"Chunk Started"});
}

TEST_F(HttpTest, BadChunkingFailsAndClosesTheConnection) {
  struct Case {
    const char* Name;
    std::string Chunks;
  };
  const Case cases[] = {
      {"not hexadecimal", "zz\r\n"},
      {"empty size line", "\r\n"},
      {"16 digits overflow the limit", "1000000000000000\r\n"},
      {"size line without an end", std::string(IdMaxChunkSizeLineLength + 10, '1')},
      {"data longer than its size", "3\r\nabcX\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeServer server({Expect(GetBytes("/c")), Send(kChunked + c.Chunks), ReadUntilClose()});
    EXPECT_THROW(Get(Url(server, "/c")), EIdHTTPChunkInvalid);
    EXPECT_FALSE(Open());
    Finish(server);
  }
}

TEST_F(HttpTest, ChunkedWithContentLengthIsChunkedAndNotKept) {
  FakeServer server(
      {Expect(GetBytes("/c")),
       Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nhello\r\n0\r\n\r\n"),
       ReadUntilClose()});
  EXPECT_EQ(Get(Url(server, "/c")), "hello");
  EXPECT_FALSE(Open());
  Finish(server);
}

TEST_F(HttpTest, AnswersWithoutBodyEndAtTheirHeaderBlock) {
  struct Case {
    TIdHTTPVerb Verb;
    std::string Answer;
    int Code;
    bool Raises;
  };
  const Case cases[] = {
      {hvHead, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 200, false},
      {hvHead, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200, false},
      {hvGet, "HTTP/1.1 204 No Content\r\n\r\n", 204, false},
      {hvGet, "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n", 304, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Answer);
    const std::string word = c.Verb == hvHead ? "HEAD" : "GET";
    FakeServer server({Expect(RequestBytes(word + " /x HTTP/1.1")), Send(c.Answer),
                       Expect(GetBytes("/next")), Send(kOk)});
    Body.Clear();
    auto run = [&] { Http.PerformRequest(c.Verb, Url(server, "/x"), nullptr, &Body); };
    if (c.Raises)
      EXPECT_EQ(ReplyError(run).ReplyNumber, c.Code);
    else
      run();
    EXPECT_EQ(Http.ResultCode, c.Code);
    EXPECT_EQ(Body.Size(), 0);
    EXPECT_TRUE(Open());
    EXPECT_EQ(Get(Url(server, "/next")), "ok");
    Finish(server);
  }
}

TEST_F(HttpTest, HeadGivesTheFieldsOnly) {
  FakeServer server(
      {Expect(RequestBytes("HEAD /x HTTP/1.1")),
       Send("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: image/jpeg\r\n\r\n"),
       Expect(GetBytes("/next")), Send(kOk)});
  Http.Head(Url(server, "/x"));
  EXPECT_EQ(Http.ResponseInfo->ContentLength, 1234);
  EXPECT_EQ(Http.ResponseInfo->ContentType, "image/jpeg");
  EXPECT_EQ(Get(Url(server, "/next")), "ok");
  Finish(server);
}

TEST_F(HttpTest, InterimAnswersAreDropped) {
  FakeServer server(
      {Expect(GetBytes("/i")),
       Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
            "HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 2\r\n\r\nok")});
  EXPECT_EQ(Get(Url(server, "/i")), "ok");
  Finish(server);
  EXPECT_EQ(Http.ResultCode, 200);
  EXPECT_EQ(Http.ResponseInfo->ExtraHeaders()->Text(), "X-Final: yes\r\n");
}

TEST_F(HttpTest, BodyWithoutStreamIsNotReadAndTheConnectionNotKept) {
  FakeServer server({Expect(GetBytes("/x")),
                     Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"), ReadUntilClose(),
                     Accept(), Expect(GetBytes("/y")), Send(kOk)});
  Http.GetToStream(Url(server, "/x"), nullptr);
  EXPECT_FALSE(Open());
  EXPECT_EQ(Get(Url(server, "/y")), "ok");
  Finish(server);
}

TEST_F(HttpTest, InvalidContentLengthFailsAndCloses) {
  for (const std::string& lines :
       {std::string("Content-Length: -1\r\n"), std::string("Content-Length: five\r\n"),
        std::string("Content-Length: 5\r\nContent-Length: 6\r\n")}) {
    SCOPED_TRACE(lines);
    FakeServer server({Expect(GetBytes("/x")), Send("HTTP/1.1 200 OK\r\n" + lines + "\r\nhello!"),
                       ReadUntilClose()});
    EXPECT_THROW(Get(Url(server, "/x")), EIdHTTPContentLengthInvalid);
    EXPECT_FALSE(Open());
    Finish(server);
  }
}

// The request's writes are marked as having more to follow; whatever happens,
// the mark must not outlive the request, or later writes on the connection
// would be held back by the socket.
TEST_F(HttpTest, MoreToSendNeverOutlivesTheRequest) {
  {
    FakeServer server(
        {ReadUntil("\r\n\r\n"), Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
    EXPECT_EQ(Get(Url(server, "/x")), "ok");
    EXPECT_FALSE(Http.MoreToSend);
    Finish(server);
  }
  {
    FakeServer server({ReadUntil("\r\n\r\n"), Reset()});
    EXPECT_ANY_THROW(Get(Url(server, "/x")));
    EXPECT_FALSE(Http.MoreToSend);
    Finish(server);
  }
}

// ---------------------------------------------------------------- cut answers, limits, time

TEST_F(HttpTest, CloseBeforeTheAnswerDiffersFromCloseInsideIt) {
  struct Case {
    std::string Sent;
    bool Incomplete;
  };
  for (const Case& c :
       {Case{"", false}, Case{"HTTP/1.1 2", true}, Case{"HTTP/1.1 200 OK\r\nContent-Le", true},
        Case{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
        Case{kChunked + "5\r\nabc", true}}) {
    SCOPED_TRACE(c.Sent);
    FakeServer server({Expect(GetBytes("/x")), Send(c.Sent), Close()});
    if (c.Incomplete)
      EXPECT_THROW(Get(Url(server, "/x")), EIdHTTPAnswerIncomplete);
    else
      EXPECT_THROW(Get(Url(server, "/x")), EIdConnClosedGracefully);
    EXPECT_FALSE(Open());
    Finish(server);
  }
}

// The header block of an answer: status line, header lines, empty line, each
// line end counted as two bytes; APad makes it exactly ASize bytes.
std::string HeaderBlockOfSize(size_t ASize) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
  const size_t fixed = head.size() + 2 + 2;
  return head + std::string(ASize - fixed, 'p') + "\r\n\r\n";
}

TEST_F(HttpTest, HeaderBlockLimit) {
  Http.MaxHeaderSize = 200;
  FakeServer fits({Expect(GetBytes("/x")), Send(HeaderBlockOfSize(200) + "ok")});
  EXPECT_EQ(Get(Url(fits, "/x")), "ok");
  Finish(fits);

  FakeServer tooLarge(
      {Expect(GetBytes("/x")), Send(HeaderBlockOfSize(201) + "ok"), ReadUntilClose()});
  try {
    Get(Url(tooLarge, "/x"));
    ADD_FAILURE() << "nothing raised";
  } catch (const EIdHTTPHeaderTooLarge& e) {
    EXPECT_EQ(e.Message, "Response header block larger than 200 bytes.");
  }
  EXPECT_FALSE(Open());
  Finish(tooLarge);

  // Interim answers count towards the block of the answer they precede.
  std::string interims;
  for (int i = 0; i < 10; ++i)
    interims += "HTTP/1.1 100 Continue\r\n\r\n";
  FakeServer endless({Expect(GetBytes("/x")), Send(interims + kOk), ReadUntilClose()});
  EXPECT_THROW(Get(Url(endless, "/x")), EIdHTTPHeaderTooLarge);
  Finish(endless);
}

TEST_F(HttpTest, HeaderLineWithoutEndIsRefusedAtTheDefaultLimit) {
  FakeServer server(
      {Expect(GetBytes("/x")),
       Send("HTTP/1.1 200 OK\r\nX-Endless: " + std::string(IdDefaultMaxHeaderSize + 1000, 'a'))});
  EXPECT_THROW(Get(Url(server, "/x")), EIdHTTPHeaderTooLarge);
  EXPECT_FALSE(Open());
  EXPECT_EQ(Http.MaxLineLength, 0); // the caller's setting is back
}

TEST_F(HttpTest, ReadTimeoutClosesTheConnection) {
  Http.ReadTimeout = 50;
  for (const std::string& sent :
       {std::string(), std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")}) {
    SCOPED_TRACE(sent);
    FakeServer server({Expect(GetBytes("/x")), Send(sent), ReadUntilClose()});
    EXPECT_THROW(Get(Url(server, "/x")), EIdReadTimeout);
    EXPECT_FALSE(Open());
    Finish(server);
  }
}

// ---------------------------------------------------------------- refusals before writing

TEST_F(HttpTest, LineBreakingCharactersAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* Name;
    std::string Path;
    std::function<void(TIdHTTP&)> Setup;
  };
  const Case cases[] = {
      {"LF in the target", "/a\nb", [](TIdHTTP&) {}},
      {"CR in the query", "/a?x=\rInjected: 1", [](TIdHTTP&) {}},
      {"NUL in the target", std::string("/a\0b", 4), [](TIdHTTP&) {}},
      {"LF in a field", "/a", [](TIdHTTP& h) { h.Request->UserAgent = "x\nEvil: 1"; }},
      {"CR in an extra header", "/a",
       [](TIdHTTP& h) { h.Request->ExtraHeaders()->Add("X-A: 1\rEvil: 1"); }},
      {"NUL in a field", "/a", [](TIdHTTP& h) { h.Request->Referer = std::string("r\0", 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeServer server({ReadUntilClose()});
    TIdHTTP http(nullptr);
    int connects = 0;
    http.OnConnected = [&connects](TObject*) { ++connects; };
    c.Setup(http);
    TMemoryStream body;
    EXPECT_THROW(http.GetToStream(Url(server, c.Path), body), EIdHTTPHeaderInvalid);
    http.CloseConnection();
    if (connects == 0)
      continue; // refused before connecting
    Finish(server);
    EXPECT_EQ(server.Received(), "");
  }
  TIdHTTP http(nullptr);
  TMemoryStream body;
  EXPECT_THROW(http.GetToStream(std::string("http://ho\rst:1/x"), body), EIdHTTPHeaderInvalid);
  EXPECT_FALSE(http.SocketHandle->HasSocket());
}

TEST_F(HttpTest, SecureUrlWithoutSslInterceptIsRefusedBeforeConnecting) {
  Strings status;
  Http.OnStatus = [&status](TObject*, TIdStatus, const std::string& t) { status.push_back(t); };
  EXPECT_THROW(Get("https://127.0.0.1:1/x"), EIdInterceptPropInvalid);
  EXPECT_EQ(Connects, 0);
  EXPECT_EQ(status, Strings{});
}

// ---------------------------------------------------------------- errors

TEST_F(HttpTest, ErrorStatusBodyIsReadThenRaised) {
  FakeServer server({Expect(GetBytes("/missing")),
                     Send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!"),
                     Expect(GetBytes("/next")), Send(kOk)});
  const EIdProtocolReplyError e = ReplyError([&] { Get(Url(server, "/missing")); });
  EXPECT_EQ(e.ReplyNumber, 404);
  EXPECT_EQ(e.Message, "404 Not Found");
  EXPECT_EQ(Body.DataString(), "not here!");
  EXPECT_EQ(Http.RedirectDepth, 0);
  EXPECT_EQ(Get(Url(server, "/next")), "ok");
  Finish(server);
}

TEST_F(HttpTest, StatusLineThatIsNotHttpFailsAndCloses) {
  for (const std::string line :
       {"HTP/1.1 200 OK", "HTTPER/1.1 200 OK", "http/1.1 200 OK", "HTTP/1.1 abc OK",
        "HTTP/11 200 OK", "HTTP/1.1 20 OK", "HTTP/1.1 2000 OK", "HTTP/1.1  200 OK", "200 OK",
        "HTTP/1.1 200\tOK"}) {
    SCOPED_TRACE(line);
    FakeServer server(
        {Expect(GetBytes("/x")), Send(line + "\r\nContent-Length: 2\r\n\r\nok"), ReadUntilClose()});
    EXPECT_THROW(Get(Url(server, "/x")), EIdHTTPStatusInvalid);
    EXPECT_FALSE(Open());
    Finish(server);
  }
  // A reason phrase may be missing altogether.
  FakeServer server({Expect(GetBytes("/x")), Send("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok")});
  EXPECT_EQ(Get(Url(server, "/x")), "ok");
  EXPECT_EQ(Http.ResultText, "200");
  Finish(server);
}

// Nothing after a 101 could be read as HTTP, and no request of ours asked
// for another protocol.
TEST_F(HttpTest, UnaskedProtocolSwitchFailsAndCloses) {
  FakeServer server({Expect(GetBytes("/x")),
                     Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n"
                          "Connection: Upgrade\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"),
                     ReadUntilClose()});
  EXPECT_THROW(Get(Url(server, "/x")), EIdHTTPStatusInvalid);
  EXPECT_FALSE(Open());
  Finish(server);
}

// A stated length is no promise of data: a hostile length reserves nothing
// huge and overflows nothing, and whenever an answer is cut the stream ends
// at the last byte that really arrived.
TEST_F(HttpTest, CutOrHostileLengthLeavesOnlyTheBytesReceived) {
  struct Case {
    const char* Name;
    std::string Answer;
    std::string Body;
  };
  const Case cases[] = {
      {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
       "0123456789"},
      {"largest length", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nabc",
       "abc"},
      {"largest chunk", kChunked + "FFFFFFFFFFFFFFF\r\nabc", "abc"},
      {"chunk cut short", kChunked + "3\r\nabc\r\n400\r\ndef", "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeServer server({Expect(GetBytes("/x")), Send(c.Answer), Close()});
    TMemoryStream body;
    body.WriteBuffer("pre", 3); // the body goes after what the caller has
    EXPECT_THROW(Http.GetToStream(Url(server, "/x"), body), EIdHTTPAnswerIncomplete);
    EXPECT_EQ(body.DataString(), "pre" + c.Body);
    EXPECT_EQ(body.Position(), body.Size());
    EXPECT_FALSE(Open());
    Finish(server);
  }
}

// ---------------------------------------------------------------- redirects

TEST_F(HttpTest, RedirectIsFollowedAndTheFinalAnswerIsTheResult) {
  FakeServer server({Expect(GetBytes("/old")),
                     Send("HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 20\r\n\r\n"
                          "a long redirect body"),
                     Expect(GetBytes("/new")),
                     Send("HTTP/1.1 200 OK\r\nServer: final\r\nContent-Length: 5\r\n\r\nfinal")});
  Http.HandleRedirects = true;
  EXPECT_EQ(Get(Url(server, "/old")), "final");
  Finish(server);
  EXPECT_EQ(Http.ResultCode, 200);
  EXPECT_EQ(Http.ResponseInfo->Server, "final");
  EXPECT_EQ(Http.RedirectDepth, 0);
  EXPECT_EQ(Connects, 1);
}

// A redirect's page that runs until the close is not waited for when the
// redirect is followed: the server below announces its close and keeps the
// socket open, which would cost the whole read time-out.
TEST_F(HttpTest, RedirectPageThatRunsUntilTheCloseIsNotWaitedFor) {
  FakeServer target({Expect(GetBytes("/b")), Send(kOk)});
  FakeServer server({Expect(GetBytes("/a")),
                     Send("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" +
                          std::to_string(target.Port()) + "/b\r\nConnection: close\r\n\r\nmoved")});
  Http.HandleRedirects = true;
  Http.ReadTimeout = 1000;
  EXPECT_EQ(Get(Url(server, "/a")), "ok");
  Finish(server);
  Finish(target);

  SCOPED_TRACE("not followed: the page is the answer");
  FakeServer kept(
      {Expect(GetBytes("/a")), Send("HTTP/1.1 302 Found\r\nLocation: /b\r\n\r\nmoved"), Close()});
  Http.OnRedirect = [](TObject*, std::string&, int32_t&, bool& AHandled) { AHandled = false; };
  EXPECT_EQ(Get(Url(kept, "/a")), "moved");
  EXPECT_EQ(Body.Position(), 0);
  EXPECT_EQ(Http.ResultCode, 302);
  Finish(kept);
}

TEST_F(HttpTest, RedirectChainStopsAtTheDepthLimit) {
  std::vector<Step> script;
  for (int i = 1; i <= 3; ++i) {
    script.push_back(Expect(GetBytes("/" + std::to_string(i))));
    script.push_back(Send("HTTP/1.1 302 Found\r\nLocation: /" + std::to_string(i + 1) +
                          "\r\nContent-Length: 0\r\n\r\n"));
  }
  FakeServer server(script);
  Http.HandleRedirects = true;
  Http.RedirectMaximum = 3;
  Strings seen;
  Http.OnRedirect = [&seen](TObject*, std::string& dest, int32_t& n, bool&) {
    seen.push_back(dest + " at " + std::to_string(n));
  };
  Get(Url(server, "/1"));
  Finish(server);
  const std::string base = Url(server, "");
  EXPECT_EQ(seen, (Strings{base + "/2 at 1", base + "/3 at 2", base + "/4 at 3"}));
  EXPECT_EQ(Http.ResultCode, 302);
  EXPECT_EQ(Http.ResponseInfo->Location, base + "/4");
  EXPECT_EQ(Http.RedirectDepth, 0);
}

TEST_F(HttpTest, RedirectHandlerDecides) {
  FakeServer refused(
      {Expect(GetBytes("/old")),
       Send("HTTP/1.1 301 Moved\r\nLocation: /new\r\nContent-Length: 5\r\n\r\nmoved")});
  Http.HandleRedirects = true;
  Http.OnRedirect = [](TObject*, std::string&, int32_t&, bool& handled) { handled = false; };
  EXPECT_EQ(Get(Url(refused, "/old")), "moved");
  EXPECT_EQ(Body.Position(), 0);
  EXPECT_EQ(Http.ResultCode, 301);
  Finish(refused);

  FakeServer changed({Expect(GetBytes("/old")),
                      Send("HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n"),
                      Expect(GetBytes("/elsewhere")), Send(kOk)});
  Http.OnRedirect = [](TObject*, std::string& dest, int32_t& n, bool&) {
    dest = "/elsewhere";
    n = 99; // has no effect
  };
  EXPECT_EQ(Get(Url(changed, "/old")), "ok");
  Finish(changed);
}

TEST_F(HttpTest, RedirectNotHandledRaises) {
  struct Case {
    std::string Answer;
    int Code;
    bool HandleRedirects;
  };
  const Case cases[] = {
      {"HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n", 302, false},
      // Nothing to follow.
      {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 302, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Answer);
    FakeServer server(
        {Expect(GetBytes("/x")), Send(c.Answer), Expect(GetBytes("/next")), Send(kOk)});
    Http.HandleRedirects = c.HandleRedirects;
    EXPECT_EQ(ReplyError([&] { Get(Url(server, "/x")); }).ReplyNumber, c.Code);
    EXPECT_EQ(Http.RedirectDepth, 0);
    EXPECT_EQ(Get(Url(server, "/next")), "ok");
    Finish(server);
  }
}

// The page of a followed redirect is no part of the answer that failed after it.
TEST_F(HttpTest, FailedFollowLeavesNoRedirectPage) {
  FakeServer server({Expect(GetBytes("/old")),
                     Send("HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 12\r\n\r\n"
                          "moved page!!"),
                     Expect(GetBytes("/new")), Send("HTTP/1.1 200 OK\r\nContent-Le"), Close()});
  Http.HandleRedirects = true;
  EXPECT_THROW(Get(Url(server, "/old")), EIdHTTPAnswerIncomplete);
  EXPECT_EQ(Body.DataString(), "");
  Finish(server);
}

// Only a 3xx other than 304 redirects: a Location on any other answer is kept
// as sent and changes nothing else.
TEST_F(HttpTest, LocationOnAnAnswerThatIsNoRedirectIsOnlyKept) {
  struct Case {
    int Code;
    bool Raises;
  };
  Http.HandleRedirects = true;
  int redirects = 0;
  Http.OnRedirect = [&redirects](TObject*, std::string&, int32_t&, bool&) { ++redirects; };
  for (const Case& c : {Case{200, false}, Case{201, false}, Case{404, true}, Case{500, true}}) {
    SCOPED_TRACE(c.Code);
    FakeServer server({Expect(GetBytes("/x")),
                       Send("HTTP/1.1 " + std::to_string(c.Code) +
                            " Status\r\nLocation: /elsewhere\r\nContent-Length: 4\r\n\r\npage"),
                       Expect(GetBytes("/next")), Send(kOk)});
    if (c.Raises)
      EXPECT_EQ(ReplyError([&] { Get(Url(server, "/x")); }).ReplyNumber, c.Code);
    else
      Get(Url(server, "/x"));
    EXPECT_EQ(Body.DataString(), "page");
    EXPECT_EQ(Http.ResultCode, c.Code);
    EXPECT_EQ(Http.ResponseInfo->Location, "/elsewhere");
    EXPECT_EQ(Get(Url(server, "/next")), "ok");
    Finish(server);
  }
  EXPECT_EQ(redirects, 0);
}

// A server that redirects forever meets the limit, however high it is set,
// and never the end of the stack: the client runs on a small stack here, so
// one frame per redirect would overflow it long before the limit.
TEST_F(HttpTest, EndlessRedirectsEndAtTheLimitNotInTheStack) {
  constexpr int kHops = 3000;
  FakeServer server({Custom([](Link& ALink) {
    std::string pending;
    for (;;) {
      const std::string got = ALink.ReadSome();
      if (got.empty())
        return;
      pending += got;
      for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
        pending.erase(0, end + 4);
        if (!ALink.Send("HTTP/1.1 302 Found\r\nLocation: /r\r\nContent-Length: 0\r\n\r\n"))
          return;
      }
    }
  })});
  Http.HandleRedirects = true;
  Http.RedirectMaximum = kHops;
  int32_t lastNumber = 0;
  Http.OnRedirect = [&lastNumber](TObject*, std::string&, int32_t& n, bool&) { lastNumber = n; };
  const std::string url = Url(server, "/r");
  auto run = [this, &url] { Get(url); };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto body = [](void* AArg) -> void* {
    (*static_cast<decltype(run)*>(AArg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &run), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(Http.ResultCode, 302);
  EXPECT_EQ(lastNumber, kHops);
  EXPECT_EQ(Http.RedirectDepth, 0);
  EXPECT_EQ(Connects, 1);
}

// Blanks around a Location are dropped; a blank, a control byte or a byte
// above 0x7E inside it never reaches the request line raw.
TEST_F(HttpTest, LocationIsMadeSafeForTheRequestLine) {
  FakeServer server({Expect(GetBytes("/x")),
                     Send("HTTP/1.1 302 Found\r\nLocation: \t /a b\tc\x7F\x01\xC3\xA9%41 \t\r\n"
                          "Content-Length: 0\r\n\r\n"),
                     Expect(GetBytes("/a%20b%09c%7F%01%C3%A9%41")), Send(kOk)});
  Http.HandleRedirects = true;
  EXPECT_EQ(Get(Url(server, "/x")), "ok");
  Finish(server);
}

// Whether a redirect is followed, refused by the handler or stopped by the
// limit, the handler and ResponseInfo see the same target: made safe and
// resolved against the request's URL.
TEST_F(HttpTest, HandlerAndResponseInfoSeeTheSameLocation) {
  struct Case {
    const char* Name;
    bool Follow;   // HandleRedirects
    bool Accept;   // the handler's verdict
    bool Followed; // a second request goes out
    bool Raises;
  };
  const Case cases[] = {
      {"followed", true, true, true, false},
      {"refused while following", true, false, false, false},
      {"accepted without following", false, true, false, false},
      {"refused without following", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<Step> script{
        Expect(GetBytes("/d/x")),
        Send("HTTP/1.1 302 Found\r\nLocation: n w\r\nContent-Length: 0\r\n\r\n")};
    if (c.Followed) {
      script.push_back(Expect(GetBytes("/d/n%20w")));
      script.push_back(Send(kOk));
    }
    FakeServer server(script);
    Strings seen;
    Http.HandleRedirects = c.Follow;
    Http.OnRedirect = [&](TObject*, std::string& dest, int32_t&, bool& handled) {
      seen = {dest, Http.ResponseInfo->Location};
      handled = c.Accept;
    };
    if (c.Raises)
      EXPECT_EQ(ReplyError([&] { Get(Url(server, "/d/x")); }).ReplyNumber, 302);
    else
      Get(Url(server, "/d/x"));
    Finish(server);
    const std::string resolved = Url(server, "/d/n%20w");
    EXPECT_EQ(seen, (Strings{resolved, resolved}));
    if (!c.Followed) {
      EXPECT_EQ(Http.ResponseInfo->Location, resolved);
    }
  }
}

TEST(ResolveLocation, AgainstTheRequestUrl) {
  const std::string base = "http://h:8/a/b/img.cgi?x=1/2";
  struct Case {
    std::string Location;
    std::string Expected;
  };
  for (const Case& c : {
           Case{"snap.jpg", "http://h:8/a/b/snap.jpg"},
           Case{"../x", "http://h:8/a/x"},
           Case{"../../../x", "http://h:8/x"},
           Case{"./c/../d?q", "http://h:8/a/b/d?q"},
           Case{"//other/x", "http://other/x"},
           Case{"/abs", "http://h:8/abs"},
           Case{"/a/./b/../c", "http://h:8/a/c"},
           Case{"?q=1", "http://h:8/a/b/img.cgi?q=1"},
           Case{"#top", "http://h:8/a/b/img.cgi?x=1/2"},
           Case{"x#top", "http://h:8/a/b/x"},
           Case{"HTTPS://o:9/p", "HTTPS://o:9/p"},
       }) {
    EXPECT_EQ(ResolveLocation(base, c.Location), c.Expected) << c.Location;
  }
  EXPECT_EQ(ResolveLocation("http://h", "x"), "http://h/x");
}

TEST_F(HttpTest, RelativeLocationIsResolvedBeforeItIsFollowed) {
  struct Case {
    std::string Location;
    std::string Target;
  };
  Http.HandleRedirects = true;
  for (const Case& c : {Case{"snap.jpg", "/cam/snap.jpg"}, Case{"../x", "/x"},
                        Case{"/abs?y=2", "/abs?y=2"}, Case{"//127.0.0.1:PORT/h", "/h"}}) {
    SCOPED_TRACE(c.Location);
    std::atomic<int> port{0};
    FakeServer server({Expect(GetBytes("/cam/image.cgi?x=1")), SendRedirect(c.Location, port),
                       Expect(GetBytes(c.Target)), Send(kOk)});
    port = server.Port();
    EXPECT_EQ(Get(Url(server, "/cam/image.cgi?x=1")), "ok");
    Finish(server);
  }
}

TEST_F(HttpTest, SeeOtherIsFetchedWithGet) {
  struct Case {
    TIdHTTPVerb Verb;
    int Code;
    std::string Second; // the request line after the redirect
    bool BodyAgain;
  };
  const Case cases[] = {
      {hvPost, 303, "GET /r HTTP/1.1", false},  {hvHead, 303, "HEAD /r HTTP/1.1", false},
      {hvPost, 301, "GET /r HTTP/1.1", false},  {hvPost, 302, "GET /r HTTP/1.1", false},
      {hvHead, 302, "HEAD /r HTTP/1.1", false}, {hvPost, 307, "POST /r HTTP/1.1", true},
      {hvPost, 308, "POST /r HTTP/1.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Second + " after " + std::to_string(c.Code));
    const std::string word = c.Verb == hvPost ? "POST" : "HEAD";
    const std::string first = RequestBytes(word + " /f HTTP/1.1", kHost,
                                           c.Verb == hvPost ? "Content-Length: 3\r\n" : "") +
                              (c.Verb == hvPost ? "abc" : "");
    const std::string second =
        RequestBytes(c.Second, kHost, c.BodyAgain ? "Content-Length: 3\r\n" : "") +
        (c.BodyAgain ? "abc" : "");
    FakeServer server(
        {Expect(first),
         Send("HTTP/1.1 " + std::to_string(c.Code) +
              " Redirect\r\nLocation: /r\r\nContent-Length: 0\r\n\r\n"),
         Expect(second),
         Send(c.Verb == hvHead ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" : kOk)});
    TIdHTTP http(nullptr);
    http.ReadTimeout = kSafetyTimeoutMs;
    http.HandleRedirects = true;
    TStringStream source("abc");
    TMemoryStream body;
    http.PerformRequest(c.Verb, Url(server, "/f"), &source, &body);
    Finish(server);
    EXPECT_EQ(http.ResultCode, 200);
  }
}

// Basic credentials go to the server the caller named, and there only.
TEST_F(HttpTest, CredentialsStayWithTheirServer) {
  const std::string auth = "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n";
  const std::string first = RequestBytes("GET /a HTTP/1.1", kHost, auth);
  struct Case {
    const char* Name;
    std::string Location; // PORT stands for the server's port
    std::string Host;
    bool NewConnection;
    bool Sent;
  };
  const Case cases[] = {
      {"same server", "/b", kHost, false, true},
      {"same server named in full", "http://127.0.0.1:PORT/b", kHost, false, true},
      {"other host name", "http://localhost:PORT/b", "localhost:{port}", true, false},
      {"other scheme", "https://127.0.0.1:PORT/b", kHost, true, false},
  };
  auto client = [](TIdHTTP& AHttp, TIdConnectionIntercept& AIntercept) {
    AHttp.SetIntercept(&AIntercept);
    AHttp.HandleRedirects = true;
    AHttp.Request->Username = "user";
    AHttp.Request->Password = "secret";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::atomic<int> port{0};
    std::vector<Step> script{Expect(first), SendRedirect(c.Location, port)};
    if (c.NewConnection)
      script.push_back(Accept());
    script.push_back(Expect(RequestBytes("GET /b HTTP/1.1", c.Host, c.Sent ? auth : "")));
    script.push_back(Send(kOk));
    FakeServer server(script);
    port = server.Port();
    TIdHTTP http(nullptr);
    TPassThroughIntercept tls(nullptr);
    client(http, tls);
    TMemoryStream body;
    http.GetToStream(Url(server, "/a"), body);
    Finish(server);
    EXPECT_EQ(body.DataString(), "ok");
    EXPECT_EQ(http.Request->Username, "user");
    EXPECT_EQ(http.Request->Password, "secret");
  }

  SCOPED_TRACE("other port");
  FakeServer other({Expect(GetBytes("/b")), Send(kOk)});
  std::atomic<int> port{other.Port()};
  FakeServer server({Expect(first), SendRedirect("http://127.0.0.1:PORT/b", port)});
  TIdHTTP http(nullptr);
  TPassThroughIntercept tls(nullptr);
  client(http, tls);
  TMemoryStream body;
  http.GetToStream(Url(server, "/a"), body);
  Finish(server);
  Finish(other);
  EXPECT_EQ(body.DataString(), "ok");
}

// ---------------------------------------------------------------- POST

TEST_F(HttpTest, PostFromStringListAndStream) {
  TStringList lines{"a=1", "b=2"};
  TStringStream stream("xyz");
  stream.SetPosition(3); // sent from its start all the same
  FakeServer server(
      {Expect(RequestBytes("POST /form HTTP/1.1", kHost, "Content-Length: 10\r\n") +
              "a=1\r\nb=2\r\n"),
       Send(kOk),
       Expect(RequestBytes("POST /form HTTP/1.1", kHost, "Content-Length: 3\r\n") + "xyz"),
       Send(kOk), Expect(GetBytes("/after")), Send(kOk)});
  Http.Post(Url(server, "/form"), lines, &Body);
  EXPECT_EQ(Body.DataString(), "ok");
  Body.Clear();
  Http.Post(Url(server, "/form"), stream, &Body);
  EXPECT_EQ(Body.DataString(), "ok");
  // The request's length belongs to its own exchange.
  EXPECT_EQ(Get(Url(server, "/after")), "ok");
  Finish(server);
}

TEST_F(HttpTest, PostFromAnotherObjectIsRefused) {
  TList notASource;
  EXPECT_THROW(Http.PerformRequest(hvPost, "http://127.0.0.1:1/x", &notASource, &Body),
               EIdObjectTypeNotSupported);
  EXPECT_THROW(Http.PerformRequest(hvPost, "http://127.0.0.1:1/x", nullptr, &Body),
               EIdObjectTypeNotSupported);
  EXPECT_EQ(Connects, 0);
}

// ---------------------------------------------------------------- the secure layer per URL

// Whether the secure layer carries a request follows that request's own URL:
// an http URL after an https one goes in the clear on a connection of its
// own, and an https URL after an http one gets its own secure connection.
TEST_F(HttpTest, EachUrlSchemeSwitchesTheSecureLayer) {
  TPassThroughIntercept tls(nullptr);
  Http.SetIntercept(&tls);
  FakeServer server({Expect(GetBytes("/a")), Send(kOk), Accept(), Expect(GetBytes("/b")), Send(kOk),
                     Accept(), Expect(GetBytes("/c")), Send(kOk)});
  const std::string authority = "127.0.0.1:" + std::to_string(server.Port());
  EXPECT_EQ(Get("https://" + authority + "/a"), "ok");
  const int secureReceives = tls.Receives;
  EXPECT_GT(secureReceives, 0);
  EXPECT_EQ(Get("http://" + authority + "/b"), "ok");
  EXPECT_EQ(tls.Receives, secureReceives);
  EXPECT_FALSE(Http.InterceptEnabled());
  EXPECT_EQ(Get("https://" + authority + "/c"), "ok");
  EXPECT_GT(tls.Receives, secureReceives);
  Finish(server);
  EXPECT_EQ(Connects, 3);
}

// ---------------------------------------------------------------- proxies

TEST_F(HttpTest, ProxyGetsTheAbsoluteTarget) {
  struct Case {
    std::string URL;
    TIdHTTPProtocolVersion Version;
    std::string Line;
    std::string Host;
  };
  const Case cases[] = {
      {"http://camera:8080/a/b?x=1#frag", pv1_1, "GET http://camera:8080/a/b?x=1 HTTP/1.1",
       "camera:8080"},
      {"http://camera/a", pv1_0, "GET http://camera/a HTTP/1.0", "camera"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.URL);
    FakeServer proxy(
        {Expect(RequestBytes(c.Line, c.Host, "Proxy-Authorization: Basic cHU6cHA=\r\n")),
         Send(kOk)});
    TIdHTTP http(nullptr);
    http.ReadTimeout = kSafetyTimeoutMs;
    http.ProtocolVersion = c.Version;
    http.Request->ProxyServer = "127.0.0.1";
    http.Request->ProxyPort = proxy.Port();
    http.Request->ProxyUsername = "pu";
    http.Request->ProxyPassword = "pp";
    TMemoryStream body;
    http.GetToStream(c.URL, body);
    Finish(proxy);
    EXPECT_EQ(body.DataString(), "ok");
    EXPECT_EQ(http.LastHost, "camera");
  }
}

class TunnelTest : public HttpTest {
protected:
  void SetUp() override {
    HttpTest::SetUp();
    Http.SetIntercept(&Tls);
    Http.SetInterceptEnabled(true);
    Http.Request->ProxyServer = "127.0.0.1";
  }
  TPassThroughIntercept Tls{nullptr};
};

// The CONNECT names the target with its port, in its line and in its Host
// line; the request inside the tunnel goes to the origin server itself, so it
// carries the origin form.
TEST_F(TunnelTest, TunnelCarriesTheRequestAfterTheWholeProxyAnswer) {
  struct Case {
    std::string URL;
    int Port;
    std::string Host;
  };
  for (const Case& c : {Case{"https://camera/x", 443, "camera"},
                        Case{"https://camera:8443/x", 8443, "camera:8443"}}) {
    SCOPED_TRACE(c.URL);
    const std::string authority = "camera:" + std::to_string(c.Port);
    FakeServer proxy(
        {Expect("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"),
         Send("HTTP/1.0 200 Connection established\r\nProxy-Agent: test\r\n\r\n"),
         Expect(GetBytes("/x", c.Host)), Send(kOk)});
    Http.Request->ProxyPort = proxy.Port();
    Tls.Receives = 0;
    EXPECT_EQ(Get(c.URL), "ok");
    Finish(proxy);
    EXPECT_TRUE(Http.InterceptEnabled());
    EXPECT_GT(Tls.Receives, 0); // the answer came through the intercept
    EXPECT_EQ(Http.TunnelHost, "camera");
    EXPECT_EQ(Http.TunnelPort, c.Port);
  }
}

// A short numeric form of an address ("127.1") is the address the connect
// reads it as: the request and the CONNECT name that address in full.
TEST_F(HttpTest, ShortNumericHostIsNamedAsTheWholeAddress) {
  for (const char* host : {"127.1", "2130706433", "0x7f.0.0.1"}) {
    SCOPED_TRACE(host);
    FakeServer server({Expect(GetBytes("/x")), Send(kOk)});
    EXPECT_EQ(Get("http://" + std::string(host) + ":" + std::to_string(server.Port()) + "/x"),
              "ok");
    Finish(server);
  }
}

TEST_F(TunnelTest, ShortNumericTargetIsNamedAsTheWholeAddress) {
  FakeServer proxy({Expect("CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n"),
                    Send("HTTP/1.1 200 Connection established\r\n\r\n"),
                    Expect(GetBytes("/x", "127.0.0.1")), Send(kOk)});
  Http.Request->ProxyPort = proxy.Port();
  EXPECT_EQ(Get("https://127.1/x"), "ok");
  Finish(proxy);
}

// The proxy's credentials go on the CONNECT; the origin at the tunnel's end
// never sees them.
TEST_F(TunnelTest, ProxyCredentialsGoOnTheConnectOnly) {
  FakeServer proxy({Expect("CONNECT camera:443 HTTP/1.1\r\nHost: camera:443\r\n"
                           "Proxy-Authorization: Basic cHU6cHA=\r\n\r\n"),
                    Send("HTTP/1.1 200 Connection established\r\n\r\n"),
                    Expect(GetBytes("/x", "camera")), Send(kOk)});
  Http.Request->ProxyPort = proxy.Port();
  Http.Request->ProxyUsername = "pu";
  Http.Request->ProxyPassword = "pp";
  EXPECT_EQ(Get("https://camera/x"), "ok");
  Finish(proxy);
  EXPECT_EQ(Http.Request->ProxyPassword, "pp");
}

// A plain URL after a tunnelled one does not go down the tunnel, and a secure
// one after a plain one does not go to the proxy in the clear.
TEST_F(TunnelTest, PlainAndSecureUrlsThroughOneProxyUseConnectionsOfTheirKind) {
  FakeServer proxy({Expect("CONNECT camera:443 HTTP/1.1\r\nHost: camera:443\r\n\r\n"),
                    Send("HTTP/1.1 200 Connection established\r\n\r\n"),
                    Expect(GetBytes("/a", "camera")), Send(kOk), Accept(),
                    Expect(GetBytes("http://camera/b", "camera")), Send(kOk), Accept(),
                    Expect("CONNECT camera:443 HTTP/1.1\r\nHost: camera:443\r\n\r\n"),
                    Send("HTTP/1.1 200 Connection established\r\n\r\n"),
                    Expect(GetBytes("/c", "camera")), Send(kOk)});
  Http.Request->ProxyPort = proxy.Port();
  EXPECT_EQ(Get("https://camera/a"), "ok");
  const int secureReceives = Tls.Receives;
  EXPECT_EQ(Get("http://camera/b"), "ok");
  EXPECT_EQ(Tls.Receives, secureReceives);
  EXPECT_EQ(Get("https://camera/c"), "ok");
  Finish(proxy);
  EXPECT_EQ(Connects, 3);
}

TEST_F(TunnelTest, RefusedTunnelRaisesAndClosesTheConnection) {
  FakeServer proxy({Expect("CONNECT camera:8443 HTTP/1.1\r\nHost: camera:8443\r\n\r\n"),
                    Send("HTTP/1.1 407 Proxy Authentication Required\r\n"
                         "Proxy-Authenticate: Basic\r\n\r\n"),
                    ReadUntilClose()});
  Http.Request->ProxyPort = proxy.Port();
  const EIdProtocolReplyError e = ReplyError([&] { Get("https://camera:8443/x"); });
  EXPECT_EQ(e.ReplyNumber, 407);
  EXPECT_EQ(e.Message, "407 Proxy Authentication Required");
  EXPECT_EQ(Http.ResultCode, 407);
  EXPECT_TRUE(Http.InterceptEnabled());
  EXPECT_FALSE(Open());
  Finish(proxy);
}

} // namespace
