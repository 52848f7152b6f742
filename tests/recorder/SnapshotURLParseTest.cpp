// The snapshot URL: how it is read and checked, how its secrets stay hidden,
// and how it combines with the other options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "recorder/Options.h"
#include "recorder/SnapshotSource.h"
#include "tests/support/TempDir.h"

namespace {

// The service manager's credential folder, as the program would find it; an
// empty Dir: none.
void SetCredentialsDirectory(const std::string& Dir) {
#ifdef _WIN32
  _putenv_s("CREDENTIALS_DIRECTORY", Dir.c_str());
#else
  if (Dir.empty())
    unsetenv("CREDENTIALS_DIRECTORY");
  else
    setenv("CREDENTIALS_DIRECTORY", Dir.c_str(), 1);
#endif
}

bool Parse(std::vector<const char*> Args, TRecorderOptions& Options, std::string& Error) {
  Args.insert(Args.begin(), "recorder");
  return ParseRecorderOptions(static_cast<int>(Args.size()), Args.data(), Options, Error);
}

TEST(SnapshotURL, TakenApartAndCheckedForTheRequestLine) {
  const struct {
    std::string Text;
    bool Https;
    std::string Host;
    int Port;
    std::string Target;
  } Good[] = {
      {"http://192.168.1.64/ISAPI/Streaming/channels/101/picture", false, "192.168.1.64", 80,
       "/ISAPI/Streaming/channels/101/picture"},
      {"HTTP://cam.lan:8080/?action=snapshot", false, "cam.lan", 8080, "/?action=snapshot"},
      {"https://cam:88/cgi-bin/api.cgi?cmd=Snap&channel=0", true, "cam", 88,
       "/cgi-bin/api.cgi?cmd=Snap&channel=0"},
      {"https://cam", true, "cam", 443, "/"},
      {"http://cam?x=1#frag", false, "cam", 80, "/?x=1"},
      // Made safe as a redirect target is: nothing can add a header line.
      {"http://cam/a b\r\nX: y", false, "cam", 80, "/a%20b%0D%0AX:%20y"},
  };
  for (const auto& C : Good) {
    TSnapshotURL URL;
    std::string Error;
    ASSERT_TRUE(ParseSnapshotURL(C.Text, URL, Error)) << C.Text << ": " << Error;
    EXPECT_EQ(URL.Https, C.Https) << C.Text;
    EXPECT_EQ(URL.Host, C.Host) << C.Text;
    EXPECT_EQ(URL.Port, C.Port) << C.Text;
    EXPECT_EQ(URL.Target, C.Target) << C.Text;
  }
  const struct {
    std::string Text;
    std::string Error;
  } Bad[] = {
      {"ftp://cam/x", "not an http:// or https:// URL: \"ftp://cam/x\""},
      {"cam/x", "not an http:// or https:// URL: \"cam/x\""},
      {"http://cam:0/", "not a port in the URL: \"http://cam:0/\""},
      {"http://cam:65536/", "not a port in the URL: \"http://cam:65536/\""},
      {"http://cam:/", "not a port in the URL: \"http://cam:/\""},
      {"http://cam_1/x?pwd=hush",
       "not a camera host in the URL: \"http://cam_1/x?pwd=***\" (give a host name or the "
       "dotted IPv4 address of one machine)"},
      {"http://[::1]/", "not a port in the URL: \"http://[::1]/\""},
      {"http://admin:hush@cam/x",
       "a URL with user information (user:password@) is not accepted; give the user with "
       "--user and the password with --password-file"},
  };
  for (const auto& C : Bad) {
    TSnapshotURL URL;
    std::string Error;
    EXPECT_FALSE(ParseSnapshotURL(C.Text, URL, Error)) << C.Text;
    EXPECT_EQ(Error, C.Error) << C.Text;
  }
}

TEST(SnapshotURL, SecretQueryValuesAreHidden) {
  const struct {
    std::string URL;
    std::string Shown;
  } Cases[] = {
      {"http://cam/cgi-bin/api.cgi?cmd=Snap&channel=0&user=admin&password=hush",
       "http://cam/cgi-bin/api.cgi?cmd=Snap&channel=0&user=***&password=***"},
      {"http://cam/snap.jpg?USR=a&PWD=b&Token=c&api_key=d&sig=e&auth=f&pass=g&passwd=h",
       "http://cam/snap.jpg?USR=***&PWD=***&Token=***&api_key=***&sig=***&auth=***&pass=***&"
       "passwd=***"},
      {"http://cam/x?loginPassword=a;channel=1", "http://cam/x?loginPassword=***;channel=1"},
      {"http://cam/x?channel=1&password=&token", "http://cam/x?channel=1&password=&token"},
      {"http://cam/pass/word.jpg?channel=1", "http://cam/pass/word.jpg?channel=1"},
      {"http://cam/x?pwd=a#pwd=b", "http://cam/x?pwd=***#pwd=b"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(HideURLSecrets(C.URL), C.Shown);
    EXPECT_EQ(URLHasSecrets(C.URL), C.URL != C.Shown) << C.URL;
  }
  TSnapshotURL URL;
  std::string Error;
  ASSERT_TRUE(ParseSnapshotURL("http://cam:8080/s.jpg?user=a&pwd=hush", URL, Error));
  TSnapshotSource Source;
  Source.Set(URL);
  EXPECT_EQ(Source.FetchURL(), "http://cam:8080/s.jpg?user=a&pwd=hush");
  EXPECT_EQ(Source.Shown(), "http://cam:8080/s.jpg?user=***&pwd=***");
  // The port is always named for the client (it keeps the connection then),
  // and shown only when it is not the scheme's own.
  ASSERT_TRUE(ParseSnapshotURL("https://cam/s.jpg", URL, Error));
  Source.Set(URL);
  EXPECT_EQ(Source.FetchURL(), "https://cam:443/s.jpg");
  EXPECT_EQ(Source.Shown(), "https://cam/s.jpg");
}

// A way in that is refused is named in the refusal, but never with what
// stands before its "@": a user's password.
TEST(SnapshotURL, NoRefusalRepeatsAPassword) {
  const std::vector<std::vector<const char*>> Cases = {
      {"--url", "admin:pw123@cam/x"},          {"--url", "rtsp://admin:pw123@cam/x"},
      {"--url", "ftp://admin:pw123@cam:21/x"}, {"--onvif", "admin:pw123@cam"},
      {"--onvif", "admin:pw123@cam:80"},
  };
  for (const auto& Args : Cases) {
    TRecorderOptions Options;
    std::string Error;
    const bool Parsed = Parse(Args, Options, Error);
    if (Parsed) {
      TSnapshotURL URL;
      EXPECT_FALSE(LoadSnapshotURL(Options, URL, Error)) << Args[1];
    }
    EXPECT_FALSE(Error.empty()) << Args[1];
    EXPECT_EQ(Error.find("pw123"), std::string::npos) << Error;
  }
  EXPECT_EQ(HideURLSecrets("admin:pw123@cam/x?a=1"), "***@cam/x?a=1");
  EXPECT_EQ(HideURLSecrets("http://cam/x?mail=a@b"), "http://cam/x?mail=a@b");
}

class UrlOptions : public ::testing::Test {
protected:
  void SetUp() override { SetCredentialsDirectory(""); }
  void TearDown() override { SetCredentialsDirectory(""); }
  // Parses Args and loads the URL as the program does; the first error.
  std::string Load(std::vector<const char*> Args) {
    TRecorderOptions Options;
    std::string Error;
    if (!Parse(std::move(Args), Options, Error))
      return Error;
    Parsed = Options;
    if (!LoadSnapshotURL(Options, URL, Error))
      return Error;
    return "";
  }
  void Write(const std::string& Name, const std::string& Text) {
    std::ofstream(Dir.Path() + "/" + Name, std::ios::binary) << Text;
  }
  testsupport::TempDir Dir{"url-options"};
  TRecorderOptions Parsed;
  TSnapshotURL URL;
};

TEST_F(UrlOptions, CombineAsUsersExpect) {
  const struct {
    std::vector<const char*> Args;
    std::string Error;
    bool Https;
  } Cases[] = {
      {{"--url", "http://cam:8080/snap.jpg"}, "", false},
      {{"--url=https://cam/snap.jpg", "--cacert", "/ca.pem"}, "", true},
      {{"--url", "https://cam/snap.jpg", "--https"}, "", true},
      {{"--url", "https://cam/snap.jpg", "--insecure"}, "", true},
      {{"cam", "--url", "http://cam/x"},
       "give either CAMERA_HOST or --url/--url-file, not both",
       false},
      {{"--url", "http://cam/x", "--url-file", "/f"},
       "--url and --url-file cannot be used together",
       false},
      {{"--url", "http://a/x", "--url", "http://b/x"}, "--url can be given once", false},
      {{"--url="}, "--url needs a value", false},
      {{"--url", "http://cam/x", "--https"},
       "--https, --cacert, --pinnedpubkey and --insecure need an https:// URL",
       false},
      {{"--url", "http://cam/x", "--insecure"},
       "--https, --cacert, --pinnedpubkey and --insecure need an https:// URL",
       false},
      {{"--url", "http://admin:hush@cam/x"},
       "--url: a URL with user information (user:password@) is not accepted; give the user with "
       "--user and the password with --password-file",
       false},
      {{"--insecure", "cam"}, "--cacert, --pinnedpubkey and --insecure need --https", false},
      {{""}, "no camera host given", false},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(Load(C.Args), C.Error) << C.Args[0];
    if (C.Error.empty()) {
      EXPECT_EQ(URL.Https, C.Https) << C.Args[0];
    }
  }
}

TEST_F(UrlOptions, UnchangedAfter) {
  EXPECT_EQ(Load({"--unchanged-after", "0", "cam"}), "");
  EXPECT_EQ(Parsed.UnchangedAfter, 0);
  EXPECT_EQ(Load({"--unchanged-after=300", "cam"}), "");
  EXPECT_EQ(Parsed.UnchangedAfter, 300);
  EXPECT_EQ(Load({"cam"}), "");
  EXPECT_EQ(Parsed.UnchangedAfter, 60);
  EXPECT_EQ(Load({"--unchanged-after", "-1", "cam"}),
            "--unchanged-after needs a number of seconds (0: off), not \"-1\"");
}

TEST_F(UrlOptions, FileGivesTheFirstLineAndTheServiceCredentialStandsIn) {
  Write("url", "http://cam:81/cgi-bin/api.cgi?cmd=Snap&password=hush\r\nsecond line\n");
  const std::string File = Dir.Path() + "/url";
  EXPECT_EQ(Load({"--url-file", File.c_str()}), "");
  EXPECT_EQ(URL.Port, 81);
  EXPECT_EQ(URL.Target, "/cgi-bin/api.cgi?cmd=Snap&password=hush");

  Write("empty", "\nhttp://cam/x\n");
  const std::string Empty = Dir.Path() + "/empty";
  EXPECT_EQ(Load({"--url-file", Empty.c_str()}),
            "the URL file " + Empty + " holds no URL on its first line");
  const std::string Missing = Dir.Path() + "/missing";
  EXPECT_EQ(Load({"--url-file", Missing.c_str()}), "cannot read the URL file " + Missing);
  Write("bad", "http://cam:x/s?pwd=hush\n");
  const std::string Bad = Dir.Path() + "/bad";
  EXPECT_EQ(Load({"--url-file", Bad.c_str()}),
            "--url-file: not a port in the URL: \"http://cam:x/s?pwd=***\"");

  // Without CAMERA_HOST or --url the service's credential is the URL file.
  Write("camera-url", "https://cam/snap.jpg\n");
  SetCredentialsDirectory(Dir.Path());
  EXPECT_EQ(Load({"--cacert", "/ca.pem"}), "");
  EXPECT_EQ(Parsed.URLFile, Dir.Path() + "/camera-url");
  EXPECT_TRUE(URL.Https);
  EXPECT_EQ(Load({"cam"}), "");
  EXPECT_EQ(URL.Host, "");
}

} // namespace
