// httpget run as its own process against nginx on 127.0.0.1: the bytes it
// writes, the connection it keeps, its exit statuses, its header dump, and
// that no credential ever reaches its error output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/FakeServer.h"
#include "tests/support/HttpgetProcess.h"
#include "tests/support/PeerServers.h"

namespace {

using Strings = std::vector<std::string>;

using testsupport::HttpgetPath;
using testsupport::RunHttpget;
using TRun = testsupport::THttpgetRun;
std::string ReadFile(const std::string& APath) {
  return testsupport::ReadWholeFile(APath);
}

::testing::AssertionResult SameBytes(const std::string& AActual, const std::string& AExpected) {
  // Reports sizes and an offset instead of the strings, because a plain EXPECT_EQ would print
  // megabytes of binary data when it fails.
  if (AActual == AExpected)
    return ::testing::AssertionSuccess();
  // If one string is a prefix of the other, the loop stops at the shorter length, and that is the
  // offset reported: "abc" against "abcd" gives 3.
  size_t i = 0;
  while (i < AActual.size() && i < AExpected.size() && AActual[i] == AExpected[i])
    ++i;
  return ::testing::AssertionFailure() << "got " << AActual.size() << " bytes, expected "
                                       << AExpected.size() << "; first difference at " << i;
}

// Counts overlapping matches too, as each search restarts one character after the last hit: "aa"
// is found twice in "aaa". APart must not be empty.
size_t Count(const std::string& AText, const std::string& APart) {
  size_t n = 0;
  for (size_t p = AText.find(APart); p != std::string::npos; p = AText.find(APart, p + 1))
    ++n;
  return n;
}

// A loopback port nobody listens on (it was free a moment ago).
int ClosedPort() {
  // Binding to port 0, left so by the zeroed address, makes the kernel pick a free port, and
  // getsockname reads back which one. The socket never listens, so once it is closed a connect to
  // that port is refused unless another process takes it first.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  // The port is held in network byte order and callers put it into URLs as a decimal number, so it
  // is converted here.
  return ntohs(addr.sin_port);
}

// One nginx and its files serve the whole suite, while each test gets a scratch directory of its
// own. The static members are filled before the first test and are only read by the tests, so the
// tests do not depend on their order.
class HttpgetTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Without nginx the static pointers stay null. Skipping is left to SetUp, which runs before
    // each test body and so keeps the tests from using them.
    if (!peers::PeerAvailable("nginx"))
      return;
    Root = std::make_unique<peers::ScratchDir>("httpget-root");
    Root->Write("small.txt", Small);
    // The fixed seed gives the same bytes on each run, so a reported offset can be reproduced.
    std::mt19937 rng(11);
    // 3145733 bytes: large enough to need many reads and writes, and the odd 5 keeps the size off
    // any round block boundary.
    Large.resize(3 * 1024 * 1024 + 5);
    for (char& c : Large)
      c = static_cast<char>(rng());
    Root->Write("large.bin", Large);
    Nginx = peers::StartNginx(Root->Path());
  }
  static void TearDownTestSuite() {
    // The server goes before the directory it serves files from.
    Nginx.reset();
    Root.reset();
  }
  void SetUp() override {
    PEER_SKIP_UNLESS("nginx");
    // A fatal failure in SetUp keeps the test body from running, so a missing program shows up as
    // this one message and not as a row of odd exit statuses.
    ASSERT_EQ(::access(HttpgetPath().c_str(), X_OK), 0) << HttpgetPath() << " is not built";
  }
  TRun Run(const Strings& AArgs) { return RunHttpget(AArgs, Scratch.Path()); }

  static inline const std::string Small = "small file\n";
  static inline std::string Large;
  static inline std::unique_ptr<peers::ScratchDir> Root;
  static inline std::unique_ptr<peers::PeerServer> Nginx;
  peers::ScratchDir Scratch{"httpget-run"};
};

TEST_F(HttpgetTest, OutputIsTheFileByLengthChunkedAndIntoAFile) {
  TRun run = Run({Nginx->Url("/large.bin")});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(SameBytes(run.Out, Large));

  // The same file under the chunked path must come out identical, with no chunk sizes left in the
  // output.
  run = Run({Nginx->Url("/chunked/large.bin")});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(SameBytes(run.Out, Large));

  const std::string file = Scratch.Path() + "/body.bin";
  run = Run({"-o", file, Nginx->Url("/large.bin")});
  EXPECT_EQ(run.Status, 0) << run.Err;
  // With -o the body goes to the file only, so standard output has to stay empty.
  EXPECT_EQ(run.Out, "");
  EXPECT_TRUE(SameBytes(ReadFile(file), Large));
}

TEST_F(HttpgetTest, SeveralUrlsNamingThePortShareOneConnection) {
  // The large file stands between the two small ones, so a body read too short or too far would
  // spoil the answer that follows on the shared connection.
  const TRun run =
      Run({"-v", Nginx->Url("/small.txt"), Nginx->Url("/large.bin"), Nginx->Url("/small.txt")});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(SameBytes(run.Out, Small + Large + Small));
  // -v logs each connect, so a single line for three URLs shows that the connection was kept.
  EXPECT_EQ(Count(run.Err, "Connecting to 127.0.0.1."), 1u) << run.Err;
}

TEST_F(HttpgetTest, ExitStatuses) {
  // The statuses fall into groups: 2 for a bad command line, 3 for an HTTP error status, 4 for a
  // transfer that failed or hit the redirect limit, and 5 for an output file that cannot be
  // created.
  struct Case {
    const char* Name;
    Strings Args;
    int Status;
    std::string Error; // a part of standard error
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  const Case cases[] = {
      {"success", {Nginx->Url("/small.txt")}, 0, ""},
      {"error status", {Nginx->Url("/missing.txt")}, 3, "httpget: 404 Not Found\n"},
      {"refused connect", {closed}, 4, "Connection refused."},
      {"secure URL to a server that speaks no TLS",
       {"https://127.0.0.1:" + std::to_string(Nginx->Port()) + "/"},
       4,
       "httpget: TLS handshake with 127.0.0.1 failed: "},
      {"too many redirects",
       {"-L", "--max-redirs", "0", Nginx->Url("/moved/small.txt")},
       4,
       "Maximum (0) redirects followed"},
      {"output not creatable",
       {"-o", "/nonexistent-dir/x", Nginx->Url("/small.txt")},
       5,
       "Cannot create file /nonexistent-dir/x"},
      {"unknown option", {"--bogus", Nginx->Url("/")}, 2, "unknown option --bogus"},
      {"no URL", {"-v"}, 2, "no URL given"},
      {"bad proxy", {"-x", "proxy", Nginx->Url("/")}, 2, "-x needs HOST:PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRun run = Run(c.Args);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    // An empty Error is found at position 0 in any text, so the success case checks its status
    // alone.
    EXPECT_NE(run.Err.find(c.Error), std::string::npos) << run.Err;
  }
}

TEST_F(HttpgetTest, ErrorStatusStillWritesTheBodyAndGoesOn) {
  // The failing URL comes first, so the second body proves that the run went on, and status 3
  // proves that the later success did not hide the error.
  const TRun run = Run({Nginx->Url("/missing.txt"), Nginx->Url("/small.txt")});
  EXPECT_EQ(run.Status, 3);
  EXPECT_NE(run.Out.find("404 Not Found"), std::string::npos);
  // The output starts with nginx's error page, whose length is not fixed, so only the tail is
  // compared exactly.
  EXPECT_EQ(run.Out.substr(run.Out.size() - Small.size()), Small);
}

TEST_F(HttpgetTest, CredentialsNeverReachTheErrorOutput) {
  const std::string secret = "t0p-s3cret";
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  // Each run has to fail, so that there is an error path to look at: a missing page, a SOCKS proxy
  // and an HTTP proxy on a closed port, and a login inside the URL itself. Where -v is given, the
  // log of the connection is searched as well.
  const Strings runs[] = {
      {"-v", "-u", "user:" + secret, Nginx->Url("/missing.txt")},
      {"-v", "--socks5", closed, "--socks-user", "user:" + secret, Nginx->Url("/")},
      {"-v", "-x", closed, "--proxy-user", "user:" + secret, Nginx->Url("/")},
      {"http://user:" + secret + "@127.0.0.1:1/"},
  };
  for (const Strings& args : runs) {
    const TRun run = Run(args);
    EXPECT_NE(run.Status, 0);
    EXPECT_EQ(run.Err.find(secret), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("dXNlcjp0MHAtczNjcmV0"), std::string::npos) << run.Err;
  }
}

TEST_F(HttpgetTest, HeaderDumpAndRedirects) {
  const std::string dump = Scratch.Path() + "/headers.txt";
  TRun run = Run({"-L", "-D", dump, Nginx->Url("/moved/small.txt")});
  EXPECT_EQ(run.Status, 0) << run.Err;
  // The redirect's own page is not part of the output.
  EXPECT_EQ(run.Out, Small);
  const std::string headers = ReadFile(dump);
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(headers.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << headers;
  // The dump holds the headers of both answers in order. The blank line that ends the redirect's
  // block is followed directly by the next status line, with no page text between them.
  EXPECT_NE(headers.find("\r\n\r\nHTTP/1.1 200 OK\r\n"), std::string::npos) << headers;
  EXPECT_EQ(headers.substr(headers.size() - 4), "\r\n\r\n");

  // With -I the headers themselves are the output, and Content-Length still tells the size of the
  // body that was not sent.
  run = Run({"-I", Nginx->Url("/large.bin")});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << run.Out;
  EXPECT_NE(run.Out.find("Content-Length: " + std::to_string(Large.size()) + "\r\n"),
            std::string::npos);
}

// A redirect page far larger than any output buffer still never reaches the
// output, and the followed answer does.
TEST_F(HttpgetTest, LargeRedirectPageIsDropped) {
  using namespace testsupport;
  // 614400 bytes, all of the letter r, so a single leaked byte would show up before "final" in the
  // output.
  const std::string page(600 * 1024, 'r');
  // Both rounds run on one connection. The client has to read the whole page off it before the
  // second answer can begin.
  FakeServer server({
      ReadUntil("\r\n\r\n"),
      Send("HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\n\r\n" + page),
      ReadUntil("\r\n\r\n"),
      Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"),
  });
  const TRun run = Run({"-L", "http://127.0.0.1:" + std::to_string(server.Port()) + "/start"});
  server.Wait();
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "final");
  EXPECT_EQ(server.Failures(), std::vector<std::string>{});
}

// Against scripted servers: no real peer needed.
class HttpgetScriptTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(::access(HttpgetPath().c_str(), X_OK), 0) << HttpgetPath() << " is not built";
  }
  TRun Run(const Strings& AArgs) { return RunHttpget(AArgs, Scratch.Path()); }
  static std::string Url(const testsupport::FakeServer& AServer, const std::string& APath) {
    return "http://127.0.0.1:" + std::to_string(AServer.Port()) + APath;
  }
  // Wait comes first, so that the script has ended before its failures are read.
  static void Finish(testsupport::FakeServer& AServer) {
    AServer.Wait();
    EXPECT_EQ(AServer.Failures(), Strings{});
  }
  peers::ScratchDir Scratch{"httpget-script"};
};

// An answer that is not followed, with -L too, writes its page: a 3xx without
// a Location, one past the redirect limit, and a Location on a 200.
TEST_F(HttpgetScriptTest, AnswerNotFollowedWritesItsPage) {
  using namespace testsupport;
  struct Case {
    const char* Name;
    std::string Answer;
    Strings Options;
    int Status;
    std::string Error;
  };
  // The end shared by each answer: the last header, the blank line and a body of 4 bytes. The
  // cases put their status line and Location in front of it.
  const std::string page = "Content-Length: 4\r\n\r\npage";
  const Case cases[] = {
      {"3xx without Location", "HTTP/1.1 302 Found\r\n" + page, {"-L"}, 3, "httpget: 302 Found\n"},
      {"limit reached",
       "HTTP/1.1 302 Found\r\nLocation: /next\r\n" + page,
       {"-L", "--max-redirs", "0"},
       4,
       "httpget: Maximum (0) redirects followed\n"},
      {"Location on a 200", "HTTP/1.1 200 OK\r\nLocation: /next\r\n" + page, {"-L"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The script holds a single request and answer, so a client that did follow the Location would
    // find no second answer here.
    FakeServer server({ReadUntil("\r\n\r\n"), Send(c.Answer)});
    Strings args = c.Options;
    args.push_back(Url(server, "/x"));
    const TRun run = Run(args);
    Finish(server);
    EXPECT_EQ(run.Status, c.Status);
    EXPECT_EQ(run.Out, "page");
    // Compared as a whole, not searched: the 200 case must leave the error output empty.
    EXPECT_EQ(run.Err, c.Error);
  }
}

// Credentials given with -H go to the server the user named, and there only.
TEST_F(HttpgetScriptTest, CredentialHeadersStayWithTheirServer) {
  using namespace testsupport;
  const Strings credentials = {"Authorization: Bearer t0k", "Cookie: id=c00k",
                               "Proxy-Authorization: Basic cHJveHk="};
  struct Case {
    const char* Name;
    // A plain path such as "/b" contains neither word and is sent as it stands.
    std::string Location; // PORT: the first server's port; OTHER: the second's
    bool SameServer;
    // A changed host name makes the client connect again even though localhost leads to the same
    // server, so the script then needs an Accept step before the second request.
    bool NewConnection;
    bool Sent;
  };
  const Case cases[] = {
      {"same server", "/b", true, false, true},
      {"other host name", "http://localhost:PORT/b", true, true, false},
      {"other port", "http://127.0.0.1:OTHER/b", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    FakeServer other({ReadUntil("\r\n\r\n"), Send(ok)});
    // The script has to exist before the server that runs it, so the port is filled in afterwards.
    // The step reads it only when the first request has arrived, and that is after the store
    // below.
    std::atomic<int> port{0};
    const std::string otherPort = std::to_string(other.Port());
    // The step refers to c, port and otherPort, so they are declared before the server and outlive
    // it.
    std::vector<Step> script{ReadUntil("\r\n\r\n"), Custom([&c, &port, &otherPort](Link& ALink) {
                               std::string location = c.Location;
                               if (size_t p = location.find("PORT"); p != std::string::npos)
                                 location.replace(p, 4, std::to_string(port.load()));
                               if (size_t p = location.find("OTHER"); p != std::string::npos)
                                 location.replace(p, 5, otherPort);
                               ALink.Send("HTTP/1.1 302 Found\r\nLocation: " + location +
                                          "\r\nContent-Length: 0\r\n\r\n");
                             })};
    // When the redirect leads to the other port, the second request goes to the other server and
    // this script ends with the redirect.
    if (c.SameServer) {
      if (c.NewConnection)
        script.push_back(Accept());
      script.push_back(ReadUntil("\r\n\r\n"));
      script.push_back(Send(ok));
    }
    FakeServer server(script);
    port = server.Port();
    Strings args{"-L", "-H", "X-Plain: kept"};
    for (const std::string& h : credentials) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.push_back(Url(server, "/a"));
    const TRun run = Run(args);
    Finish(server);
    // In the cases that stay on the first server nobody connects to the other one, so its script
    // cannot complete and is not waited for.
    if (!c.SameServer)
      Finish(other);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "ok");
    const size_t end = server.Received().find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // end + 2 keeps the line break of the last header, so the search for a header plus its line
    // break works for that one too. The second request starts at end + 4, behind the blank line.
    const std::string first = server.Received().substr(0, end + 2);
    const std::string second = c.SameServer ? server.Received().substr(end + 4) : other.Received();
    for (const std::string& h : credentials) {
      EXPECT_NE(first.find(h + "\r\n"), std::string::npos) << first;
      // Only the name in front of the colon is looked for, so a credential header sent on with a
      // changed value would also be caught.
      EXPECT_EQ(second.find(h.substr(0, h.find(':'))) != std::string::npos, c.Sent) << second;
    }
    // An ordinary -H header follows the redirect everywhere, which shows that only the credential
    // headers are held back.
    EXPECT_NE(second.find("X-Plain: kept\r\n"), std::string::npos) << second;
  }
}

// Text of the server's choosing reaches the terminal with its control bytes
// shown, never as an escape sequence.
TEST_F(HttpgetScriptTest, ServerTextIsShownEscaped) {
  using namespace testsupport;
  // The reason phrase mixes control bytes (1B and 07), a control character encoded in UTF-8 (C2
  // 9B), a printable letter (C3 A9) and a byte that is never valid in UTF-8 (FF). Only the
  // printable letter may come through unchanged; the others are shown byte by byte as \x and two
  // hex digits.
  FakeServer server(
      {ReadUntil("\r\n\r\n"), Send("HTTP/1.1 404 Not\x1B]0;owned\x07 F\xC2\x9B\xC3\xA9\xFF\r\n"
                                   "Content-Length: 0\r\n\r\n")});
  const TRun run = Run({Url(server, "/x")});
  Finish(server);
  EXPECT_EQ(run.Status, 3);
  EXPECT_EQ(run.Err, "httpget: 404 Not\\x1B]0;owned\\x07 F\\xC2\\x9B\xC3\xA9\\xFF\n");
}

TEST_F(HttpgetScriptTest, FailedLookupNamesTheHost) {
  // The top-level name "invalid" is reserved and never resolves, so this lookup fails with or
  // without a network.
  const TRun run = Run({"http://nosuch.invalid/x"});
  EXPECT_EQ(run.Status, 4);
  EXPECT_EQ(run.Err, "httpget: cannot resolve host 'nosuch.invalid' (Socket Error # 11001)\n");
}

} // namespace

namespace {

TEST_F(HttpgetTest, MaxTimeStopsATricklingAnswer) {
  using namespace testsupport;
  // Each byte well within --timeout, the whole answer far past -m.
  FakeServer server({ReadUntil("\r\n\r\n"), Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"),
                     SendInPieces(std::string(100, 'x'), 1, 20)});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  // -m takes seconds, here 0.2, and the message gives the same limit as 200 ms. The client leaves
  // before the body is complete, so the script's own result is not checked.
  const TRun run = Run({"--timeout", "1000", "-m", "0.2", url});
  EXPECT_EQ(run.Status, 4) << run.Err;
  EXPECT_EQ(run.Err, "httpget: Transfer timed out after 200 ms.\n");
  // These are refused as a bad command line, status 2, the same as an unknown option.
  for (const char* bad : {"0", "1.", "1.2345", "x"})
    EXPECT_EQ(Run({"-m", bad, url}).Status, 2) << bad;
}

} // namespace
