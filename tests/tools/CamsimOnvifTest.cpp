// camsim --onvif as a device seen from the wire: the clock is open to all and
// runs as far off as asked, everything else wants the UsernameToken, and the
// services answer only SOAP POSTs in their own namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/tools/CamsimProcess.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::string Post(int Port, const std::string& Path, const std::string& Request) {
  const std::string Body =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" + Request +
      "</s:Body></s:Envelope>";
  return Fetch(Port, "POST " + Path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port) +
                         "\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
                         "Connection: close\r\nContent-Length: " +
                         std::to_string(Body.size()) + "\r\n\r\n" + Body)
      .Bytes;
}

TEST(CamsimOnvif, ClockIsOpenAndOffEverythingElseWantsTheToken) {
  TCamsimProcess Camsim(
      {"--onvif", "--user", "admin", "--password", "pw", "--onvif-clock-offset", "-7200"});
  const auto HourOf = [](time_t ASeconds) {
    tm Utc{};
    gmtime_r(&ASeconds, &Utc);
    return "<tt:UTCDateTime><tt:Time><tt:Hour>" + std::to_string(Utc.tm_hour) + "</tt:Hour>";
  };
  const std::string Before = HourOf(time(nullptr) - 7200);
  const std::string Clock =
      Post(Camsim.Port(), "/onvif/device_service",
           "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>");
  EXPECT_THAT(Clock, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(HeaderValue(Clock, "Content-Type"), "application/soap+xml; charset=utf-8");
  // Two hours behind: the hour of now minus 7200 s, read before and after
  // the request in case it crossed the hour.
  const std::string After = HourOf(time(nullptr) - 7200);
  EXPECT_TRUE(Clock.find(Before) != std::string::npos || Clock.find(After) != std::string::npos)
      << Clock;

  const struct {
    const char* Path;
    const char* Request;
    const char* Answer;
  } Refused[] = {
      {"/onvif/device_service", "<GetServices xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>",
       "ter:NotAuthorized"},
      {"/onvif/media2_service", "<GetProfiles xmlns=\"http://www.onvif.org/ver20/media/wsdl\"/>",
       "ter:NotAuthorized"},
      {"/onvif/media_service", "<GetProfiles xmlns=\"http://www.onvif.org/ver20/media/wsdl\"/>",
       "ter:ActionNotSupported"},
      {"/onvif/device_service", "not xml", "ter:WellFormed"},
  };
  for (const auto& Case : Refused) {
    SCOPED_TRACE(Case.Request);
    const std::string Answer = Post(Camsim.Port(), Case.Path, Case.Request);
    EXPECT_THAT(Answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(BodyOf(Answer), HasSubstr(Case.Answer));
  }
  EXPECT_THAT(Fetch(Camsim.Port(), "GET /onvif/device_service HTTP/1.1\r\nHost: x\r\n"
                                   "Connection: close\r\n\r\n")
                  .Bytes,
              StartsWith("HTTP/1.1 405 "));
}

} // namespace
