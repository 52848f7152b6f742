// The program fetching a snapshot URL, its secrets kept out of every output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/recorder/CameraProcess.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The program against a camera that wants its credentials in the query, on
// a port of its own, its URL in a file.
TEST(RecorderProgramUrl, FetchesTheUrlAndKeepsItsSecretsOutOfEveryOutput) {
  TCameraProcess Camera;
  std::string Why;
  if (!Camera.Start(CurrentTestName(), Why, 8088, {"--path", "/cgi-bin/api.cgi"}))
    GTEST_SKIP() << Why;
  TTempDir Drive;
  const std::string UrlFile = Drive.Path() + "/url";
  std::ofstream(UrlFile) << "http://" << Camera.Address()
                         << ":8088/cgi-bin/api.cgi?cmd=Snap&user=admin&password=t0p-s3cret\n";
  const std::string Metrics = Drive.Path() + "/metrics.prom";
  TChild Child = SpawnChild({RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), "--metrics",
                             Metrics, "--url-file", UrlFile});
  for (int i = 0; i < 500 && FilesUnder(Drive.Path() + "/Tavistromellevar").empty(); ++i)
    usleep(20 * 1000);
  std::ifstream CmdLine("/proc/" + std::to_string(Child.Pid) + "/cmdline", std::ios::binary);
  const std::string Args((std::istreambuf_iterator<char>(CmdLine)), {});
  kill(Child.Pid, SIGTERM);
  EXPECT_EQ(ReapChild(Child.Pid, 10000), 0);
  const std::string Out = ReadAll(Child.OutFd, 1000);
  const std::string Err = ReadAll(Child.ErrFd, 1000);
  close(Child.OutFd);
  close(Child.ErrFd);
  EXPECT_FALSE(FilesUnder(Drive.Path() + "/Tavistromellevar").empty()) << Err;
  EXPECT_THAT(
      Camera.Log(),
      HasSubstr("GET /cgi-bin/api.cgi?cmd=Snap&user=admin&password=t0p-s3cret HTTP/1.1\r\n"));
  EXPECT_THAT(Out, HasSubstr("Snapshots of http://" + Camera.Address() +
                             ":8088/cgi-bin/api.cgi?cmd=Snap&user=***&password=*** go to "));
  const std::string MetricsText = ReadFileBytes(Metrics);
  EXPECT_THAT(MetricsText, HasSubstr("password=***"));
  for (const std::string& Shown : {Out, Err, Args, MetricsText})
    EXPECT_THAT(Shown, Not(HasSubstr("t0p-s3cret")));
}

TEST(RecorderProgramUrl, UserInformationIsRefusedWithoutShowingThePassword) {
  TTempDir Drive;
  TChild Child = SpawnChild({RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), "--url",
                             "http://admin:t0p-s3cret@127.0.0.1/x"});
  EXPECT_EQ(ReapChild(Child.Pid, 10000), 2);
  const std::string Out = ReadAll(Child.OutFd, 1000) + ReadAll(Child.ErrFd, 1000);
  close(Child.OutFd);
  close(Child.ErrFd);
  EXPECT_THAT(Out, HasSubstr("--user and the password with --password-file"));
  EXPECT_THAT(Out, Not(HasSubstr("t0p-s3cret")));
}

} // namespace
