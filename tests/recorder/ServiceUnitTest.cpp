// The systemd units as shipped: they load without a complaint, and the
// command line systemd makes of ExecStart (specifiers, the options of an
// instance's file split into words) is one the recorder accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "recorder/Options.h"
#include "tests/recorder/CameraProcess.h"

using ::testing::Contains;

namespace {

const std::string Units = std::string(SOURCE_DIR) + "/recorder/";
const char* const SystemdAnalyze = "/usr/bin/systemd-analyze";

std::string Replaced(std::string S, const std::string& From, const std::string& To) {
  for (size_t P = S.find(From); P != std::string::npos; P = S.find(From, P + To.size()))
    S.replace(P, From.size(), To);
  return S;
}

std::vector<std::string> Words(const std::string& S) {
  std::istringstream In(S);
  std::vector<std::string> Out;
  for (std::string W; In >> W;)
    Out.push_back(W);
  return Out;
}

std::vector<std::string> Lines(const std::string& Text) {
  std::istringstream In(Text);
  std::vector<std::string> Out;
  for (std::string L; std::getline(In, L);)
    Out.push_back(L);
  return Out;
}

// ExecStart as systemd runs it: %i is the instance, an unbraced $VAR standing
// alone becomes its value's words, ${VAR} one word.
std::vector<std::string> ExecStart(const std::string& Unit, const std::string& Instance,
                                   const std::string& Options, const std::string& Login,
                                   const std::string& Host) {
  for (const std::string& L : Lines(ReadFileBytes(Unit))) {
    if (L.rfind("ExecStart=", 0) != 0)
      continue;
    std::vector<std::string> Argv;
    for (const std::string& W : Words(Replaced(L.substr(10), "%i", Instance))) {
      if (W == "$OPTIONS" || W == "$CAMERA_LOGIN") {
        for (const std::string& O : Words(W == "$OPTIONS" ? Options : Login))
          Argv.push_back(O);
      } else {
        Argv.push_back(Replaced(W, "${CAMERA_HOST}", Host));
      }
    }
    return Argv;
  }
  return {};
}

TEST(ServiceUnits, LoadWithoutComplaint) {
  if (access(SystemdAnalyze, X_OK) != 0)
    GTEST_SKIP() << "no systemd-analyze here";
  TTempDir Dir;
  for (const char* Unit :
       {"netcam-recorder.service", "netcam-recorder@.service", "netcam-recorders.service"}) {
    // The program where the unit expects it would be installed.
    std::ofstream(Dir.Path() + "/" + Unit)
        << Replaced(ReadFileBytes(Units + Unit), "/usr/local/bin/recorder", RECORDER_PATH);
  }
  TChild Child =
      SpawnChild({SystemdAnalyze, "verify", "--man=no", Dir.Path() + "/netcam-recorder.service",
                  Dir.Path() + "/netcam-recorder@front-door.service",
                  Dir.Path() + "/netcam-recorders.service"});
  const std::string Out = ReadAll(Child.OutFd, 20000) + ReadAll(Child.ErrFd, 5000);
  close(Child.OutFd);
  close(Child.ErrFd);
  EXPECT_EQ(ReapChild(Child.Pid, 20000), 0) << Out;
  EXPECT_EQ(Out, "");
}

TEST(ServiceUnits, CommandLinesTheRecorderAccepts) {
  struct TCase {
    const char* Unit;
    std::string Options;
    std::string Login;
    std::string DriveC;
    int KeepDays;
  };
  const TCase Cases[] = {
      {"netcam-recorder.service", "", "", "/var/lib/netcam-recorder", 0},
      {"netcam-recorder@.service", "--keep-days 30 --min-free 5% --metrics /run/x.prom",
       "--user admin", "/var/lib/netcam-recorder-cameras/front-door", 30},
  };
  for (const TCase& C : Cases) {
    const std::string Text = ReadFileBytes(Units + C.Unit);
    const std::vector<std::string> L = Lines(Text);
    EXPECT_THAT(L, Contains("Type=notify")) << C.Unit;
    EXPECT_THAT(L, Contains(::testing::StartsWith("WatchdogSec="))) << C.Unit;

    std::vector<std::string> Args =
        ExecStart(Units + C.Unit, "front-door", C.Options, C.Login, "cam.lan");
    ASSERT_FALSE(Args.empty()) << C.Unit;
    std::vector<const char*> Argv;
    for (const std::string& A : Args)
      Argv.push_back(A.c_str());
    TRecorderOptions O;
    std::string Error;
    ASSERT_TRUE(ParseRecorderOptions(static_cast<int>(Argv.size()), Argv.data(), O, Error))
        << C.Unit << ": " << Error;
    EXPECT_TRUE(O.Headless);
    EXPECT_EQ(O.DriveC, C.DriveC);
    EXPECT_EQ(O.CameraHost, "cam.lan");
    EXPECT_EQ(O.Upkeep.KeepDays, C.KeepDays);
    EXPECT_EQ(O.User, C.Login.empty() ? "" : "admin");
  }
  // Each instance: its own configuration file and its own store.
  const std::vector<std::string> T = Lines(ReadFileBytes(Units + "netcam-recorder@.service"));
  EXPECT_THAT(T, Contains("EnvironmentFile=/etc/netcam-recorder/%i.conf"));
  // Beside the single unit's folder, never inside it: systemd hands a state
  // folder to its unit's user with everything in it.
  EXPECT_THAT(T, Contains("StateDirectory=netcam-recorder-cameras/%i"));
  EXPECT_THAT(Lines(ReadFileBytes(Units + "netcam-recorder.service")),
              Contains("StateDirectory=netcam-recorder"));

  // The unit for a configuration file: the file names the cameras, the unit the store.
  std::vector<std::string> Args = ExecStart(Units + "netcam-recorders.service", "", "", "", "");
  std::vector<const char*> Argv;
  for (const std::string& A : Args)
    Argv.push_back(A.c_str());
  TRecorderOptions O;
  std::string Error;
  ASSERT_TRUE(ParseRecorderOptions(static_cast<int>(Argv.size()), Argv.data(), O, Error)) << Error;
  EXPECT_EQ(O.Config, "/etc/netcam-recorder/cameras.conf");
  EXPECT_EQ(O.DriveC, "/var/lib/netcam-recorders");
  EXPECT_THAT(Lines(ReadFileBytes(Units + "netcam-recorders.service")),
              Contains("ExecReload=/bin/kill -HUP $MAINPID"));
}

// Both units keep the recorder in a narrow box: systemd's own rating of their
// exposure is at most 2.0 ("OK").
TEST(ServiceUnits, AreRatedOkBySystemdsSecurityCheck) {
  if (access(SystemdAnalyze, X_OK) != 0)
    GTEST_SKIP() << "no systemd-analyze here";
  TTempDir Dir;
  for (const char* Unit :
       {"netcam-recorder.service", "netcam-recorder@.service", "netcam-recorders.service"})
    std::ofstream(Dir.Path() + "/" + Unit) << ReadFileBytes(Units + Unit);
  for (const char* Unit : {"netcam-recorder.service", "netcam-recorder@front-door.service",
                           "netcam-recorders.service"}) {
    TChild Child = SpawnChild(
        {SystemdAnalyze, "security", "--offline=true", "--no-pager", Dir.Path() + "/" + Unit});
    const std::string Out = ReadAll(Child.OutFd, 20000);
    close(Child.OutFd);
    close(Child.ErrFd);
    ReapChild(Child.Pid, 20000);
    const std::string Marker = "Overall exposure level for " + std::string(Unit) + ": ";
    const size_t At = Out.find(Marker);
    ASSERT_NE(At, std::string::npos) << Out;
    const double Score = std::stod(Out.substr(At + Marker.size()));
    EXPECT_LE(Score, 2.0) << Unit << "\n" << Out;
  }
}

} // namespace
