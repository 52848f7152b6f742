// httpget's credentials that come from elsewhere than USER:PASS options: a
// proxy's "user:password@", a password read from standard input, a netrc
// file; and that no password stays readable in the process's argument list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "http/IdCoder3To4.h"
#include "tests/support/FakeServer.h"
#include "tests/support/HttpgetProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace testsupport;
using Strings = std::vector<std::string>;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// Runs httpget with AInput on its standard input (a pipe, not a terminal).
// APid is set as soon as the process exists, for a server step to look at it.
TRun RunWithInput(const Strings& AArgs, const std::string& AInput, const std::string& ADir,
                  std::atomic<int>* APid = nullptr) {
  const std::string program = HttpgetPath();
  const std::string outPath = ADir + "/stdout", errPath = ADir + "/stderr";
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : AArgs)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int input[2];
  if (::pipe(input) != 0)
    return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::close(input[0]);
    ::close(input[1]);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  if (APid != nullptr)
    *APid = pid;
  ::close(input[0]);
  if (!AInput.empty() && ::write(input[1], AInput.data(), AInput.size()) < 0)
    ADD_FAILURE() << "cannot feed standard input";
  ::close(input[1]);
  TRun run;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.Status = WEXITSTATUS(status);
  run.Out = ReadWholeFile(outPath);
  run.Err = ReadWholeFile(errPath);
  return run;
}

class HttpgetCredentialsTest : public ::testing::Test {
protected:
  static void Finish(FakeServer& AServer) {
    AServer.Wait();
    EXPECT_EQ(AServer.Failures(), Strings{});
  }
  static std::string Url(const FakeServer& AServer, const std::string& APath) {
    return "http://127.0.0.1:" + std::to_string(AServer.Port()) + APath;
  }
  static std::string Basic(const std::string& AName, const std::string& APair) {
    return AName + ": Basic " + EncodeBase64(APair) + "\r\n";
  }
  TempDir Dir{"httpget-credentials"};
};

// "user:password@" before a proxy's host is its login, %XX decoded; the
// password never reaches the error output, nor a name lookup.
TEST_F(HttpgetCredentialsTest, ProxyLoginBeforeTheProxyHost) {
  for (const char* form : {"pu:p%40ss@127.0.0.1:PORT", "http://pu:p%40ss@127.0.0.1:PORT/"}) {
    SCOPED_TRACE(form);
    FakeServer proxy({ReadUntil("\r\n\r\n"), Send(kOk)});
    std::string proxyArg = form;
    proxyArg.replace(proxyArg.find("PORT"), 4, std::to_string(proxy.Port()));
    const TRun run = RunWithInput({"-x", proxyArg, "http://camera.test/x"}, "", Dir.Path());
    Finish(proxy);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "ok");
    EXPECT_NE(proxy.Received().find(Basic("Proxy-Authorization", "pu:p@ss")), std::string::npos)
        << proxy.Received();
  }

  FakeServer socks({Expect(std::string("\x05\x01\x02", 3)), Send(std::string("\x05\x02", 2)),
                    Expect(std::string("\x01\x02su\x03s@c", 8)), Send(std::string("\x01\x00", 2)),
                    ReadBytes(4 + 1 + 11 + 2),
                    Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10)),
                    ReadUntil("\r\n\r\n"), Send(kOk)});
  const TRun viaSocks = RunWithInput(
      {"--socks5", "su:s%40c@127.0.0.1:" + std::to_string(socks.Port()), "http://camera.test/x"},
      "", Dir.Path());
  Finish(socks);
  EXPECT_EQ(viaSocks.Status, 0) << viaSocks.Err;

  // A SOCKS proxy written as a URL is not taken for an HTTP one.
  EXPECT_EQ(
      RunWithInput({"-x", "socks5://127.0.0.1:1", "http://camera.test/"}, "", Dir.Path()).Status,
      2);

  // Nobody listens there: the error names the host only.
  for (const char* option : {"-x", "--socks5"}) {
    const TRun refused = RunWithInput(
        {option, "user:t0p-s3cret@127.0.0.2:1", "http://camera.test/"}, "", Dir.Path());
    EXPECT_EQ(refused.Status, 4) << option;
    EXPECT_EQ(refused.Err.find("t0p-s3cret"), std::string::npos) << refused.Err;
  }
}

// Passwords leave the argument list as soon as they are read: what the
// process list shows while the request is under way holds none of them.
TEST_F(HttpgetCredentialsTest, PasswordsAreBlankedInTheArgumentList) {
  std::atomic<int> pid{0};
  std::string shown;
  const Step look = Custom([&pid, &shown](Link&) {
    std::ifstream in("/proc/" + std::to_string(pid.load()) + "/cmdline", std::ios::binary);
    shown.assign(std::istreambuf_iterator<char>(in), {});
  });
  FakeServer proxy({look, ReadUntil("\r\n\r\n"), Send(kOk)});
  const std::string proxyAt = "127.0.0.1:" + std::to_string(proxy.Port());
  RunWithInput({"-u", "user:uSecret", "--proxy-user=pu:pSecret", "-x", "xu:xSecret@" + proxyAt,
                "http://camera.test/x"},
               "", Dir.Path(), &pid);
  Finish(proxy);
  for (const char* secret : {"uSecret", "pSecret", "xSecret"})
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  EXPECT_NE(shown.find("@" + proxyAt), std::string::npos) << shown;

  FakeServer socks({look, Expect(std::string("\x05\x01\x02", 3)), Send(std::string("\x05\x02", 2)),
                    Expect(std::string("\x01\x02su\x07sSecret", 11)),
                    Send(std::string("\x01\x00", 2)), ReadBytes(4 + 1 + 11 + 2),
                    Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10)),
                    ReadUntil("\r\n\r\n"), Send(kOk)});
  RunWithInput({"--socks-user", "su:sSecret", "--socks5",
                "xu:xSecret@127.0.0.1:" + std::to_string(socks.Port()), "http://camera.test/x"},
               "", Dir.Path(), &pid);
  Finish(socks);
  ASSERT_FALSE(shown.empty());
  for (const char* secret : {"sSecret", "xSecret"})
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
}

// -u USER without a password: one line of standard input when that is no
// terminal, unless the netrc file has that user's password for the host.
// Without -u, the netrc file's login for the URL's host is used.
TEST_F(HttpgetCredentialsTest, PasswordFromStandardInputOrTheNetrcFile) {
  const std::string netrc = Dir.Path() + "/netrc";
  std::ofstream(netrc) << "# logins\n"
                          "machine other.test login nu password wrong\n"
                          "machine 127.0.0.1\n  login nu\n  password \"n p\\\"w\"\n"
                          "macdef init\nmachine 127.0.0.1 login bad password bad\n\n"
                          "default login du password dp\n";
  const struct {
    const char* Name;
    Strings Args;
    std::string Input;
    std::string Pair;
  } cases[] = {
      {"typed", {"-u", "user"}, "typed pw\n", "user:typed pw"},
      {"empty password given", {"-u", "user:"}, "not read\n", "user:"},
      {"netrc for -u's user", {"-u", "nu", "--netrc-file", netrc}, "not read\n", "nu:n p\"w"},
      {"netrc's default entry", {"-u", "du", "--netrc-file", netrc}, "not read\n", "du:dp"},
      {"netrc without the user", {"-u", "who", "--netrc-file", netrc}, "typed\n", "who:typed"},
      {"netrc alone", {"--netrc-file", netrc}, "", "nu:n p\"w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeServer server({ReadUntil("\r\n\r\n"), Send(kOk)});
    Strings args{"--basic"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    args.push_back(Url(server, "/"));
    const TRun run = RunWithInput(args, c.Input, Dir.Path());
    Finish(server);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(server.Received().find(Basic("Authorization", c.Pair)), std::string::npos)
        << server.Received();
  }

  const TRun missing =
      RunWithInput({"--netrc-file", Dir.Path() + "/none", "http://127.0.0.1:1/"}, "", Dir.Path());
  EXPECT_EQ(missing.Status, 5) << missing.Err;
}

} // namespace
