// Logins against lighttpd's own Basic and Digest (MD5, SHA-256) on 127.0.0.1:
// right and wrong passwords, and the nonce used again on a kept connection.
// The answers are counted as the client received them (lighttpd writes its
// access log late).
#include "http/IdHTTP.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/PeerServers.h"

namespace {

constexpr int32_t kSafetyTimeoutMs = 3000;
const std::string kPicture = "jpeg bytes\n";

class LighttpdLoginTest : public ::testing::Test {
protected:
  void SetUp() override {
    PEER_SKIP_UNLESS("lighttpd");
    Root = std::make_unique<peers::ScratchDir>("login-root");
    for (const char* dir : {"md5", "sha256", "basic"})
      Root->Write(std::string(dir) + "/image.jpg", kPicture);
    Server = peers::StartLighttpd(Root->Path(), "admin", "Circle of Life");
    Http.ReadTimeout = kSafetyTimeoutMs;
    Watch(Http);
    Http.Request->Username = "admin";
    Http.Authentication.Mode = amAny;
  }
  // Records the status of every answer AHttp gets ("401 200 200") and its connects.
  void Watch(TIdHTTP& AHttp) {
    AHttp.OnResponseHeaders = [this](TObject*, const std::string& AStatusLine,
                                     const TIdHeaderList&) {
      Statuses += (Statuses.empty() ? "" : " ") + AStatusLine.substr(9, 3);
    };
    AHttp.OnConnected = [this](TObject*) { ++Connects; };
  }

  std::unique_ptr<peers::ScratchDir> Root;
  std::unique_ptr<peers::PeerServer> Server;
  TIdHTTP Http{nullptr};
  std::string Statuses;
  int Connects = 0;
};

TEST_F(LighttpdLoginTest, RightPasswordAsksOnceOnAKeptConnection) {
  for (const char* scheme : {"md5", "sha256", "basic"}) {
    SCOPED_TRACE(scheme);
    TIdHTTP http(nullptr);
    http.ReadTimeout = kSafetyTimeoutMs;
    http.Request->Username = "admin";
    http.Request->Password = "Circle of Life";
    http.Authentication.Mode = amAny;
    Watch(http);
    Statuses.clear();
    Connects = 0;
    for (int i = 0; i < 3; ++i) {
      TMemoryStream body;
      http.GetToStream(Server->Url(std::string("/") + scheme + "/image.jpg"), body);
      EXPECT_EQ(body.DataString(), kPicture);
    }
    EXPECT_EQ(Statuses, "401 200 200 200");
    EXPECT_EQ(Connects, 1);
  }
}

// lighttpd holds back the answer to a wrong password for a while, so one
// scheme stands for all here; the scripted tests cover each.
TEST_F(LighttpdLoginTest, WrongPasswordEndsWithTheSecond401) {
  Http.Request->Password = "wrong";
  TMemoryStream body;
  try {
    Http.GetToStream(Server->Url("/sha256/image.jpg"), body);
    ADD_FAILURE() << "no error";
  } catch (const EIdProtocolReplyError& e) {
    EXPECT_EQ(e.ReplyNumber, 401);
    EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos);
  }
  EXPECT_EQ(Statuses, "401 401");
}

// Digest only: a server asking for Basic gets nothing, not the password in clear.
TEST_F(LighttpdLoginTest, DigestOnlyNeverSendsBasic) {
  Http.Request->Password = "Circle of Life";
  Http.Authentication.Mode = amDigest;
  TMemoryStream refused, body;
  EXPECT_THROW(Http.GetToStream(Server->Url("/basic/image.jpg"), refused), EIdProtocolReplyError);
  Http.GetToStream(Server->Url("/sha256/image.jpg"), body);
  EXPECT_EQ(body.DataString(), kPicture);
  EXPECT_EQ(Statuses, "401 401 200");
}

} // namespace
