// The recorder against an MJPEG server we did not write: ffmpeg's mpjpeg
// muxer served over its own HTTP server (chunked), fed by a test pattern.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "recorder/PictureCheck.h"
#include "tests/recorder/CameraProcess.h"

namespace {

constexpr const char* Ffmpeg = "/usr/bin/ffmpeg";

// A port nobody listens on right now.
int FreePort() {
  const int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof Address;
  bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
  getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
  close(Fd);
  return ntohs(Address.sin_port);
}

TEST(RecorderFfmpegPeer, StoresOneWholeFrameASecondFromAnMpjpegStream) {
  if (access(Ffmpeg, X_OK) != 0)
    GTEST_SKIP() << "no ffmpeg here (scripts/install-deps.sh installs it)";
  const std::string Port = std::to_string(FreePort());
  const std::string URL = "http://127.0.0.1:" + Port + "/stream.mjpg";
  // 25 frames a second: the recorder keeps one of them each second.
  TChild Server = SpawnChild({Ffmpeg, "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                              "-i", "testsrc=size=320x240:rate=25", "-f", "mpjpeg", "-content_type",
                              "multipart/x-mixed-replace;boundary=ffmpeg", "-listen", "1", URL});
  TTempDir Drive;
  TChild Recorder =
      SpawnChild({RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), "--url", URL});
  const std::string Store = Drive.Path() + "/Tavistromellevar";
  for (int I = 0; I < 800 && FilesUnder(Store).size() < 4; ++I)
    usleep(10 * 1000);
  kill(Recorder.Pid, SIGTERM);
  EXPECT_EQ(ReapChild(Recorder.Pid, 10000), 0);
  kill(Server.Pid, SIGTERM);
  ReapChild(Server.Pid, 5000);
  const std::string Err = ReadAll(Recorder.ErrFd, 1000);
  for (int Fd : {Recorder.OutFd, Recorder.ErrFd, Server.OutFd, Server.ErrFd})
    close(Fd);

  const std::vector<std::string> Files = FilesUnder(Store);
  ASSERT_GE(Files.size(), 3u) << Err;
  std::set<std::string> Pictures;
  for (const std::string& File : Files) {
    // hhnnss.jpg: one per second, never a second name for one second.
    EXPECT_EQ(File.size(), std::string("20240305/100203.jpg").size()) << File;
    const std::string Picture = ReadFileBytes(Store + "/" + File);
    EXPECT_TRUE(IsWholeJpeg(Picture)) << File;
    Pictures.insert(Picture);
  }
  // The pattern moves: every second's frame is another.
  EXPECT_EQ(Pictures.size(), Files.size());
}

} // namespace
