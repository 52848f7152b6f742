#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder/Options.h"

namespace {

TEST(CameraHost, NamesAndDottedAddressesOnly) {
  const std::string Label63(63, 'a');
  for (const std::string& Host :
       std::vector<std::string>{"camera", "CAM-1.lan", "192.168.0.10", "127.0.0.1", "1.0.0.0",
                                "223.255.255.254", "a.b-c.d", "x1", Label63 + ".example"})
    EXPECT_TRUE(IsCameraHost(Host)) << Host;
  for (const std::string& Host : std::vector<std::string>{
           "", "cam:81", "1.2.3.4:80", "cam/x", "cam?x", "http://cam", "cam x", " cam", "cam\n",
           "cam\t", "cam\x7f", "cam\r\nX: y", "1.2.3", "1.2.3.4.5", "1.2.3.256", "01.2.3.4",
           "1.2.3.", "cam-", "-cam", "a..b", "cam.", ".cam", "[::1]", "cam_1", "user@cam",
           "1.2.3.999", Label63 + "a.example",
           // no one machine: unspecified, multicast, broadcast
           "0.0.0.0", "0.1.2.3", "224.0.0.1", "239.255.255.250", "255.255.255.255"})
    EXPECT_FALSE(IsCameraHost(Host)) << Host;
}

struct TArgsCase {
  std::vector<const char*> Args;
  bool Ok;
  bool Headless;
  std::string DriveC;
  std::string Host;
  std::string Error;
};

TEST(RecorderOptions, Parse) {
  const TArgsCase Cases[] = {
      {{"cam"}, true, false, "", "cam", ""},
      {{"--headless", "10.0.0.5"}, true, true, "", "10.0.0.5", ""},
      {{"--drive-c", "/srv", "cam"}, true, false, "/srv", "cam", ""},
      {{"cam", "--drive-c=/srv", "--headless"}, true, true, "/srv", "cam", ""},
      {{"--", "cam"}, true, false, "", "cam", ""},
      {{}, false, false, "", "", "no camera host given"},
      {{"--headless"}, false, false, "", "", "no camera host given"},
      {{"--drive-c"}, false, false, "", "", "--drive-c needs a directory"},
      {{"--drive-c=", "cam"}, false, false, "", "", "--drive-c needs a directory"},
      {{"--port", "81", "cam"}, false, false, "", "", "unknown option: --port"},
      {{"cam", "cam2"},
       false,
       false,
       "",
       "",
       "only one camera host can be given (\"cam2\" is a second one)"},
      {{"cam:81"},
       false,
       false,
       "",
       "",
       "not a camera host: \"cam:81\" (give a host name or the dotted IPv4 address of one machine, "
       "without port, path or blanks)"},
      {{"cam\x01"},
       false,
       false,
       "",
       "",
       "not a camera host: \"cam\\x01\" (give a host name or the dotted IPv4 address of one "
       "machine, "
       "without port, path or blanks)"},
  };
  for (const TArgsCase& Case : Cases) {
    std::vector<const char*> Argv = {"recorder"};
    Argv.insert(Argv.end(), Case.Args.begin(), Case.Args.end());
    TRecorderOptions Options;
    std::string Error;
    std::string Shown = Case.Args.empty() ? "(none)" : Case.Args[0];
    EXPECT_EQ(ParseRecorderOptions(static_cast<int>(Argv.size()), Argv.data(), Options, Error),
              Case.Ok)
        << Shown;
    EXPECT_EQ(Error, Case.Error) << Shown;
    if (Case.Ok) {
      EXPECT_EQ(Options.Headless, Case.Headless) << Shown;
      EXPECT_EQ(Options.DriveC, Case.DriveC) << Shown;
      EXPECT_EQ(Options.CameraHost, Case.Host) << Shown;
    }
  }
}

TEST(RecorderOptions, HelpIsAnsweredEvenBesideABadHost) {
  const char* Argv[] = {"recorder", "cam:81", "-h"};
  TRecorderOptions Options;
  std::string Error;
  EXPECT_TRUE(ParseRecorderOptions(3, Argv, Options, Error));
  EXPECT_TRUE(Options.Help);
}

} // namespace
