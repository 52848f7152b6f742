// The configuration file of recorder --config: what a good file gives, where
// a bad one is stopped and what the error says, and that no error repeats a
// secret.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/rtl/WideText.h"
#include "recorder/FleetConfig.h"
#include "recorder/RecorderLimits.h"
#include "tests/support/TempDir.h"

namespace {

bool Parse(const std::string& Text, TFleetConfig& Config, std::string& Error) {
  return ParseFleetConfig(Text, "cams.conf", Config, Error);
}

TEST(FleetConfig, MergesDefaultsIntoEachCameraAndACameraOverridesThem) {
  const std::string Text = "# the yard\n"
                           "[defaults]\n"
                           "store = cams\n"
                           "metrics=/var/lib/metrics/cams.prom\n"
                           "\tkeep-days\t=\t30  \n"
                           "min-free = 10%\n"
                           "user = viewer\n"
                           "password-file = /etc/netcam/pw\n"
                           "unchanged-after = 10\n"
                           "down-after = 45\n"
                           "no-latest = On\n"
                           "\n"
                           "[camera gate]\n"
                           "; by address\n"
                           "host = 10.0.0.5\n"
                           "keep-days = 7\n"
                           "https = yes\n"
                           "insecure = TRUE\n"
                           "[camera Yard_2.north]\n"
                           "url = http://yard.lan:8080/snap.cgi?res=4CIF;q=1&pwd=s3cret&x=a=b#f\n"
                           "unchanged-after = 0\n"
                           "[ camera  door ]\n"
                           "onvif = door.lan:8000\n"
                           "onvif-profile = main\n"
                           "user = admin\n";
  TFleetConfig Config;
  std::string Error;
  ASSERT_TRUE(Parse(Text, Config, Error)) << Error;
  EXPECT_EQ(Config.Path, "cams.conf");
  EXPECT_EQ(Config.Store, "cams");
  EXPECT_EQ(Config.MetricsFile, "/var/lib/metrics/cams.prom");
  EXPECT_EQ(Config.Alerts.DownAfterSecs, 45);
  EXPECT_TRUE(Config.Alerts.OnEvent.empty());
  EXPECT_TRUE(Config.NoLatest);
  ASSERT_EQ(Config.Cameras.size(), 3u);

  const TFleetCamera& Gate = Config.Cameras[0];
  EXPECT_EQ(Gate.Name, "gate");
  EXPECT_EQ(Gate.Line, 13);
  EXPECT_TRUE(Gate.Options.Headless);
  EXPECT_EQ(Gate.Options.CameraHost, "10.0.0.5");
  EXPECT_EQ(Gate.Options.Upkeep.KeepDays, 7);
  EXPECT_TRUE(Gate.Options.Upkeep.MinFree.has_value());
  EXPECT_TRUE(Gate.Options.Https);
  EXPECT_TRUE(Gate.Options.Insecure);
  EXPECT_EQ(Gate.Options.User, "viewer");
  EXPECT_EQ(Gate.Options.PasswordFile, "/etc/netcam/pw");
  EXPECT_EQ(Gate.Options.UnchangedAfter, 10);
  // One metrics file for all: not each camera's own.
  EXPECT_TRUE(Gate.Options.Upkeep.MetricsFile.empty());

  const TFleetCamera& Yard = Config.Cameras[1];
  EXPECT_EQ(Yard.Name, "Yard_2.north");
  EXPECT_EQ(Yard.Options.URL, "http://yard.lan:8080/snap.cgi?res=4CIF;q=1&pwd=s3cret&x=a=b#f");
  EXPECT_TRUE(Yard.Options.CameraHost.empty());
  EXPECT_FALSE(Yard.Options.Https);
  EXPECT_EQ(Yard.Options.UnchangedAfter, 0);
  EXPECT_EQ(Yard.Options.Upkeep.KeepDays, 30);

  const TFleetCamera& Door = Config.Cameras[2];
  EXPECT_EQ(Door.Name, "door");
  EXPECT_EQ(Door.Line, 22);
  EXPECT_EQ(Door.Options.OnvifDevice, "door.lan:8000");
  EXPECT_EQ(Door.Options.OnvifDeviceURL, "http://door.lan:8000/onvif/device_service");
  EXPECT_EQ(Door.Options.OnvifProfile, "main");
  EXPECT_EQ(Door.Options.User, "admin");
  EXPECT_EQ(Door.Options.PasswordFile, "/etc/netcam/pw");
}

struct TBadFile {
  std::string Text;
  // The exact start of the error, and a word of its reason.
  std::string Where;
  std::string Word;
};

TEST(FleetConfig, StopsAtTheFirstMistakeWithItsLine) {
  const std::string Big =
      "[camera a]\nhost = cam\n" +
      std::string(static_cast<size_t>(RecorderLimits::MaxFleetConfigBytes), '#');
  const TBadFile Cases[] = {
      {"[camera a]\nhost = cam\nport = 80\n", "cams.conf:3: unknown key \"port\"", "host, url,"},
      {"[defaults]\nporch = 1\n", "cams.conf:2: unknown key", "[defaults] takes user,"},
      {"[defaults]\nhost = cam\n", "cams.conf:2: ", "[camera NAME]"},
      {"[defaults]\nonvif-profile = p\n", "cams.conf:2: ", "one camera"},
      {"[camera a]\nhost = cam\nstore = x\n", "cams.conf:3: ", "[defaults]"},
      {"[camera a]\nhost cam\n", "cams.conf:2: ", "key = value"},
      {"[camera a]\n= cam\n", "cams.conf:2: ", "key = value"},
      {"[camera a\nhost = cam\n", "cams.conf:1: ", "]"},
      {"[cameras]\n", "cams.conf:1: unknown section \"cameras\"", "[defaults]"},
      {"[camera]\n", "cams.conf:1: ", "needs a name"},
      {"host = cam\n", "cams.conf:1: ", "before any section"},
      {"[camera a]\nhost = a\nhost = b\n", "cams.conf:3: ", "twice"},
      {"[camera a]\nuser = x\n", "cams.conf:1: ", "camera a has no host, url, url-file or onvif"},
      {"[camera a]\nhost = a\n\nonvif = b\n", "cams.conf:1: ", "both host and onvif"},
      {"[camera a]\nurl-file = /u\nurl = http://c/\n", "cams.conf:1: ", "both url and url-file"},
      {"[camera Gate]\nhost = a\n[camera gate]\nhost = b\n", "cams.conf:3: ", "line 1"},
      {"[camera a/b]\nhost = a\n", "cams.conf:1: ", "A-Z a-z 0-9 . _ -"},
      {"[camera a]\nhost = a\n[camera COM1.txt]\n", "cams.conf:3: ", "device name"},
      {"[camera a]\nhost = a\n[defaults]\n", "cams.conf:3: ", "before the first"},
      {"[defaults]\n[defaults]\n", "cams.conf:2: ", "line 1"},
      {"[camera a]\nhost = cam:81\n", "cams.conf:2: ", "not a camera host"},
      {"[camera a]\nhost = cam\nkeep-days = 0\n", "cams.conf:3: keep-days needs", "whole number"},
      {"[defaults]\nmin-free = lots\n[camera a]\nhost = a\n", "cams.conf:2: min-free", "size"},
      {"[camera a]\nhost = c\nunchanged-after = soon\n", "cams.conf:3: unchanged-after",
       "\"soon\""},
      {"[camera a]\nhost = c\nuser = a\x01\n", "cams.conf:3: user", "control characters"},
      {"[camera a]\nurl = ftp://cam/x\n", "cams.conf:2: url: ", "http://"},
      {"[camera a]\nonvif = cam:0\n", "cams.conf:2: onvif: ", "port"},
      {"[camera a]\nhost = c\npinnedpubkey = md5//x\n", "cams.conf:3: ", "sha256//"},
      {"[camera a]\nhost = cam\nhttps = maybe\n", "cams.conf:3: https is yes or no", "on/off"},
      {"[defaults]\nno-latest =\n", "cams.conf:2: no-latest needs a value", ""},
      {"[camera a]\nhost = cam\nuser = \t\n", "cams.conf:3: user needs a value", ""},
      {"[defaults]\ndown-after = 0\n", "cams.conf:2: down-after", "seconds"},
      {"[defaults]\non-event = no-such-program-here\n", "cams.conf:2: on-event", "program"},
      // Conflicts between keys stop at the camera's header.
      {"[defaults]\ncacert = /ca.pem\n[camera a]\nhost = cam\n",
       "cams.conf:3: camera a: ", "cacert, pinnedpubkey and insecure need https"},
      {"[defaults]\npassword-file = /pw\n\n[camera a]\nhost = cam\n",
       "cams.conf:4: camera a: ", "password-file needs user"},
      {"[camera a]\nhost = cam\nonvif-profile = p\n",
       "cams.conf:1: camera a: ", "onvif-profile needs onvif"},
      {"[camera a]\nurl = http://cam/x\nhttps = yes\n", "cams.conf:1: camera a: ", "https:// url"},
      {"[camera a]\nonvif = http://cam/\nhttps = on\n", "cams.conf:1: camera a: ", "contradict"},
      {std::string("[camera a]\nhost = cam\nx\0y\n", 26), "cams.conf:3: ", "NUL"},
      {"# nothing yet\n[defaults]\nstore = s\n", "cams.conf: no camera", "[camera NAME]"},
      {"", "cams.conf: no camera", ""},
      {Big, "cams.conf: larger than 1 MiB", ""},
  };
  for (const TBadFile& Case : Cases) {
    TFleetConfig Config;
    Config.Store = "what runs";
    std::string Error;
    EXPECT_FALSE(Parse(Case.Text, Config, Error)) << Case.Text;
    EXPECT_EQ(Error.substr(0, Case.Where.size()), Case.Where) << Error;
    EXPECT_NE(Error.find(Case.Word), std::string::npos) << Error;
    EXPECT_EQ(Config.Store, "what runs") << "a broken file replaced the configuration";
  }
}

TEST(FleetConfig, NoErrorRepeatsASecret) {
  const std::string Files[] = {
      "[camera a]\nurl = http://admin:s3cret@cam/x\n",
      "[camera a]\nurl = admin:s3cret@cam/x\n",
      "[camera a]\nurl = rtsp://admin:s3cret@cam/x\n",
      "[camera a]\nhost = admin:s3cret@cam\n",
      "[camera a]\nonvif = admin:s3cret@cam\n",
      "[camera a]\nurl = http://cam:99999/x?password=s3cret\n",
      "[camera a]\nurl = http://cam/x?token=s3cret\nhttps = yes\n",
      "[camera a]\nurl = http://cam/x?pwd=s3cret\nurl = http://cam/x?pwd=s3cret\n",
      "[camera a]\npassword = s3cret\n",
      "[camera a]\nhttp://admin:s3cret@cam/x?a=b\n",
      "[camera a]\ns3cret\n",
      "[camera admin:s3cret@cam]\n",
      "[camera:s3cret]\n",
  };
  for (const std::string& Text : Files) {
    TFleetConfig Config;
    std::string Error;
    EXPECT_FALSE(Parse(Text, Config, Error)) << Text;
    EXPECT_EQ(Error.find("s3cret"), std::string::npos) << Error;
    EXPECT_EQ(Error.rfind("cams.conf:", 0), 0u) << Error;
  }
}

TEST(FleetConfig, CameraNamesAreFolderNamesOnEverySystem) {
  const std::string Longest(64, 'a');
  for (const std::string& Name :
       std::vector<std::string>{"a", "Gate-1", "yard_2.north", "9", "_x", Longest, "con1", "COM10",
                                "console", "lpt", "nul_", "a..b", "a.-"})
    EXPECT_TRUE(IsCameraName(Name)) << Name;
  for (const std::string& Name : std::vector<std::string>{
           "",     ".",    "..",         ".hidden", "-x",  "x.",          "a/b",           "a\\b",
           "a b",  "a:b",  "a*",         "con",     "CON", "Con.txt",     "COM1.txt",      "com0",
           "lpt9", "LPT1", "nul.tar.gz", "aux",     "prn", Longest + "a", "cam\xC3\xA9ra", "a\nb"})
    EXPECT_FALSE(IsCameraName(Name)) << Name;
}

TEST(FleetConfig, TakesCrLfLinesAndAByteOrderMark) {
  TFleetConfig Config;
  std::string Error;
  ASSERT_TRUE(Parse("\xEF\xBB\xBF[camera a]\r\nhost = cam \r\n\r\n; note\r\n[camera b]\r\n"
                    "url = http://b/x?q=1\r\nhttps = no\r\n",
                    Config, Error))
      << Error;
  ASSERT_EQ(Config.Cameras.size(), 2u);
  EXPECT_EQ(Config.Cameras[0].Options.CameraHost, "cam");
  EXPECT_EQ(Config.Cameras[1].Options.URL, "http://b/x?q=1");
  EXPECT_EQ(Config.Cameras[1].Line, 5);
  EXPECT_FALSE(
      Parse("\xEF\xBB\xBF[camera a]\r\nhost = cam\r\nkeep-days = 5\r\nbad\r\n", Config, Error));
  EXPECT_EQ(Error.rfind("cams.conf:4: ", 0), 0u) << Error;
}

TEST(FleetConfig, SettingsChangeWithTheCameraAndOnlyWithIt) {
  const std::string Base = "[defaults]\nkeep-days = 30\n"
                           "[camera a]\nhost = a\n"
                           "[camera b]\nurl = http://b/x?token=t\nhttps = no\n";
  auto Settings = [](const std::string& Text) {
    TFleetConfig Config;
    std::string Error;
    EXPECT_TRUE(ParseFleetConfig(Text, "cams.conf", Config, Error)) << Error;
    std::vector<std::string> Out;
    for (const TFleetCamera& C : Config.Cameras)
      Out.push_back(C.Settings);
    return Out;
  };
  const std::vector<std::string> Before = Settings(Base);
  ASSERT_EQ(Before.size(), 2u);
  EXPECT_NE(Before[0], Before[1]);
  // Layout, comments, order and the spelling of a flag change nothing.
  EXPECT_EQ(Settings("# cams\r\n[defaults]\r\n  keep-days=30\r\n\r\n[camera a]\r\nhost=a\r\n"
                     "[camera b]\r\nhttps = off\r\n; why\r\nurl = http://b/x?token=t\r\n"),
            Before);
  // A camera's own key, and what it inherits, change that camera alone.
  const struct {
    std::string From, To;
    bool A, B;
  } Changes[] = {
      {"token=t", "token=u", false, true},
      {"https = no", "https = no\nunchanged-after = 5", false, true},
      {"host = a", "host = a\nkeep-days = 30", false, false},
      {"host = a", "host = a2", true, false},
      {"[camera a]", "[camera A]", true, false},
      {"keep-days = 30", "keep-days = 31", true, true},
  };
  for (const auto& Change : Changes) {
    std::string Text = Base;
    Text.replace(Text.find(Change.From), Change.From.size(), Change.To);
    const std::vector<std::string> After = Settings(Text);
    ASSERT_EQ(After.size(), 2u);
    EXPECT_EQ(After[0] != Before[0], Change.A) << Change.To;
    EXPECT_EQ(After[1] != Before[1], Change.B) << Change.To;
  }
}

TEST(FleetConfig, ReadsAFileByItsUtf8NameAndSaysWhyOneCannotBeRead) {
  testsupport::TempDir Dir("fleetconfig");
  const std::string Path = Dir.Path() + "/cam\xC3\xA9ras \xE4\xB8\xAD.conf";
  {
    std::ofstream Out(PathOf(Path), std::ios::binary);
    Out << "[camera a]\nhost = cam\n";
  }
  TFleetConfig Config;
  std::string Error;
  ASSERT_TRUE(ReadFleetConfig(Path, Config, Error)) << Error;
  EXPECT_EQ(Config.Path, Path);
  ASSERT_EQ(Config.Cameras.size(), 1u);
  EXPECT_EQ(Config.Cameras[0].Options.CameraHost, "cam");

  for (const std::string& Bad : {Dir.Path() + "/none.conf", Dir.Path()}) {
    EXPECT_FALSE(ReadFleetConfig(Bad, Config, Error));
    EXPECT_EQ(Error.rfind(Bad + ": cannot be read: ", 0), 0u) << Error;
    EXPECT_GT(Error.size(), Bad.size() + 20) << "no reason: " << Error;
  }
  EXPECT_EQ(Config.Path, Path);
}

} // namespace
