#include "http/IdHeaderInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "http/IdCoder3To4.h"
#include "http/IdGlobal.h"

namespace {

using Lines = std::vector<std::string>;

Lines LinesOf(const TStrings& List) {
  Lines out;
  for (int i = 0; i < List.Count(); ++i)
    out.push_back(List.Get(i));
  return out;
}

void Fill(TStrings& List, const Lines& Source) {
  List.Clear();
  for (const std::string& line : Source)
    List.Add(line);
}

Lines RequestLines(TIdHeaderInfo& Info) {
  TIdHeaderList list;
  list.Add("stale line");
  Info.ToHeaderLines(&list);
  return LinesOf(list);
}

// The lines of a header list that start with a prefix.
Lines Starting(const Lines& All, const std::string& Prefix) {
  Lines out;
  for (const std::string& line : All)
    if (line.rfind(Prefix, 0) == 0)
      out.push_back(line);
  return out;
}

TEST(IdHeaderInfo, NewRecordHasItsDefaultsAndWritesTwoLines) {
  TComponent owner(nullptr);
  TIdHeaderInfo info(&owner);
  EXPECT_EQ(info.OwnerComponent(), &owner);
  EXPECT_EQ(info.Accept, "text/html, */*");
  EXPECT_EQ(info.UserAgent, "Mozilla/3.0 (compatible; Net Library)");
  EXPECT_EQ(info.ContentLength, 0);
  EXPECT_EQ(info.ExtraHeaders()->Count(), 0);
  EXPECT_EQ(RequestLines(info),
            (Lines{"Accept: text/html, */*", "User-Agent: Mozilla/3.0 (compatible; Net Library)"}));
}

TEST(IdHeaderInfo, ToHeaderLinesWritesEveryFieldInItsFixedOrder) {
  TIdHeaderInfo info(nullptr);
  info.Accept = "a/b";
  info.AcceptCharSet = "utf-8";
  info.AcceptEncoding = "identity";
  info.AcceptLanguage = "en";
  info.From = "me@example.org";
  info.Referer = "http://127.0.0.1/";
  info.UserAgent = "ua";
  info.Connection = "keep-alive";
  info.ContentVersion = "1";
  info.ContentEncoding = "gzip";
  info.ContentLanguage = "de";
  info.ContentType = "text/plain";
  info.ContentLength = 12;
  info.ContentRangeStart = 1;
  info.ContentRangeEnd = 2;
  info.Username = "u";
  info.Password = "p";
  info.ProxyServer = "127.0.0.1";
  info.ProxyUsername = "pu";
  info.ProxyPassword = "pp";
  // Answer-only fields never become request lines.
  info.Location = "/x";
  info.Server = "srv";
  info.WWWAuthenticate = "Basic";
  info.ProxyAuthenticate = "Basic";
  info.ProxyPort = 3128;
  info.Date = info.Expires = info.LastModified = 40000;
  info.ExtraHeaders()->Add("X-One: 1");
  info.ExtraHeaders()->Add("Accept: again");

  EXPECT_EQ(RequestLines(info), (Lines{
                                    "Accept: a/b",
                                    "Accept-Charset: utf-8",
                                    "Accept-Encoding: identity",
                                    "Accept-Language: en",
                                    "From: me@example.org",
                                    "Referer: http://127.0.0.1/",
                                    "User-Agent: ua",
                                    "Connection: keep-alive",
                                    "Content-Version: 1",
                                    "Content-Encoding: gzip",
                                    "Content-Language: de",
                                    "Content-Type: text/plain",
                                    "Content-Length: 12",
                                    "Range: bytes=1-2",
                                    "Authorization: Basic dTpw",
                                    "Proxy-Authorization: Basic cHU6cHA=",
                                    "X-One: 1",
                                    "Accept: again",
                                }));
}

TEST(IdHeaderInfo, RangeForms) {
  struct Case {
    uint64_t Start, End;
    std::optional<std::string> Line;
  } cases[] = {
      {100, 0, "Range: bytes=100-"},
      {0, 499, "Range: bytes=0-499"},
      {0, 0, std::nullopt},
      {5000000000ull, 5000000999ull, "Range: bytes=5000000000-5000000999"},
  };
  for (const Case& c : cases) {
    TIdHeaderInfo info(nullptr);
    info.ContentRangeStart = c.Start;
    info.ContentRangeEnd = c.End;
    Lines range = Starting(RequestLines(info), "Range:");
    EXPECT_EQ(range, c.Line ? Lines{*c.Line} : Lines{}) << c.Start << "-" << c.End;
  }
}

TEST(IdHeaderInfo, BasicCredentialLines) {
  struct Case {
    std::string User, Pass, ProxyServer, ProxyUser, ProxyPass;
    Lines Expected;
  } cases[] = {
      {"Aladdin", "open sesame", "", "", "", {"Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}},
      {"user", "", "", "", "", {"Authorization: Basic dXNlcjo="}},
      {"", "secret", "", "", "", {}},
      {"", "", "", "pu", "pp", {}},
      {"", "", "127.0.0.1", "", "pp", {}},
      {"", "", "127.0.0.1", "pu", "", {"Proxy-Authorization: Basic cHU6"}},
  };
  for (const Case& c : cases) {
    TIdHeaderInfo info(nullptr);
    info.Username = c.User;
    info.Password = c.Pass;
    info.ProxyServer = c.ProxyServer;
    info.ProxyUsername = c.ProxyUser;
    info.ProxyPassword = c.ProxyPass;
    Lines all = RequestLines(info);
    Lines auth = Starting(all, "Authorization:");
    for (const std::string& line : Starting(all, "Proxy-Authorization:"))
      auth.push_back(line);
    EXPECT_EQ(auth, c.Expected) << c.User << "/" << c.ProxyUser;
  }
}

TEST(IdHeaderInfo, FromHeaderLinesTakesKnownHeadersAndKeepsTheRest) {
  TIdHeaderInfo info(nullptr);
  TIdHeaderList list;
  Fill(list, {
                 "content-type: image/jpeg",
                 "Server: first",
                 "X-Frame: 7",
                 "Content-Length: 42",
                 "Set-Cookie: a=1",
                 "Location: /next",
                 " /more",
                 "Server: second",
                 "Transfer-Encoding: chunked",
             });
  info.FromHeaderLines(&list);

  EXPECT_EQ(info.ContentType, "image/jpeg");
  EXPECT_EQ(info.ContentLength, 42);
  EXPECT_TRUE(info.HasContentLength);
  EXPECT_EQ(info.Server, "first");
  EXPECT_EQ(info.Location, "/next /more");
  EXPECT_EQ(info.Connection, "");
  const Lines rest{"X-Frame: 7", "Set-Cookie: a=1", "Server: second", "Transfer-Encoding: chunked"};
  EXPECT_EQ(LinesOf(*info.ExtraHeaders()), rest);
  EXPECT_EQ(LinesOf(list), rest);

  // A second answer replaces, it does not accumulate.
  Fill(list, {"X-Other: 1"});
  info.FromHeaderLines(&list);
  EXPECT_EQ(LinesOf(*info.ExtraHeaders()), Lines{"X-Other: 1"});
  EXPECT_EQ(info.Server, "");
  EXPECT_EQ(info.ContentLength, 0);
  EXPECT_FALSE(info.HasContentLength);
}

// Runs a test at UTC+8, so a forgotten zone conversion cannot hide behind a
// machine that happens to run on UTC.
class IdHeaderInfoAtUtcPlus8 : public ::testing::Test {
protected:
#ifdef _WIN32
  // No TZ variable there: the zone is given to the library directly.
  void SetUp() override {
    SetUtcOffsetSource([](time_t) { return 8.0 / 24; });
  }
  void TearDown() override {
    SetUtcOffsetSource(nullptr);
  }
#else
  void SetUp() override {
    if (const char* old = std::getenv("TZ"))
      Saved = old;
    setenv("TZ", "<+08>-8", 1);
    tzset();
  }
  void TearDown() override {
    if (Saved)
      setenv("TZ", Saved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
#endif
  std::optional<std::string> Saved;
};

TEST_F(IdHeaderInfoAtUtcPlus8, FromHeaderLinesConvertsDatesToLocalTime) {
  const TDateTime day = EncodeDate(1994, 11, 6);
  TIdHeaderInfo info(nullptr);
  TIdHeaderList list;
  Fill(list, {"Date: Sun, 06 Nov 1994 08:49:37 GMT", "Last-Modified: 06 Nov 1994 08:49:37 +0200",
              "Expires: 06 Nov 94 08:49:37 GMT"});
  info.FromHeaderLines(&list);
  EXPECT_NEAR(info.Date, day + EncodeTime(16, 49, 37, 0), 1e-9);
  EXPECT_NEAR(info.LastModified, day + EncodeTime(14, 49, 37, 0), 1e-9);
  EXPECT_NEAR(info.Expires, day + EncodeTime(16, 49, 37, 0), 1e-9);

  // An absent date is the conversion of the empty text: the UTC offset, not 0.
  list.Clear();
  info.FromHeaderLines(&list);
  EXPECT_NEAR(info.Date, 8.0 / 24, 1e-9);
  EXPECT_NEAR(info.LastModified, 8.0 / 24, 1e-9);
  EXPECT_NEAR(info.Expires, 8.0 / 24, 1e-9);
}

TEST(IdHeaderInfo, ContentLengthConversions) {
  struct Case {
    Lines Headers;
    int64_t Length;
    bool Present;
  } cases[] = {
      {{"Content-Length: 1234"}, 1234, true}, {{"Content-Length: 5000000000"}, 5000000000ll, true},
      {{"Content-Length: 0"}, 0, true},       {{"Content-Length:   7  "}, 7, true},
      {{"Content-Length: 42, 42"}, 42, true}, {{"Content-Length: 9", "content-length: 9"}, 9, true},
      {{"X-Content-Length: 5"}, 0, false},
  };
  for (const Case& c : cases) {
    TIdHeaderInfo info(nullptr);
    TIdHeaderList list;
    Fill(list, c.Headers);
    info.FromHeaderLines(&list);
    EXPECT_EQ(info.ContentLength, c.Length) << c.Headers[0];
    EXPECT_EQ(info.HasContentLength, c.Present) << c.Headers[0];
  }
}

TEST(IdHeaderInfo, BadContentLengthIsRefused) {
  struct Case {
    Lines Headers;
    std::string Message;
  } cases[] = {
      {{"Content-Length: -1"}, "Invalid Content-Length: -1"},
      {{"Content-Length: abc"}, "Invalid Content-Length: abc"},
      {{"Content-Length:"}, "Invalid Content-Length: "},
      {{"Content-Length: 12abc"}, "Invalid Content-Length: 12abc"},
      {{"Content-Length: +5"}, "Invalid Content-Length: +5"},
      {{"Content-Length: $10"}, "Invalid Content-Length: $10"},
      {{"Content-Length: 99999999999999999999"}, "Invalid Content-Length: 99999999999999999999"},
      {{"Content-Length: 5, 7"}, "Invalid Content-Length: 5, 7"},
      {{"Content-Length: 5", "X-A: 1", "CONTENT-LENGTH: 7"}, "Invalid Content-Length: 5, 7"},
  };
  for (const Case& c : cases) {
    TIdHeaderInfo info(nullptr);
    TIdHeaderList list;
    Fill(list, c.Headers);
    try {
      info.FromHeaderLines(&list);
      ADD_FAILURE() << "accepted " << c.Headers[0];
    } catch (const EIdHTTPContentLengthInvalid& e) {
      EXPECT_EQ(e.Message, c.Message);
    }
  }
}

TEST(IdHeaderInfo, ContentRangeConversions) {
  struct Case {
    std::optional<std::string> Value;
    uint64_t Start, End;
  } cases[] = {
      {"bytes 0-499/1234", 0, 499},
      {"bytes 500-999", 500, 999},
      {"bytes 4294967296-4294967395/9999999999", 4294967296ull, 4294967395ull},
      {"bytes */1234", 0, 0},
      {std::nullopt, 11, 22}, // absent: the fields keep what they held
  };
  for (const Case& c : cases) {
    TIdHeaderInfo info(nullptr);
    info.ContentRangeStart = 11;
    info.ContentRangeEnd = 22;
    TIdHeaderList list;
    if (c.Value)
      list.Add("Content-Range: " + *c.Value);
    info.FromHeaderLines(&list);
    EXPECT_EQ(info.ContentRangeStart, c.Start) << c.Value.value_or("absent");
    EXPECT_EQ(info.ContentRangeEnd, c.End) << c.Value.value_or("absent");
    EXPECT_EQ(list.Count(), 0);
  }
}

TEST(IdHeaderInfo, BadContentRangeRaisesConversionErrorMidway) {
  struct Case {
    std::string Value;
    uint64_t Start; // what the start holds after the failure
  } cases[] = {
      {"bytes x-499/1234", 11}, {"bytes -5/10", 11},  {"bytes $1-5/10", 11},
      {"bytes 0-abc/1234", 0},  {"bytes 7-+9/10", 7},
  };
  for (const Case& c : cases) {
    TIdHeaderInfo info(nullptr);
    info.ContentRangeStart = 11;
    info.ContentRangeEnd = 22;
    info.ExtraHeaders()->Add("X-Old: 1");
    TIdHeaderList list;
    Fill(list, {"Content-Type: text/plain", "Content-Range: " + c.Value, "Server: s", "X-A: 1"});
    EXPECT_THROW(info.FromHeaderLines(&list), EConvertError) << c.Value;
    EXPECT_EQ(info.ContentType, "text/plain") << c.Value;
    EXPECT_EQ(info.ContentRangeStart, c.Start) << c.Value;
    EXPECT_EQ(info.ContentRangeEnd, 22u) << c.Value;
    EXPECT_EQ(info.ExtraHeaders()->Count(), 0) << c.Value;
  }
}

TEST(IdHeaderInfo, LineBreakingCharactersInValuesAreRefusedBeforeWriting) {
  struct Case {
    std::string TIdHeaderInfo::*Field;
    const char* Name;
  } fields[] = {
      {&TIdHeaderInfo::Accept, "Accept"},
      {&TIdHeaderInfo::AcceptCharSet, "Accept-Charset"},
      {&TIdHeaderInfo::AcceptEncoding, "Accept-Encoding"},
      {&TIdHeaderInfo::AcceptLanguage, "Accept-Language"},
      {&TIdHeaderInfo::From, "From"},
      {&TIdHeaderInfo::Referer, "Referer"},
      {&TIdHeaderInfo::UserAgent, "User-Agent"},
      {&TIdHeaderInfo::Connection, "Connection"},
      {&TIdHeaderInfo::ContentVersion, "Content-Version"},
      {&TIdHeaderInfo::ContentEncoding, "Content-Encoding"},
      {&TIdHeaderInfo::ContentLanguage, "Content-Language"},
      {&TIdHeaderInfo::ContentType, "Content-Type"},
  };
  for (const Case& f : fields) {
    for (const std::string& bad :
         Lines{"secret\r\nX-Evil: 1", "secret\n", std::string("sec\0ret", 7)}) {
      TIdHeaderInfo info(nullptr);
      info.*f.Field = bad;
      TIdHeaderList list;
      list.Add("untouched");
      try {
        info.ToHeaderLines(&list);
        ADD_FAILURE() << "accepted a break in " << f.Name;
      } catch (const EIdHTTPHeaderInvalid& e) {
        EXPECT_EQ(e.Message, std::string("Invalid character in header value: ") + f.Name);
      }
      EXPECT_EQ(LinesOf(list), Lines{"untouched"}) << f.Name;
    }
  }
}

TEST(IdHeaderInfo, ExtraLinesWithLineBreaksAreRefusedNamingOnlyTheName) {
  struct Case {
    std::string Line, Named;
  } cases[] = {
      {"Cookie: secret\r\nX-Evil: 1", "Cookie"},
      {std::string("X-Token: sec\0ret", 16), "X-Token"},
      {"secret\nX-Evil: 1", "ExtraHeaders"},
      {"X-A\r\nEvil: secret", "ExtraHeaders"},
  };
  for (const Case& c : cases) {
    TIdHeaderInfo info(nullptr);
    info.ExtraHeaders()->Add("X-Fine: 1");
    info.ExtraHeaders()->Add(c.Line);
    TIdHeaderList list;
    list.Add("untouched");
    try {
      info.ToHeaderLines(&list);
      ADD_FAILURE() << "accepted " << c.Named;
    } catch (const EIdHTTPHeaderInvalid& e) {
      EXPECT_EQ(e.Message, "Invalid character in header value: " + c.Named);
    }
    EXPECT_EQ(LinesOf(list), Lines{"untouched"});
  }
  // Credentials travel encoded, so any byte in them is safe on the wire.
  TIdHeaderInfo info(nullptr);
  info.Username = "a\r\nb";
  EXPECT_EQ(Starting(RequestLines(info), "Authorization:"),
            Lines{"Authorization: Basic " + EncodeBase64("a\r\nb:")});
}

TEST(IdHeaderInfo, ContentLengthWrittenOnlyWhenSetAndNeverNegative) {
  TIdHeaderInfo info(nullptr);
  info.ContentLength = 5000000000ll;
  EXPECT_EQ(Starting(RequestLines(info), "Content-Length:"), Lines{"Content-Length: 5000000000"});
  info.ContentLength = 0;
  EXPECT_EQ(Starting(RequestLines(info), "Content-Length:"), Lines{});
  info.ContentLength = -1;
  TIdHeaderList list;
  list.Add("untouched");
  try {
    info.ToHeaderLines(&list);
    ADD_FAILURE() << "sent a negative length";
  } catch (const EIdHTTPContentLengthInvalid& e) {
    EXPECT_EQ(e.Message, "Invalid Content-Length: -1");
  }
  EXPECT_EQ(LinesOf(list), Lines{"untouched"});
}

TEST(IdHeaderInfo, CheckHeaderValueForOtherCallers) {
  EXPECT_NO_THROW(CheckHeaderValue("Host", "127.0.0.1"));
  try {
    CheckHeaderValue("Host", "127.0.0.1\r\nX: y");
    ADD_FAILURE();
  } catch (const EIdHTTPHeaderInvalid& e) {
    EXPECT_EQ(e.Message, "Invalid character in header value: Host");
  }
}

TEST(IdHeaderInfo, AssignCopiesAllButConnectionAndOwner) {
  TComponent ownerA(nullptr), ownerB(nullptr);
  TIdHeaderInfo src(&ownerA), dst(&ownerB);
  src.Accept = "a";
  src.AcceptCharSet = "b";
  src.AcceptEncoding = "c";
  src.AcceptLanguage = "d";
  src.Connection = "close";
  src.ContentEncoding = "e";
  src.ContentLanguage = "f";
  src.ContentLength = 5000000000ll;
  src.ContentRangeEnd = 9;
  src.ContentRangeStart = 8;
  src.ContentType = "g";
  src.ContentVersion = "h";
  src.Date = 1.5;
  src.Expires = 2.5;
  src.ExtraHeaders()->Add("X-A: 1");
  src.From = "i";
  src.LastModified = 3.5;
  src.Location = "j";
  src.Password = "k";
  src.ProxyAuthenticate = "l";
  src.ProxyPassword = "m";
  src.ProxyPort = 8080;
  src.ProxyServer = "n";
  src.ProxyUsername = "o";
  src.Referer = "p";
  src.Server = "q";
  src.UserAgent = "r";
  src.Username = "s";
  src.WWWAuthenticate = "t";
  dst.Connection = "keep-alive";
  dst.ExtraHeaders()->Add("X-Gone: 1");

  dst.Assign(&src);

  EXPECT_EQ(dst.OwnerComponent(), &ownerB);
  EXPECT_EQ(dst.Connection, "keep-alive");
  EXPECT_EQ(dst.ContentLength, 5000000000ll);
  EXPECT_EQ(dst.ContentRangeStart, 8u);
  EXPECT_EQ(dst.ContentRangeEnd, 9u);
  EXPECT_EQ(dst.ProxyPort, 8080);
  EXPECT_DOUBLE_EQ(dst.Date, 1.5);
  EXPECT_DOUBLE_EQ(dst.Expires, 2.5);
  EXPECT_DOUBLE_EQ(dst.LastModified, 3.5);
  EXPECT_EQ(dst.Accept + dst.AcceptCharSet + dst.AcceptEncoding + dst.AcceptLanguage +
                dst.ContentEncoding + dst.ContentLanguage + dst.ContentType + dst.ContentVersion +
                dst.From + dst.Location + dst.Password + dst.ProxyAuthenticate + dst.ProxyPassword +
                dst.ProxyServer + dst.ProxyUsername + dst.Referer + dst.Server + dst.UserAgent +
                dst.Username + dst.WWWAuthenticate,
            "abcdefghijklmnopqrst");
  EXPECT_EQ(LinesOf(*dst.ExtraHeaders()), Lines{"X-A: 1"});
  EXPECT_NE(dst.ExtraHeaders(), src.ExtraHeaders());

  dst.Assign(&dst);
  EXPECT_EQ(LinesOf(*dst.ExtraHeaders()), Lines{"X-A: 1"});
}

TEST(IdHeaderInfo, AssignBetweenRecordAndOtherClassesFails) {
  TIdHeaderInfo info(nullptr);
  TStringList lines{"X: 1"};
  EXPECT_THROW(lines.Assign(&info), EConvertError);
  EXPECT_THROW(info.Assign(&lines), EConvertError);
}

TEST(IdHeaderInfo, SetExtraHeadersCopiesTheLines) {
  TIdHeaderInfo info(nullptr);
  TIdHeaderList* own = info.ExtraHeaders();
  TStringList lines{"X-A: 1", "X-B: 2"};
  info.SetExtraHeaders(&lines);
  lines.Add("X-C: 3");
  EXPECT_EQ(info.ExtraHeaders(), own);
  EXPECT_EQ(LinesOf(*own), (Lines{"X-A: 1", "X-B: 2"}));
  info.SetExtraHeaders(own);
  EXPECT_EQ(LinesOf(*own), (Lines{"X-A: 1", "X-B: 2"}));
}

} // namespace
