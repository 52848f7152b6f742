// Snapshot discovery over ONVIF: the answer reader on its own, then the
// whole exchange against a scripted device that sends answers shaped like
// those of real cameras (their namespace prefixes, their faults).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "recorder/Onvif.h"
#include "recorder/OnvifAnswer.h"
#include "recorder/OnvifSource.h"
#include "recorder/Options.h"
#include "recorder/RecorderLimits.h"
#include "tests/support/FakeServer.h"

using namespace testsupport;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// What cameras put on their envelopes: every namespace they know, with the
// prefixes their SOAP toolkit chose.
const std::string EnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
    "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
    "xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\" "
    "xmlns:ter=\"http://www.onvif.org/ver10/error\">"
    "<SOAP-ENV:Header></SOAP-ENV:Header>\n<SOAP-ENV:Body>";
const std::string EnvelopeEnd = "</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\r\n";

std::string Enveloped(const std::string& ABody) {
  return EnvelopeStart + ABody + EnvelopeEnd;
}

// The device's clock at 2025-12-15 14:00:00 UTC; its local time is eight
// hours ahead.
const std::string ClockAnswer = Enveloped(
    "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
    "<tt:DateTimeType>NTP</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
    "<tt:TimeZone><tt:TZ>CST-8:00:00</tt:TZ></tt:TimeZone>"
    "<tt:UTCDateTime><tt:Time><tt:Hour>14</tt:Hour><tt:Minute>0</tt:Minute>"
    "<tt:Second>0</tt:Second></tt:Time><tt:Date><tt:Year>2025</tt:Year><tt:Month>12</tt:Month>"
    "<tt:Day>15</tt:Day></tt:Date></tt:UTCDateTime>"
    "<tt:LocalDateTime><tt:Time><tt:Hour>22</tt:Hour><tt:Minute>0</tt:Minute>"
    "<tt:Second>0</tt:Second></tt:Time><tt:Date><tt:Year>2025</tt:Year><tt:Month>12</tt:Month>"
    "<tt:Day>15</tt:Day></tt:Date></tt:LocalDateTime>"
    "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>");

// The device knows itself as 192.168.1.64 on port 80.
const std::string ServicesAnswer = Enveloped(
    "<tds:GetServicesResponse>"
    "<tds:Service><tds:Namespace>http://www.onvif.org/ver10/device/wsdl</tds:Namespace>"
    "<tds:XAddr>http://192.168.1.64/onvif/device_service</tds:XAddr>"
    "<tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version></tds:Service>"
    "<tds:Service><tds:Namespace>http://www.onvif.org/ver10/media/wsdl</tds:Namespace>"
    "<tds:XAddr>http://192.168.1.64/onvif/Media</tds:XAddr>"
    "<tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version></tds:Service>"
    "<tds:Service><tds:Namespace>http://www.onvif.org/ver20/media/wsdl</tds:Namespace>"
    "<tds:XAddr>http://192.168.1.64/onvif/Media2</tds:XAddr>"
    "<tds:Version><tt:Major>16</tt:Major><tt:Minor>12</tt:Minor></tds:Version></tds:Service>"
    "</tds:GetServicesResponse>");

// Media2 answers in a default namespace, as some toolkits write them.
const std::string Media2ProfilesAnswer =
    Enveloped("<GetProfilesResponse xmlns=\"http://www.onvif.org/ver20/media/wsdl\">"
              "<Profiles token=\"Profile_1\" fixed=\"true\"><Name "
              "xmlns=\"http://www.onvif.org/ver10/schema\">"
              "mainStream</Name><Configurations><VideoSource token=\"VideoSourceToken\">"
              "<Name xmlns=\"http://www.onvif.org/ver10/schema\">VideoSourceConfig</Name>"
              "</VideoSource></Configurations></Profiles>"
              "<Profiles token=\"Profile_2\" fixed=\"true\"><Name "
              "xmlns=\"http://www.onvif.org/ver10/schema\">"
              "subStream</Name></Profiles></GetProfilesResponse>");

const std::string Media2SnapshotAnswer =
    Enveloped("<tr2:GetSnapshotUriResponse><tr2:Uri>"
              "http://192.168.1.64/cgi-bin/snapshot.cgi?channel=1&amp;subtype=0</tr2:Uri>"
              "</tr2:GetSnapshotUriResponse>");

std::string Fault(const std::string& ACode, const std::string& ASubcode,
                  const std::string& AReason) {
  return Enveloped("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:" + ACode +
                   "</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>ter:" + ASubcode +
                   "</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code><SOAP-ENV:Reason>"
                   "<SOAP-ENV:Text xml:lang=\"en\">" +
                   AReason + "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>");
}

std::string Answer(int ACode, const std::string& ABody, const std::string& AExtra = {}) {
  const char* Reason = ACode == 200   ? "OK"
                       : ACode == 400 ? "Bad Request"
                       : ACode == 401 ? "Unauthorized"
                                      : "Internal Server Error";
  return "HTTP/1.1 " + std::to_string(ACode) + " " + Reason +
         "\r\nServer: webs\r\nContent-Type: application/soap+xml; charset=utf-8\r\n" + AExtra +
         "Content-Length: " + std::to_string(ABody.size()) + "\r\n\r\n" + ABody;
}

// In a TDevice's answers: the client comes back on a new connection here.
const std::string NextConnection = "(accept)";

// A scripted device: each step reads one whole request (head and body, by
// its Content-Length) and sends the next prepared answer, byte for byte.
class TDevice {
public:
  explicit TDevice(std::vector<std::string> AAnswers) {
    std::vector<Step> Script;
    for (std::string& Reply : AAnswers)
      if (Reply == NextConnection)
        Script.push_back(Accept());
      else
        Script.push_back(Custom([this, Reply](Link& L) {
          std::string Head, Byte;
          while (Head.size() < 65536 && Head.find("\r\n\r\n") == std::string::npos) {
            Byte.clear();
            if (!L.ReadExact(1, Byte))
              return;
            Head += Byte;
          }
          size_t Length = 0;
          if (size_t P = Head.find("Content-Length: "); P != std::string::npos)
            Length = std::stoul(Head.substr(P + 16));
          std::string Body;
          if (Length > 0 && !L.ReadExact(Length, Body))
            return;
          Requests.push_back(Head + Body);
          L.Send(Reply);
        }));
    Server = std::make_unique<FakeServer>(std::move(Script));
  }
  std::string URL(const std::string& APath = "/onvif/device_service") const {
    return "http://127.0.0.1:" + std::to_string(Server->Port()) + APath;
  }
  std::vector<std::string> Requests;
  std::unique_ptr<FakeServer> Server;
};

class OnvifDiscovery : public ::testing::Test {
protected:
  OnvifDiscovery() {
    Http.ConnectTimeout = 2000;
    Http.ReadTimeout = 2000;
    Client.User = "admin";
    Client.Password = "pa55w0rd";
    // Our clock reads 2025-12-15 12:00:00 UTC, two hours behind the device.
    Client.Clock = [] { return int64_t{1765800000}; };
    Client.NonceSource = [] {
      std::string N;
      for (char C = 0x10; C < 0x20; ++C)
        N += C;
      return N;
    };
  }
  TIdHTTP Http{nullptr};
  TOnvifClient Client{Http};
};

TEST_F(OnvifDiscovery, Media2SnapshotWithTheDevicesClockAndItsOwnAddressReplaced) {
  TDevice Device({Answer(200, ClockAnswer), Answer(200, ServicesAnswer),
                  Answer(200, Media2ProfilesAnswer), Answer(200, Media2SnapshotAnswer)});
  const std::string Uri = Client.SnapshotURI(Device.URL());
  Device.Server->Wait();
  EXPECT_EQ(Device.Server->Failures(), std::vector<std::string>{});

  // The query comes unescaped; the device's own LAN address becomes the one
  // it was reached at.
  EXPECT_EQ(Uri, Device.URL("/cgi-bin/snapshot.cgi?channel=1&subtype=0"));
  EXPECT_EQ(Client.ClockOffset(), 7200);
  ASSERT_EQ(Device.Requests.size(), 4u);
  const std::string& Clock = Device.Requests[0];
  EXPECT_THAT(Clock, HasSubstr("POST /onvif/device_service HTTP/1.1\r\n"));
  EXPECT_THAT(Clock, HasSubstr("Content-Type: application/soap+xml; charset=utf-8; "
                               "action=\"http://www.onvif.org/ver10/device/wsdl/"
                               "GetSystemDateAndTime\"\r\n"));
  EXPECT_THAT(Clock, HasSubstr("<GetSystemDateAndTime "
                               "xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"));
  EXPECT_THAT(Clock, Not(HasSubstr("Security")));

  // Created is the device's time; the digest is Base64(SHA-1(nonce + created
  // + password)), worked out apart from this code.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_THAT(Device.Requests[i], HasSubstr("<Username>admin</Username>"));
    EXPECT_THAT(Device.Requests[i], HasSubstr("#PasswordDigest\">FP42Td7lsZEPGjLf1tfHvdA0SkI=<"));
    EXPECT_THAT(Device.Requests[i], HasSubstr("#Base64Binary\">EBESExQVFhcYGRobHB0eHw==<"));
    EXPECT_THAT(Device.Requests[i], HasSubstr(">2025-12-15T14:00:00Z</Created>"));
    EXPECT_THAT(Device.Requests[i], Not(HasSubstr("pa55w0rd")));
  }
  EXPECT_THAT(Device.Requests[1], HasSubstr("<IncludeCapability>false</IncludeCapability>"));
  EXPECT_THAT(Device.Requests[2], HasSubstr("POST /onvif/Media2 HTTP/1.1\r\n"));
  EXPECT_THAT(Device.Requests[2], HasSubstr("action=\"http://www.onvif.org/ver20/media/wsdl/"
                                            "GetProfiles\""));
  EXPECT_THAT(Device.Requests[3], HasSubstr("<ProfileToken>Profile_1</ProfileToken>"));
}

TEST_F(OnvifDiscovery, OlderDeviceThroughGetCapabilitiesAndTheProfileAskedFor) {
  const std::string Capabilities = Enveloped(
      "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media>"
      "<tt:XAddr>http://10.0.0.9:8899/onvif/media_service</tt:XAddr>"
      "<tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast>"
      "</tt:StreamingCapabilities></tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse>");
  const std::string Profiles = Enveloped(
      "<trt:GetProfilesResponse><trt:Profiles fixed=\"true\" token=\"000\"><tt:Name>main</tt:Name>"
      "</trt:Profiles><trt:Profiles token=\"001\"><tt:Name>sub</tt:Name></trt:Profiles>"
      "</trt:GetProfilesResponse>");
  // A snapshot on a port other than the device's own is taken as given.
  const std::string Snapshot = Enveloped(
      "<trt:GetSnapshotUriResponse><trt:MediaUri><tt:Uri>http://10.0.0.9:81/snap.jpg?ch=1</tt:Uri>"
      "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:Timeout>PT0S</tt:Timeout>"
      "</trt:MediaUri></trt:GetSnapshotUriResponse>");
  TDevice Device({Answer(200, ClockAnswer),
                  Answer(400, Fault("Sender", "ActionNotSupported", "Action not supported")),
                  Answer(200, Capabilities), Answer(200, Profiles), Answer(200, Snapshot)});
  Client.ProfileToken = "001";
  EXPECT_EQ(Client.SnapshotURI(Device.URL()), "http://10.0.0.9:81/snap.jpg?ch=1");
  Device.Server->Wait();
  ASSERT_EQ(Device.Requests.size(), 5u);
  EXPECT_THAT(Device.Requests[2], HasSubstr("<Category>Media</Category>"));
  EXPECT_THAT(Device.Requests[3], HasSubstr("POST /onvif/media_service HTTP/1.1\r\n"));
  EXPECT_THAT(Device.Requests[4], HasSubstr("<ProfileToken>001</ProfileToken>"));
  EXPECT_THAT(Device.Requests[4], HasSubstr("action=\"http://www.onvif.org/ver10/media/wsdl/"
                                            "GetSnapshotUri\""));
}

// Every way a device can leave us without a snapshot, reported with its own words.
TEST_F(OnvifDiscovery, NoUsableUriIsReportedWithTheDevicesReason) {
  const std::string Profile =
      Enveloped("<tr2:GetProfilesResponse><tr2:Profiles token=\"P\"/></tr2:GetProfilesResponse>");
  const struct {
    const char* Name;
    std::vector<std::string> Answers;
    std::string Message;
  } Cases[] = {
      {"wrong password",
       {Answer(200, ClockAnswer),
        Answer(400, Fault("Sender", "NotAuthorized", "Sender not Authorized"))},
       "ONVIF GetServices: the device answered: Sender not Authorized (NotAuthorized)"},
      {"snapshot not supported",
       {Answer(200, ClockAnswer), Answer(200, ServicesAnswer), Answer(200, Profile),
        Answer(500, Fault("Receiver", "ActionNotSupported", "Optional Action Not Implemented"))},
       "ONVIF GetSnapshotUri: the device answered: Optional Action Not Implemented "
       "(ActionNotSupported)"},
      {"rtsp uri",
       {Answer(200, ClockAnswer), Answer(200, ServicesAnswer), Answer(200, Profile),
        Answer(200,
               Enveloped("<tr2:GetSnapshotUriResponse><tr2:Uri>rtsp://admin:pw@192.168.1.64:554/"
                         "Streaming/Channels/101</tr2:Uri></tr2:GetSnapshotUriResponse>"))},
       "ONVIF GetSnapshotUri: the device's snapshot URI is not an HTTP URL: "
       "rtsp://192.168.1.64:554/Streaming/Channels/101"},
      {"no profiles",
       {Answer(200, ClockAnswer), Answer(200, ServicesAnswer),
        Answer(200, Enveloped("<tr2:GetProfilesResponse/>"))},
       "ONVIF GetProfiles: the device has no media profiles"},
      {"login refused by HTTP",
       {Answer(200, ClockAnswer), Answer(401, "", "WWW-Authenticate: Basic realm=\"cam\"\r\n"),
        Answer(401, "", "WWW-Authenticate: Basic realm=\"cam\"\r\n")},
       "ONVIF GetServices: the device refused the login (HTTP 401 Unauthorized)"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TDevice Device(Case.Answers);
    try {
      Client.SnapshotURI(Device.URL());
      ADD_FAILURE() << "no error";
    } catch (const EOnvifError& E) {
      EXPECT_EQ(E.Message, Case.Message);
      EXPECT_TRUE(E.Answered);
    }
    Device.Server->Wait();
    // Nothing is asked after the refusal.
    EXPECT_EQ(Device.Requests.size(), Case.Answers.size());
  }
}

TEST_F(OnvifDiscovery, DigestChallengeIsAnsweredAndADeviceNotThereIsSaidSo) {
  TDevice Device(
      {Answer(
           401, "",
           "WWW-Authenticate: Digest realm=\"IP Camera\", qop=\"auth\", nonce=\"4e6f6e6365\"\r\n"),
       Answer(200, ClockAnswer), Answer(200, ServicesAnswer), Answer(200, Media2ProfilesAnswer),
       Answer(200, Media2SnapshotAnswer)});
  Client.SnapshotURI(Device.URL());
  Device.Server->Wait();
  ASSERT_EQ(Device.Requests.size(), 5u);
  EXPECT_THAT(Device.Requests[1], HasSubstr("Authorization: Digest username=\"admin\""));
  EXPECT_THAT(Device.Requests[1], HasSubstr("GetSystemDateAndTime"));

  const std::string Gone = Device.URL();
  Device.Server.reset();
  try {
    Client.SnapshotURI(Gone);
    ADD_FAILURE() << "no error";
  } catch (const EOnvifError& E) {
    EXPECT_THAT(E.Message, HasSubstr("ONVIF GetSystemDateAndTime to " + Gone + ": "));
    EXPECT_FALSE(E.Answered);
  }
}

TEST(OnvifSource, AskedAgainAboutOnceAMinuteAndAfterARunOfFailedSnapshots) {
  const std::string Profiles =
      Enveloped("<tr2:GetProfilesResponse><tr2:Profiles token=\"P\"/></tr2:GetProfilesResponse>");
  const std::string Moved = Enveloped("<tr2:GetSnapshotUriResponse><tr2:Uri>"
                                      "http://192.168.1.64/ISAPI/Streaming/channels/101/picture"
                                      "</tr2:Uri></tr2:GetSnapshotUriResponse>");
  TDevice Device({Answer(200, ClockAnswer),
                  Answer(400, Fault("Sender", "NotAuthorized", "Sender not Authorized")),
                  NextConnection, Answer(200, ClockAnswer), Answer(200, ServicesAnswer),
                  Answer(200, Profiles), Answer(200, Media2SnapshotAnswer),
                  Answer(200, ClockAnswer), Answer(200, ServicesAnswer), Answer(200, Profiles),
                  Answer(200, Moved)});
  TOnvifSource Source({Device.URL(), "admin", "pa55w0rd", "", "", "", false});
  double T = 1000;
  Source.Clock = [&T] { return T; };
  std::vector<std::string> Found;
  Source.OnFound = [&Found](const std::string& AURL) { Found.push_back(AURL); };

  // Refused: every cycle fails with the device's words, and the device is
  // not asked again within the minute.
  for (double At : {1000.0, 1030.0, 1059.0}) {
    T = At;
    try {
      Source.URLForCycle();
      ADD_FAILURE() << "a URL at " << At;
    } catch (const EOnvifError& E) {
      EXPECT_THAT(E.Message, HasSubstr(": ONVIF GetServices: the device answered: Sender not "
                                       "Authorized (NotAuthorized)"));
    }
    Source.CycleDone(false);
  }
  EXPECT_EQ(Device.Requests.size(), 2u);

  T = 1060;
  const std::string First = Device.URL("/cgi-bin/snapshot.cgi?channel=1&subtype=0");
  EXPECT_EQ(Source.URLForCycle(), First);
  // Failed snapshots: the same URL until the run is long enough to ask again.
  for (int i = 1; i < RecorderLimits::OnvifRediscoverAfterFailures; ++i) {
    Source.CycleDone(false);
    EXPECT_EQ(Source.URLForCycle(), First);
  }
  EXPECT_EQ(Device.Requests.size(), 6u);
  Source.CycleDone(false);
  EXPECT_EQ(Source.URLForCycle(), Device.URL("/ISAPI/Streaming/channels/101/picture"));
  Device.Server->Wait();
  EXPECT_EQ(Device.Server->Failures(), std::vector<std::string>{});
  EXPECT_EQ(Found, (std::vector<std::string>{First, Source.URL()}));
}

TEST(OnvifSource, SecretsInAShownUrlAreHidden) {
  const struct {
    const char* URL;
    const char* Shown;
  } Cases[] = {
      {"http://h/cgi-bin/api.cgi?cmd=Snap&channel=0&user=admin&password=s3cret",
       "http://h/cgi-bin/api.cgi?cmd=Snap&channel=0&user=***&password=***"},
      {"http://h/snap.jpg?PWD=x&Token=y&channel=1#f",
       "http://h/snap.jpg?PWD=***&Token=***&channel=1#f"},
      {"http://admin:s3cret@h:81/a.jpg", "http://h:81/a.jpg"},
      {"http://h/a.jpg", "http://h/a.jpg"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(ShownSnapshotURL(Case.URL), Case.Shown);
}

TEST(OnvifAnswer, ValuesAreFoundByNamespaceWhateverThePrefix) {
  // Same answer, other prefixes, and a namespace declared where it is used.
  const std::string Odd =
      "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body>"
      "<m:GetSnapshotUriResponse xmlns:m=\"http://www.onvif.org/ver10/media/wsdl\"><m:MediaUri>"
      "<s:Uri xmlns:s=\"http://www.onvif.org/ver10/schema\"> http://h/a?b=1&amp;c=2 </s:Uri>"
      "</m:MediaUri></m:GetSnapshotUriResponse></e:Body></e:Envelope>";
  EXPECT_EQ(ReadSnapshotUri(ReadOnvifAnswer(Odd).Response), "http://h/a?b=1&c=2");
  // The right names in the wrong namespace are not the value.
  const std::string Wrong =
      "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body>"
      "<m:GetSnapshotUriResponse xmlns:m=\"http://www.onvif.org/ver10/media/wsdl\"><m:MediaUri>"
      "<m:Uri>http://h/a</m:Uri></m:MediaUri></m:GetSnapshotUriResponse></e:Body></e:Envelope>";
  EXPECT_EQ(ReadSnapshotUri(ReadOnvifAnswer(Wrong).Response), "");

  const TOnvifAnswer F = ReadOnvifAnswer(Fault("Sender", "NotAuthorized", "Sender not Authorized"));
  EXPECT_TRUE(F.Fault);
  EXPECT_EQ(F.FaultCode, "Sender");
  EXPECT_EQ(F.FaultSubcode, "NotAuthorized");
  EXPECT_EQ(F.FaultText(), "Sender not Authorized (NotAuthorized)");
}

TEST(OnvifAnswer, DeviceClockFromUtcOrFromLocalTimeAndZone) {
  int64_t Seconds = 0;
  ASSERT_TRUE(ReadDeviceClock(ReadOnvifAnswer(ClockAnswer).Response, Seconds));
  EXPECT_EQ(Seconds, 1765800000 + 7200);

  // Without UTCDateTime: 22:00 local in a zone eight hours east is 14:00 UTC.
  std::string LocalOnly = ClockAnswer;
  const size_t From = LocalOnly.find("<tt:UTCDateTime>");
  const size_t To = LocalOnly.find("</tt:UTCDateTime>") + std::string("</tt:UTCDateTime>").size();
  LocalOnly.erase(From, To - From);
  Seconds = 0;
  ASSERT_TRUE(ReadDeviceClock(ReadOnvifAnswer(LocalOnly).Response, Seconds));
  EXPECT_EQ(Seconds, 1765800000 + 7200);
}

TEST(OnvifAnswer, HostileOrBrokenAnswersAreRefused) {
  std::string Deep;
  for (int i = 0; i <= RecorderLimits::MaxOnvifElementDepth; ++i)
    Deep += "<a>";
  const struct {
    const char* Name;
    std::string Bytes;
    std::string Message;
  } Cases[] = {
      {"not xml", "<html><body>login", "The answer is not well-formed XML"},
      {"empty", "", "The answer"},
      {"entities", "<!DOCTYPE e [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;\">]><e>&b;</e>",
       "The answer carries a document type declaration."},
      {"too deep", Deep, "The answer nests elements deeper than"},
      {"too large", std::string(RecorderLimits::MaxOnvifAnswerBytes + 1, ' '),
       "The answer is larger than"},
      {"not soap", "<Envelope/>", "The answer is not a SOAP 1.2 envelope"},
      {"soap 1.1",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body/></s:Envelope>",
       "The answer is not a SOAP 1.2 envelope"},
      {"no body",
       "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body/></s:Envelope>",
       "The SOAP answer has no body."},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    try {
      ReadOnvifAnswer(Case.Bytes);
      ADD_FAILURE() << "accepted";
    } catch (const EOnvifAnswerInvalid& E) {
      EXPECT_THAT(E.Message, HasSubstr(Case.Message));
    }
  }
}

TEST(OnvifDevice, DeviceGivenAsHostPortOrUrl) {
  const struct {
    const char* Device;
    const char* URL; // empty: refused
  } Cases[] = {
      {"cam.local", "http://cam.local/onvif/device_service"},
      {"192.168.1.64:8899", "http://192.168.1.64:8899/onvif/device_service"},
      {"http://10.0.0.9:8000/onvif/device_service", "http://10.0.0.9:8000/onvif/device_service"},
      {"https://cam/", "https://cam/onvif/device_service"},
      {"http://cam/onvif/other?x=1", "http://cam/onvif/other?x=1"},
      {"cam:0", ""},
      {"cam:65536", ""},
      {"cam:", ""},
      {"rtsp://cam/", ""},
      {"http://admin:secret@cam/", ""},
      {"cam/onvif", ""},
      {"ca m", ""},
      {"0.0.0.0", ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Device);
    std::string URL, Error;
    EXPECT_EQ(OnvifDeviceURL(Case.Device, URL, Error), *Case.URL != 0) << Error;
    if (*Case.URL != 0) {
      EXPECT_EQ(URL, Case.URL);
    }
    EXPECT_THAT(Error, Not(HasSubstr("secret")));
  }
}

TEST(OnvifOptions, DeviceProfileAndWhatTheyDoNotGoWith) {
  const auto Parse = [](std::vector<const char*> AArgs, TRecorderOptions& AOptions,
                        std::string& AError) {
    AArgs.insert(AArgs.begin(), "recorder");
    return ParseRecorderOptions(static_cast<int>(AArgs.size()), AArgs.data(), AOptions, AError);
  };
  TRecorderOptions Options;
  std::string Error;
  ASSERT_TRUE(Parse({"--user", "admin", "--onvif", "cam:8000", "--onvif-profile=Profile_2"},
                    Options, Error))
      << Error;
  EXPECT_EQ(Options.OnvifDeviceURL, "http://cam:8000/onvif/device_service");
  EXPECT_EQ(Options.OnvifProfile, "Profile_2");
#ifndef _WIN32
  ASSERT_TRUE(Parse({"--https", "--cacert", "ca.pem", "--onvif=cam"}, Options, Error)) << Error;
  EXPECT_EQ(Options.OnvifDeviceURL, "https://cam/onvif/device_service");
#endif

  const struct {
    std::vector<const char*> Args;
    std::string Error;
  } Bad[] = {
      {{"--onvif", "cam", "cam"}, "give either CAMERA_HOST or --onvif DEVICE, not both"},
      {{"--onvif-profile", "P", "cam"}, "--onvif-profile needs --onvif"},
      {{"--onvif", "cam", "--url", "http://cam/snap.jpg"},
       "give either --url/--url-file or --onvif DEVICE, not both"},
      {{"--onvif"}, "--onvif needs a value"},
      {{"--onvif", "cam", "--onvif-profile", "a\tb"},
       "--onvif-profile must not contain control characters"},
      {{"--onvif", "http://admin:pw@cam/"},
       "--onvif: a device URL with user information is not taken; use --user and "
       "--password-file"},
#ifndef _WIN32
      {{"--https", "--onvif", "http://cam/"},
       "--https and an http:// --onvif device contradict each other"},
#endif
      {{"--password-file", "f", "--onvif", "cam"}, "--password-file needs --user"},
  };
  for (const auto& Case : Bad) {
    EXPECT_FALSE(Parse(Case.Args, Options, Error)) << Case.Error;
    EXPECT_EQ(Error, Case.Error);
  }
}

TEST(OnvifSecurity, PasswordDigestAndCreated) {
  // Worked out with another SHA-1 and Base64.
  EXPECT_EQ(OnvifPasswordDigest(std::string("\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c"
                                            "\x1d\x1e\x1f"),
                                "2025-12-15T12:00:00Z", "pa55w0rd"),
            "oXMURaW+k0s+iFVEl9WkkHW5sEs=");
  EXPECT_EQ(OnvifCreated(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(OnvifCreated(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(OnvifCreated(1765800000 + 7200), "2025-12-15T14:00:00Z");
}

} // namespace
