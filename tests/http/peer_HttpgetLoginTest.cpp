// httpget's login options, run as its own process: what goes up front, what
// answers a 401 or 407, and against lighttpd's own Digest and Basic.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeServer.h"
#include "tests/support/HttpgetProcess.h"
#include "tests/support/PeerServers.h"

namespace {

using namespace testsupport;
using Strings = std::vector<std::string>;

using testsupport::HttpgetPath;
using testsupport::RunHttpget;
using TRun = testsupport::THttpgetRun;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string kDigest = "Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\"";

// Builds the refusal of a server or a proxy. 407 selects Proxy-Authenticate and any other code
// takes the 401 wording, so only those two codes give a matching status line. The zero
// Content-Length ends the answer at its headers, so the same connection can carry the second
// request.
std::string Refusal(int ACode, const std::string& AChallenge) {
  const bool proxy = ACode == 407;
  return "HTTP/1.1 " + std::to_string(ACode) +
         (proxy ? " Proxy Authentication Required\r\nProxy-Authenticate: "
                : " Unauthorized\r\nWWW-Authenticate: ") +
         AChallenge + "\r\nContent-Length: 0\r\n\r\n";
}

// What each option sends first, and what it answers.
TEST(HttpgetLogin, OptionsDecideWhatGoesWhen) {
  peers::ScratchDir dir("httpget-login");
  const struct {
    const char* Name;
    Strings Options;
    int Code;
    std::string Challenge;
    bool UpFront;       // the first request carries a login
    std::string Answer; // start of the second request's login line; empty: no second request
    int Status;
  } cases[] = {
      {"-u answers Digest", {"-u", "admin:pw"}, 401, kDigest, false, "Authorization: Digest ", 0},
      {"-u answers Basic",
       {"-u", "admin:pw"},
       401,
       "Basic realm=\"cam\"",
       false,
       "Authorization: Basic YWRtaW46cHc=",
       0},
      {"--basic sends it up front", {"--basic", "-u", "admin:pw"}, 401, kDigest, true, "", 3},
      {"--digest never sends Basic",
       {"--digest", "-u", "admin:pw"},
       401,
       "Basic realm=\"cam\"",
       false,
       "",
       3},
      {"--proxy-digest",
       {"-x", "127.0.0.1:PORT", "--proxy-user", "pu:pp", "--proxy-digest"},
       407,
       kDigest,
       false,
       "Proxy-Authorization: Digest ",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts with one request and its refusal. A case that expects an answer gets a
    // second round on the same connection, since no Accept step stands between the two.
    std::vector<Step> script{ReadUntil("\r\n\r\n"), Send(Refusal(c.Code, c.Challenge))};
    if (!c.Answer.empty())
      script.insert(script.end(), {ReadUntil("\r\n\r\n"), Send(kOk)});
    FakeServer server(script);
    const std::string port = std::to_string(server.Port());
    Strings args;
    for (std::string a : c.Options) {
      if (size_t p = a.find("PORT"); p != std::string::npos)
        a.replace(p, 4, port);
      args.push_back(a);
    }
    // With -x the proxy address and the target name the same port, so the fake server plays the
    // proxy there.
    args.push_back("http://127.0.0.1:" + port + "/image.jpg");
    const TRun run = RunHttpget(args, dir.Path());
    server.Wait();
    EXPECT_EQ(server.Failures(), Strings{});
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    const std::string& got = server.Received();
    const std::string first = got.substr(0, got.find("\r\n\r\n"));
    // This text is also the tail of "Proxy-Authorization: ", so one search covers the proxy case
    // too.
    EXPECT_EQ(first.find("Authorization: ") != std::string::npos, c.UpFront) << first;
    // Searched only behind the first request's headers, so a login sent up front cannot pass for
    // the answer to the refusal.
    if (!c.Answer.empty()) {
      EXPECT_NE(got.substr(first.size()).find(c.Answer), std::string::npos) << got;
    }
    EXPECT_EQ(run.Err.find("pw"), std::string::npos) << run.Err;
  }
}

TEST(HttpgetLogin, LighttpdDigestAndBasic) {
  PEER_SKIP_UNLESS("lighttpd");
  peers::ScratchDir root("httpget-login-root");
  for (const char* d : {"md5", "sha256", "basic"})
    root.Write(std::string(d) + "/a.txt", "picture");
  auto server = peers::StartLighttpd(root.Path(), "admin", "Circle of Life");
  for (const char* d : {"md5", "sha256", "basic"}) {
    SCOPED_TRACE(d);
    const std::string url = server->Url(std::string("/") + d + "/a.txt");
    // The URL is given twice, so the output must hold the body twice and the second fetch has to
    // get past the login as well.
    const TRun run = RunHttpget({"-u", "admin:Circle of Life", url, url}, root.Path());
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "picturepicture");
  }
}

} // namespace
