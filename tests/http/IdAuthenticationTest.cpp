// Logins: challenges parsed from WWW-Authenticate, and the client answering
// a 401 (407) against scripted servers, byte for byte.
#include "http/IdAuthentication.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/IdHTTP.h"
#include "tests/support/FakeServer.h"
#include "transport/IdSSLIntercept.h"

namespace {

using namespace testsupport;
using Strings = std::vector<std::string>;

constexpr int32_t kSafetyTimeoutMs = 10000;

const std::string kAccept = "Accept: text/html, */*\r\n";
const std::string kAgent = "User-Agent: Mozilla/3.0 (compatible; Net Library)\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The worked example of the Digest standard.
const std::string kRealm = "http-auth@example.org";
const std::string kNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
const std::string kCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
const std::string kOpaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";

std::string Challenge(const std::string& AAlgorithm, const std::string& ANonce = kNonce,
                      const std::string& AExtra = "") {
  return "Digest realm=\"" + kRealm + "\", qop=\"auth, auth-int\", algorithm=" + AAlgorithm +
         ", nonce=\"" + ANonce + "\", opaque=\"" + kOpaque + "\"" + AExtra;
}

std::string ExampleAnswer(const std::string& AAlgorithm, const std::string& AResponse,
                          const std::string& ANc = "00000001") {
  return "Authorization: Digest username=\"Mufasa\", realm=\"" + kRealm +
         "\", uri=\"/dir/index.html\", algorithm=" + AAlgorithm + ", nonce=\"" + kNonce +
         "\", nc=" + ANc + ", cnonce=\"" + kCnonce + "\", qop=auth, response=\"" + AResponse +
         "\", opaque=\"" + kOpaque + "\"\r\n";
}
const std::string kMD5Response = "8ca523f5e9506fed4657c9700eebdbec";
const std::string kSHA256Response =
    "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1";

std::string RequestBytes(const std::string& ALine, const std::string& AExtra = "") {
  return ALine + "\r\nHost: 127.0.0.1:{port}\r\n" + kAccept + kAgent + AExtra + "\r\n";
}

std::string Unauthorized(const Strings& AChallenges, const std::string& ABody = "no") {
  std::string out = "HTTP/1.1 401 Unauthorized\r\n";
  for (const std::string& c : AChallenges)
    out += "WWW-Authenticate: " + c + "\r\n";
  return out + "Content-Length: " + std::to_string(ABody.size()) + "\r\n\r\n" + ABody;
}

class AuthTest : public ::testing::Test {
protected:
  void SetUp() override {
    Http.ReadTimeout = kSafetyTimeoutMs;
    Http.Request->Username = "Mufasa";
    Http.Request->Password = "Circle of Life";
    Http.Authentication.Mode = amAny;
    Http.Authentication.CnonceSource = [] { return kCnonce; };
    Http.ProxyAuthentication.CnonceSource = [] { return kCnonce; };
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
  // The next case starts on a fresh connection.
  void Drop() {
    if (Http.SocketHandle->HasSocket())
      Http.CloseConnection();
  }

  TIdHTTP Http{nullptr};
  TMemoryStream Body;
};

int ReplyCode(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const EIdProtocolReplyError& e) {
    return e.ReplyNumber;
  }
  return 0;
}

// ---------------------------------------------------------------- parsing

TEST(AuthChallengeParse, SplitsChallengesAndParameters) {
  struct Case {
    const char* Name;
    Strings Values;
    std::vector<TIdAuthChallenge> Expected;
  };
  const Case cases[] = {
      {"one header, two challenges, comma inside quotes",
       {R"(Basic realm="a, b", Digest realm="x", nonce="n,1", qop="auth,auth-int")"},
       {{"Basic", {{"realm", "a, b"}}, ""},
        {"Digest", {{"realm", "x"}, {"nonce", "n,1"}, {"qop", "auth,auth-int"}}, ""}}},
      {"two headers",
       {"Digest realm=\"x\", nonce=abc", "Basic realm=\"y\""},
       {{"Digest", {{"realm", "x"}, {"nonce", "abc"}}, ""}, {"Basic", {{"realm", "y"}}, ""}}},
      {"escapes and blanks around =",
       {R"(Digest realm = "say \"hi\" \\ o" , nonce="n")"},
       {{"Digest", {{"realm", R"(say "hi" \ o)"}, {"nonce", "n"}}, ""}}},
      {"token68 and bare schemes, empty list items",
       {", Negotiate YWJj==, NTLM,, Basic realm=r"},
       {{"Negotiate", {}, "YWJj=="}, {"NTLM", {}, ""}, {"Basic", {{"realm", "r"}}, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<TIdAuthChallenge> got = ParseAuthChallenges(c.Values);
    ASSERT_EQ(got.size(), c.Expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Scheme, c.Expected[i].Scheme);
      EXPECT_EQ(got[i].Params, c.Expected[i].Params);
      EXPECT_EQ(got[i].Token68, c.Expected[i].Token68);
    }
  }
}

TEST(AuthChallengeParse, RefusesMalformedAndOverlongValues) {
  const Strings bad = {
      "Digest realm=\"open",            // unterminated quoted string
      "Digest realm=\"a\", nonce=",     // parameter without a value
      "Digest realm=\"a\" nonce=\"b\"", // missing comma
      "\"Digest\" realm=x",             // scheme is not a token
      "Digest realm=\"a\x01\"",         // control character in a quoted string
      "Digest realm=x, =y",             // parameter without a name
  };
  for (const std::string& value : bad) {
    SCOPED_TRACE(value);
    EXPECT_THROW(ParseAuthChallenges({value}), EIdHTTPAuthChallengeInvalid);
  }
  const std::string half(IdMaxAuthChallengeLength / 2, 'a');
  EXPECT_NO_THROW(ParseAuthChallenges({"Basic " + half}));
  EXPECT_THROW(ParseAuthChallenges({"Basic " + half, "Basic " + half}),
               EIdHTTPAuthChallengeInvalid);
}

// ---------------------------------------------------------------- answers

// The worked examples: the strongest Digest offered is answered, whichever
// order and header layout the server uses.
TEST_F(AuthTest, AnswersTheStrongestSchemeWithTheWorkedExample) {
  struct Case {
    const char* Name;
    Strings Challenges;
    std::string Answer;
  };
  const Case cases[] = {
      {"MD5 alone", {Challenge("MD5")}, ExampleAnswer("MD5", kMD5Response)},
      {"SHA-256 and MD5 in two headers",
       {Challenge("MD5"), Challenge("SHA-256")},
       ExampleAnswer("SHA-256", kSHA256Response)},
      {"Basic, MD5 and SHA-256 in one header",
       {"Basic realm=\"x\", " + Challenge("SHA-256") + ", " + Challenge("MD5")},
       ExampleAnswer("SHA-256", kSHA256Response)},
      {"Basic only",
       {"Basic realm=\"x\""},
       "Authorization: Basic TXVmYXNhOkNpcmNsZSBvZiBMaWZl\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeServer server({Expect(RequestBytes("GET /dir/index.html HTTP/1.1")),
                       Send(Unauthorized(c.Challenges)),
                       Expect(RequestBytes("GET /dir/index.html HTTP/1.1", c.Answer)), Send(kOk)});
    EXPECT_EQ(Get(Url(server, "/dir/index.html")), "ok");
    Finish(server);
    EXPECT_EQ(Http.ResultCode, 200);
    Drop();
    Http.Authentication.Forget();
  }
}

// A camera polled once a second: after the first login every request carries
// its answer, the nonce counting up, and no 401 comes in between.
TEST_F(AuthTest, NonceIsUsedAgainWithoutAnotherChallenge) {
  FakeServer server(
      {Expect(RequestBytes("GET /dir/index.html HTTP/1.1")), Send(Unauthorized({Challenge("MD5")})),
       Expect(RequestBytes("GET /dir/index.html HTTP/1.1", ExampleAnswer("MD5", kMD5Response))),
       Send(kOk), ReadUntil("\r\n\r\n"), Send(kOk), ReadUntil("\r\n\r\n"), Send(kOk)});
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Get(Url(server, "/dir/index.html")), "ok");
  Finish(server);
  const std::string& all = server.Received();
  size_t requests = 0;
  for (size_t p = all.find("GET "); p != std::string::npos; p = all.find("GET ", p + 1))
    ++requests;
  EXPECT_EQ(requests, 4u);
  EXPECT_NE(all.find("nc=00000002"), std::string::npos);
  EXPECT_NE(all.find("nc=00000003"), std::string::npos);
}

// A server that closes after its 401 gets the answer on a new connection.
TEST_F(AuthTest, AnswerAfterACloseGoesOnANewConnection) {
  std::string refusal = Unauthorized({Challenge("MD5")});
  refusal.insert(refusal.find("\r\n") + 2, "Connection: close\r\n");
  FakeServer server(
      {ReadUntil("\r\n\r\n"), Send(refusal), Close(), Accept(),
       Expect(RequestBytes("GET /dir/index.html HTTP/1.1", ExampleAnswer("MD5", kMD5Response))),
       Send(kOk)});
  EXPECT_EQ(Get(Url(server, "/dir/index.html")), "ok");
  Finish(server);
}

TEST_F(AuthTest, StaleNonceIsAnsweredWithTheNewOne) {
  FakeServer server({ReadUntil("\r\n\r\n"), Send(Unauthorized({Challenge("MD5")})),
                     ReadUntil("\r\n\r\n"), Send(kOk),
                     // the next request's answer is refused only for its old nonce
                     ReadUntil("\r\n\r\n"),
                     Send(Unauthorized({Challenge("MD5", "fresh", ", stale=true")})),
                     ReadUntil("\r\n\r\n"), Send(kOk)});
  EXPECT_EQ(Get(Url(server, "/dir/index.html")), "ok");
  EXPECT_EQ(Get(Url(server, "/dir/index.html")), "ok");
  Finish(server);
  const std::string last = server.Received().substr(server.Received().rfind("GET "));
  EXPECT_NE(last.find("nonce=\"fresh\", nc=00000001"), std::string::npos) << last;
}

// Wrong password: the answer's own 401 is final, also when the server keeps
// calling the nonce stale.
TEST_F(AuthTest, SecondRefusalEndsWith401) {
  const struct {
    const char* Name;
    std::string Second;
    int Requests;
  } cases[] = {
      {"plain", Unauthorized({Challenge("MD5")}), 2},
      {"stale forever", Unauthorized({Challenge("MD5", "n2", ", stale=true")}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<Step> script{ReadUntil("\r\n\r\n"), Send(Unauthorized({Challenge("MD5")}))};
    for (int i = 1; i < c.Requests; ++i) {
      script.push_back(ReadUntil("\r\n\r\n"));
      script.push_back(Send(c.Second));
    }
    FakeServer server(script);
    EXPECT_EQ(ReplyCode([&] { Get(Url(server, "/dir/index.html")); }), 401);
    Finish(server);
    Drop();
    // The refused login is not offered again unasked.
    FakeServer next({Expect(RequestBytes("GET / HTTP/1.1")), Send(kOk)});
    EXPECT_EQ(Get(Url(next, "/")), "ok");
    Finish(next);
    Drop();
  }
}

TEST_F(AuthTest, ModeLimitsTheSchemes) {
  const struct {
    TIdAuthMode Mode;
    std::string Challenge;
    bool Answered;
  } cases[] = {
      {amDigest, "Basic realm=\"x\"", false},
      {amBasic, Challenge("MD5"), false},
      {amDigest, Challenge("MD5"), true},
      // Basic went up front: a Basic refusal is final, a Digest one is answered.
      {amBasicFirst, "Basic realm=\"x\"", false},
      {amBasicFirst, Challenge("MD5"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Challenge);
    Http.Authentication.Mode = c.Mode;
    std::vector<Step> script{ReadUntil("\r\n\r\n"), Send(Unauthorized({c.Challenge}))};
    if (c.Answered)
      script.insert(script.end(), {ReadUntil("\r\n\r\n"), Send(kOk)});
    FakeServer server(script);
    EXPECT_EQ(ReplyCode([&] { Get(Url(server, "/dir/index.html")); }), c.Answered ? 0 : 401);
    Finish(server);
    Drop();
  }
}

// Nothing usable offered: the error says what is wrong with the challenge. A
// -sess algorithm needs the client nonce that only qop brings.
TEST_F(AuthTest, UnusableChallengeIsRefusedWithAClearError) {
  const struct {
    std::string Challenge;
    std::string Named;
  } cases[] = {
      {"Digest realm=\"x\", qop=auth", "nonce"},
      {"Digest realm=\"x\", nonce=\"n\", algorithm=MD5-sess", "MD5-sess without qop"},
      {"Digest realm=\"x\", nonce=\"n\", algorithm=SHA-256-sess", "SHA-256-sess without qop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Challenge);
    FakeServer server({ReadUntil("\r\n\r\n"), Send(Unauthorized({c.Challenge}))});
    try {
      Get(Url(server, "/"));
      ADD_FAILURE() << "nothing raised";
    } catch (const EIdHTTPAuthChallengeInvalid& e) {
      EXPECT_NE(std::string(e.what()).find(c.Named), std::string::npos) << e.what();
    }
    Finish(server);
    EXPECT_FALSE(Http.SocketHandle->HasSocket());
  }
}

// A challenge that cannot be used beside one that can: the usable one is
// answered, and the one passed over is named in the status notifications.
TEST_F(AuthTest, UnusableChallengeBesideAUsableOneIsPassedOver) {
  const std::string basic = "Authorization: Basic TXVmYXNhOkNpcmNsZSBvZiBMaWZl\r\n";
  const struct {
    const char* Name;
    Strings Challenges;
    std::string Named;
  } cases[] = {
      {"Digest without a nonce, one header",
       {"Digest realm=\"x\", qop=auth, Basic realm=\"y\""},
       "nonce"},
      {"malformed Digest in its own header",
       {"Digest realm=\"x", "Basic realm=\"y\""},
       "Malformed"},
      {"MD5-sess without qop",
       {"Basic realm=\"y\"", "Digest nonce=\"n\", algorithm=MD5-sess"},
       "qop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Strings notes;
    Http.OnStatus = [&notes](TObject*, TIdStatus, const std::string& AText) {
      notes.push_back(AText);
    };
    FakeServer server({ReadUntil("\r\n\r\n"), Send(Unauthorized(c.Challenges)),
                       Expect(RequestBytes("GET / HTTP/1.1", basic)), Send(kOk)});
    EXPECT_EQ(Get(Url(server, "/")), "ok");
    Finish(server);
    bool named = false;
    for (const std::string& n : notes)
      named = named ||
              (n.find("passed over") != std::string::npos && n.find(c.Named) != std::string::npos);
    EXPECT_TRUE(named) << ::testing::PrintToString(notes);
    Http.OnStatus = nullptr;
    Drop();
    Http.Authentication.Forget();
  }
}

// A login given for one server goes nowhere else: a redirect to another
// port gets no answer and its 401 stands.
TEST_F(AuthTest, LoginStaysWithItsServer) {
  FakeServer other({ReadUntil("\r\n\r\n"), Send(Unauthorized({Challenge("MD5")}))});
  const std::string location = Url(other, "/b");
  FakeServer server(
      {ReadUntil("\r\n\r\n"), Send(Unauthorized({Challenge("MD5")})), ReadUntil("\r\n\r\n"),
       Send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n")});
  Http.HandleRedirects = true;
  EXPECT_EQ(ReplyCode([&] { Get(Url(server, "/a")); }), 401);
  Finish(server);
  Finish(other);
  EXPECT_EQ(other.Received().find("Authorization"), std::string::npos) << other.Received();
}

// The repeat sends the whole POST body again, and a Digest that covers the
// body (auth-int) is used when it is all the server offers.
TEST_F(AuthTest, PostBodyIsSentAgainFromItsStart) {
  const std::string body = "resolution=4CIF";
  const std::string challenge = "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"";
  FakeServer server({ReadUntil("\r\n\r\n" + body), Send(Unauthorized({challenge})),
                     ReadUntil("\r\n\r\n" + body), Send(kOk)});
  TMemoryStream source;
  source.WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
  Http.Post(Url(server, "/p"), source, &Body);
  Finish(server);
  EXPECT_EQ(Body.DataString(), "ok");
  const std::string second = server.ReceivedPerConnection().back().substr(
      server.ReceivedPerConnection().back().rfind("POST "));
  EXPECT_NE(second.find("qop=auth-int"), std::string::npos) << second;
  EXPECT_NE(second.find("uri=\"/p\""), std::string::npos) << second;
}

// A body made as it is read, recording the largest piece asked for: it can be
// far larger than memory would hold.
class TMadeBody : public TStream {
public:
  explicit TMadeBody(int64_t ASize) : FSize(ASize) {}
  int64_t Read(void* ABuffer, int64_t ACount) override {
    LargestRead = std::max(LargestRead, ACount);
    const int64_t n = std::min(ACount, FSize - FPosition);
    for (int64_t i = 0; i < n; ++i)
      static_cast<char*>(ABuffer)[i] = ByteAt(FPosition + i);
    FPosition += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
    FPosition = AOrigin == soBeginning ? AOffset
                : AOrigin == soCurrent ? FPosition + AOffset
                                       : FSize + AOffset;
    return FPosition;
  }
  static char ByteAt(int64_t AIndex) { return static_cast<char>('a' + AIndex % 23); }
  int64_t LargestRead = 0;

private:
  int64_t FSize;
  int64_t FPosition = 0;
};

// qop auth-int hashes the body as it reads it, a piece at a time, and the
// answer is the one the whole body gives.
TEST_F(AuthTest, BodyOfAnAuthIntLoginIsHashedInPieces) {
  constexpr int64_t size = 3 * 1024 * 1024 + 7;
  const std::string challenge = "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"";
  FakeServer server({ReadUntil("\r\n\r\n"), ReadBytes(size), Send(Unauthorized({challenge})),
                     ReadUntil("\r\n\r\n"), ReadBytes(size), Send(kOk)});
  TMadeBody source(size);
  Http.SendBufferSize = 32 * 1024;
  Http.Post(Url(server, "/p"), source, &Body);
  Finish(server);
  EXPECT_EQ(Body.DataString(), "ok");
  EXPECT_LE(source.LargestRead, 1024 * 1024);

  std::string whole(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i)
    whole[static_cast<size_t>(i)] = TMadeBody::ByteAt(i);
  TIdDigestParams params;
  params.Realm = "r";
  params.Nonce = "n";
  params.Qop = "auth-int";
  const std::string expected =
      DigestAnswer(params, "Mufasa", "Circle of Life", "POST", "/p", whole, 1, kCnonce);
  const std::string& all = server.Received();
  EXPECT_NE(all.find("Authorization: " + expected + "\r\n"), std::string::npos);
}

// A proxy's 407 is answered with Proxy-Authorization for the absolute target.
TEST_F(AuthTest, ProxyDigestOnAPlainProxiedRequest) {
  const std::string target = "http://camera.test/dir/index.html";
  FakeServer proxy({ReadUntil("\r\n\r\n"),
                    Send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " +
                         Challenge("MD5") + "\r\nContent-Length: 0\r\n\r\n"),
                    ReadUntil("\r\n\r\n"), Send(kOk)});
  Http.Request->Username.clear();
  Http.Request->ProxyServer = "127.0.0.1";
  Http.Request->ProxyPort = proxy.Port();
  Http.Request->ProxyUsername = "Mufasa";
  Http.Request->ProxyPassword = "Circle of Life";
  Http.ProxyAuthentication.Mode = amAny;
  EXPECT_EQ(Get(target), "ok");
  Finish(proxy);
  const std::string& all = proxy.Received();
  EXPECT_EQ(all.find("Proxy-Authorization"), all.rfind("Proxy-Authorization"));
  EXPECT_NE(all.find("Proxy-Authorization: Digest username=\"Mufasa\", realm=\"" + kRealm +
                     "\", uri=\"" + target + "\""),
            std::string::npos)
      << all;
}

// Bytes through unchanged, so a tunnel can be played by a plain fake proxy.
class TPassThroughIntercept : public TIdSSLConnectionIntercept {
public:
  using TIdSSLConnectionIntercept::TIdSSLConnectionIntercept;
  int32_t HookReceive(void* ABuffer, int32_t ASize) override {
    return SocketHandle->ReceiveBytes(ABuffer, ASize, 0);
  }
  int32_t HookSend(const void* ABuffer, int32_t ACount) override {
    return SocketHandle->SendBytes(ABuffer, ACount, 0);
  }
};

// A proxy that asks for Digest on CONNECT and closes: the answer goes with a
// new CONNECT on a new connection, and the proxy's login never goes through
// the tunnel to the origin server.
TEST_F(AuthTest, ProxyDigestOnConnect) {
  const std::string answer = "Proxy-Authorization: Digest username=\"Mufasa\", realm=\"" + kRealm +
                             "\", uri=\"camera.test:443\", algorithm=MD5, nonce=\"" + kNonce +
                             "\", nc=00000001, cnonce=\"" + kCnonce + "\", qop=auth, response=\"";
  FakeServer proxy(
      {Expect("CONNECT camera.test:443 HTTP/1.1\r\nHost: camera.test:443\r\n\r\n"),
       Send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " +
            Challenge("MD5") + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"),
       Close(), Accept(),
       Expect("CONNECT camera.test:443 HTTP/1.1\r\nHost: camera.test:443\r\n" + answer),
       ReadUntil("\r\n\r\n"), Send("HTTP/1.1 200 Connection established\r\n\r\n"),
       Expect("GET /x HTTP/1.1\r\nHost: camera.test\r\n" + kAccept + kAgent + "\r\n"), Send(kOk)});
  TPassThroughIntercept tls(nullptr);
  Http.SetIntercept(&tls);
  Http.SetInterceptEnabled(true);
  Http.Request->Username.clear();
  Http.Request->ProxyServer = "127.0.0.1";
  Http.Request->ProxyPort = proxy.Port();
  Http.Request->ProxyUsername = "Mufasa";
  Http.Request->ProxyPassword = "Circle of Life";
  Http.ProxyAuthentication.Mode = amAny;
  EXPECT_EQ(Get("https://camera.test/x"), "ok");
  Finish(proxy);
  Drop();
  Http.SetIntercept(nullptr);
}

// Basic for the proxy goes with the CONNECT, not through the tunnel.
TEST_F(AuthTest, ProxyBasicGoesToTheProxyOnly) {
  FakeServer proxy({Expect("CONNECT camera.test:443 HTTP/1.1\r\nHost: camera.test:443\r\n"
                           "Proxy-Authorization: Basic cHU6cHA=\r\n\r\n"),
                    Send("HTTP/1.1 200 Connection established\r\n\r\n"),
                    Expect("GET /x HTTP/1.1\r\nHost: camera.test\r\n" + kAccept + kAgent + "\r\n"),
                    Send(kOk)});
  TPassThroughIntercept tls(nullptr);
  Http.SetIntercept(&tls);
  Http.SetInterceptEnabled(true);
  Http.Request->Username.clear();
  Http.Request->ProxyServer = "127.0.0.1";
  Http.Request->ProxyPort = proxy.Port();
  Http.Request->ProxyUsername = "pu";
  Http.Request->ProxyPassword = "pp";
  EXPECT_EQ(Get("https://camera.test/x"), "ok");
  Finish(proxy);
  Drop();
  Http.SetIntercept(nullptr);
}

TEST(DigestAnswer, UserNamesThatNeedCareAndUserhash) {
  TIdDigestParams p;
  p.Realm = kRealm;
  p.Nonce = kNonce;
  p.Qop = "auth";
  // A quote cannot end the field early; a line end cannot start a header.
  EXPECT_NE(DigestAnswer(p, "a\"b", "pw", "GET", "/", "", 1, "c").find(R"(username="a\"b")"),
            std::string::npos);
  EXPECT_NE(DigestAnswer(p, "a\r\nX: y", "pw", "GET", "/", "", 1, "c")
                .find("username*=UTF-8''a%0D%0AX%3A%20y"),
            std::string::npos);
  // userhash: the name goes as H(user ":" realm).
  p.UserHash = true;
  p.Algorithm = daSHA256;
  const std::string line = DigestAnswer(p, "Mufasa", "pw", "GET", "/", "", 1, "c");
  EXPECT_NE(
      line.find("username=\"a947aad205e80e429958a387394944c6b496301e79f89d35a4cc23b6ee12b5b6\""),
      std::string::npos)
      << line;
  EXPECT_NE(line.find("userhash=true"), std::string::npos);
}

TEST(DigestAnswer, CnonceIsFreshRandomHex) {
  const std::string a = RandomCnonce(), b = RandomCnonce();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

} // namespace
