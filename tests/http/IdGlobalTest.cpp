#include "http/IdGlobal.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------- text helpers

TEST(TakeToken, CutsAtTheFirstDelimiter) {
  struct Case {
    std::string Input;
    std::string Delimiter;
    bool Delete;
    std::string Token;
    std::string Rest;
  };
  const Case cases[] = {
      {"GET /x HTTP/1.1", " ", true, "GET", "/x HTTP/1.1"},
      {"GET /x HTTP/1.1", " ", false, "GET", "GET /x HTTP/1.1"},
      {"web://h/p", "://", true, "web", "h/p"},
      {"abc", "/", true, "abc", ""},
      {"abc", "/", false, "abc", "abc"},
      {":x", ":", true, "", "x"},
      {"a::b", ":", true, "a", ":b"},
      {"", " ", true, "", ""},
      {"abc", "", true, "abc", ""},
      {"a\0b\0c"s, "\0"s, true, "a", "b\0c"s},
  };
  for (const Case& c : cases) {
    std::string input = c.Input;
    EXPECT_EQ(TakeToken(input, c.Delimiter, c.Delete), c.Token) << c.Input;
    EXPECT_EQ(input, c.Rest) << c.Input;
  }
}

TEST(TakeToken, RepeatedCutsWalkTheWholeText) {
  std::string input = "192.168.0.1";
  std::string pieces;
  for (int i = 0; i < 5; ++i)
    pieces += "[" + TakeToken(input, ".") + "]";
  EXPECT_EQ(pieces, "[192][168][0][1][]");
}

TEST(FindPosition, IsOneBasedAndZeroWhenAbsent) {
  struct Case {
    std::string Sub, Text;
    int Expected;
  };
  const Case cases[] = {
      {"a", "abc", 1},    {"c", "abc", 3},       {"bc", "abcbc", 2}, {"x", "abc", 0},
      {"abcd", "abc", 0}, {"", "abc", 0},        {"a", "", 0},       {"B", "abc", 0},
      {"c", "ab\0c"s, 4}, {"\r\n", "a\r\nb", 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindPosition(c.Sub, c.Text), c.Expected) << c.Sub << " in " << c.Text;
}

TEST(FindLast, FindsTheLastOccurrenceAtOrBeforeStartIgnoringCase) {
  struct Case {
    std::string Sub, Text;
    int Start, Expected;
  };
  const Case cases[] = {
      {"/", "/a/b/c", -1, 5}, {"B", "abcb", -1, 4},   {"x", "abc", -1, 0},    {"/", "/a/b/c", 4, 3},
      {"/", "/a/b/c", 2, 1},  {"/", "/a/b/c", 0, 0},  {"ab", "ab", -1, 1},    {"abc", "ab", -1, 0},
      {"/", "", -1, 0},       {"cB", "xABCb", -1, 4}, {"/", "/a/b/c", 99, 5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindLast(c.Sub, c.Text, c.Start), c.Expected)
        << c.Sub << " in " << c.Text << " from " << c.Start;
}

TEST(IndexOfText, ReturnsTheFirstMatch) {
  const std::array<std::string, 4> list = {"SUN", "MON", "mon", "TUE"};
  EXPECT_EQ(IndexOfText("MON", list, true), 1);
  EXPECT_EQ(IndexOfText("mon", list, true), 2);
  EXPECT_EQ(IndexOfText("Mon", list, true), -1);
  EXPECT_EQ(IndexOfText("Mon", list, false), 1);
  EXPECT_EQ(IndexOfText("WED", list, false), -1);
  EXPECT_EQ(IndexOfText("", {}, false), -1);
  EXPECT_EQ(IndexOfText("b", {"a", "B"}, false), 1);
}

TEST(NameIndexes, MatchWholeThreeLetterNamesIgnoringCase) {
  EXPECT_EQ(DayNameIndex("sun"), 1);
  EXPECT_EQ(DayNameIndex("SAT"), 7);
  EXPECT_EQ(DayNameIndex("Sunday"), 0);
  EXPECT_EQ(DayNameIndex("Su"), 0);
  EXPECT_EQ(MonthNameIndex("jan"), 1);
  EXPECT_EQ(MonthNameIndex("dec"), 12);
  EXPECT_EQ(MonthNameIndex("Dez"), 0);
  EXPECT_EQ(MonthNameIndex(""), 0);
}

TEST(SmallHelpers, DigitsSmallerOfAndMainThread) {
  for (char c : "0123456789"s)
    EXPECT_TRUE(IsDigitChar(c)) << c;
  for (char c : "/:aA \0"s)
    EXPECT_FALSE(IsDigitChar(c)) << int(c);

  static_assert(SmallerOf(3, 5) == 3 && SmallerOf(5, 3) == 3 && SmallerOf(-1, 0) == -1);

  EXPECT_TRUE(IsMainThread());
  bool onWorker = true;
  std::thread([&] { onWorker = IsMainThread(); }).join();
  EXPECT_FALSE(onWorker);
}

// ---------------------------------------------------------------- dates

std::string Stamp(TDateTime Value) {
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", Value);
}

TEST(ParseHttpDateText, ReadsDatesAndLeavesTheZone) {
  struct Case {
    std::string Input;
    std::optional<std::string> Expected; // none: the result is 0
    std::string Rest;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06 08:49:37", "GMT"},
      {"  Sun, 06 Nov 1994 08:49:37 +0800 \r\n", "1994-11-06 08:49:37", "+0800"},
      {"06 Nov 94 08:49:37 GMT", "1994-11-06 08:49:37", "GMT"},
      {"sun, 06 nov 1994 08:49 gmt", "1994-11-06 08:49:00", "gmt"},
      {"06 Nov 05", "2005-11-06 00:00:00", ""},
      {"Tue, 29 Feb 2000 23:59:59 GMT", "2000-02-29 23:59:59", "GMT"},
      {"1 Jan 79", "2079-01-01 00:00:00", ""},
      {"1 Jan 80", "1980-01-01 00:00:00", ""},
      // A day that is not a number counts as the first of the month.
      {"x Nov 1994", "1994-11-01 00:00:00", ""},
      // The two older layouts recipients must read as well.
      {"Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06 08:49:37", "GMT"},
      {"Sun Nov  6 08:49:37 1994", "1994-11-06 08:49:37", ""},
      {"Sun Nov 16 08:49:37 1994", "1994-11-16 08:49:37", ""},
      // Not dates at all.
      {"", std::nullopt, ""},
      {" \t ", std::nullopt, ""},
      {"garbage", std::nullopt, ""},
      {"31 Apr 2009", std::nullopt, ""},
      {"Mon, 29 Feb 2021 10:00:00 GMT", std::nullopt, "10:00:00 GMT"},
      {"06 Nov 1994 25:00:00", std::nullopt, ""},
      {"06 Nov 1994 08:60:00 GMT", std::nullopt, "GMT"},
      {"Sunday, 06-Nov-94 25:00:00 GMT", std::nullopt, ""},
      {"Sunday, 06-Xyz-94 08:49:37 GMT", std::nullopt, ""},
      {"Sun Nov  6 1994", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::string text = c.Input;
    TDateTime r = ParseHttpDateText(text);
    if (c.Expected)
      EXPECT_EQ(Stamp(r), *c.Expected) << c.Input;
    else
      EXPECT_EQ(r, 0.0) << c.Input;
    EXPECT_EQ(text, c.Rest) << c.Input;
  }
}

TEST(ParseZoneOffset, ReadsOnlySignedFourDigitOffsets) {
  struct Case {
    std::string Input;
    double Hours;
  };
  const Case cases[] = {
      {"+0800", 8},  {"-0530", -5.5}, {"+0000", 0}, {"+1400 trailing", 14},
      {"+08:00", 0}, {"GMT", 0},      {"", 0},      {"+2400", 0},
      {"-0060", 0},  {"+08", 0},      {"0800", 0},  {"+ab00", 0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(ParseZoneOffset(c.Input) * 24, c.Hours, 1e-9) << c.Input;
}

constexpr double Hour = 1.0 / 24;

TEST(UtcOffsetSource, StandsInForTheSystemZoneUntilCleared) {
  const TDateTime system = LocalUtcOffsetAt(784111777);
  SetUtcOffsetSource([](time_t) { return 8 * Hour; });
  EXPECT_EQ(Stamp(HttpDateToLocal("Sun, 06 Nov 1994 08:49:37 GMT")), "1994-11-06 16:49:37");
  SetUtcOffsetSource([](time_t) { return -1.0; });
  EXPECT_EQ(Stamp(HttpDateToLocal("Sun, 06 Nov 1994 08:49:37 GMT")), "1994-11-05 08:49:37");
  SetUtcOffsetSource(nullptr);
  EXPECT_EQ(LocalUtcOffsetAt(784111777), system);
}

#ifdef _WIN32

// The offset there comes from the system's zone information; the C runtime's
// own local time, made by another route, must agree at every moment.
TEST(SystemZone, AgreesWithTheRuntimesLocalTime) {
  for (const time_t moment : {time(nullptr), time_t(784111777), time_t(1719835200)}) {
    struct tm local;
    localtime_s(&local, &moment);
    const double expected = static_cast<double>(_mkgmtime(&local) - moment) / 86400;
    EXPECT_NEAR(LocalUtcOffsetAt(moment), expected, 1e-9) << moment;
  }
}

#else

// Puts the process in a zone for one test and back where it was afterwards.
class TimeZone : public ::testing::Test {
protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old != nullptr)
      Saved = old;
  }
  void TearDown() override {
    if (Saved)
      setenv("TZ", Saved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void Use(const char* Zone) {
    setenv("TZ", Zone, 1);
    tzset();
  }
  static time_t Utc(int Year, int Month, int Day, int Hour, int Min, int Sec) {
    struct tm t = {};
    t.tm_year = Year - 1900;
    t.tm_mon = Month - 1;
    t.tm_mday = Day;
    t.tm_hour = Hour;
    t.tm_min = Min;
    t.tm_sec = Sec;
    return timegm(&t);
  }

  std::optional<std::string> Saved;
};

TEST_F(TimeZone, FixedOffsetsEastAndWest) {
  Use("<+08>-8");
  EXPECT_NEAR(LocalUtcOffset(), 8 * Hour, 1e-12);
  EXPECT_EQ(Stamp(HttpDateToLocal("Sun, 06 Nov 1994 08:49:37 GMT")), "1994-11-06 16:49:37");
  EXPECT_EQ(Stamp(HttpDateToLocal("Sun, 06 Nov 1994 08:49:37 +0200")), "1994-11-06 14:49:37");
  EXPECT_EQ(Stamp(HttpDateToLocal("Sun, 06 Nov 1994 08:49:37 +08:00")), "1994-11-06 16:49:37");
  EXPECT_EQ(Stamp(HttpDateToLocal("Sun Nov  6 20:49:37 1994")), "1994-11-07 04:49:37");
  // A text that is not a date still gets the offset added.
  EXPECT_NEAR(HttpDateToLocal(""), 8 * Hour, 1e-12);

  Use("<-05>5");
  EXPECT_NEAR(LocalUtcOffset(), -5 * Hour, 1e-12);
  EXPECT_EQ(Stamp(HttpDateToLocal("Sun, 06 Nov 1994 08:49:37 GMT")), "1994-11-06 03:49:37");
  EXPECT_EQ(Stamp(HttpDateToLocal("Sunday, 06-Nov-94 02:00:00 GMT")), "1994-11-05 21:00:00");
  EXPECT_EQ(Stamp(HttpDateToLocal("Sun, 06 Nov 1994 08:49:37 -0330")), "1994-11-06 07:19:37");

  Use("<+0530>-5:30");
  EXPECT_NEAR(LocalUtcOffset(), 5.5 * Hour, 1e-12);
}

TEST_F(TimeZone, ZonesAWholeDayFromUtcWork) {
  const struct {
    const char* Zone;
    double Offset;
  } cases[] = {{"<+24>-24", 1.0}, {"<-24>24", -1.0}, {"<+2359>-23:59", (23 + 59 / 60.0) * Hour}};
  for (const auto& c : cases) {
    Use(c.Zone);
    EXPECT_NEAR(LocalUtcOffset(), c.Offset, 1e-12) << c.Zone;
  }
  Use("<-24>24");
  EXPECT_EQ(Stamp(HttpDateToLocal("Sun, 06 Nov 1994 08:49:37 GMT")), "1994-11-05 08:49:37");
}

TEST_F(TimeZone, DaylightSavingIsAppliedWhereItIsInForce) {
  // New York, 2024: clocks go forward at 07:00 UTC on 10 March and back at
  // 06:00 UTC on 3 November.
  Use("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_NEAR(LocalUtcOffsetAt(Utc(2024, 3, 10, 6, 59, 59)), -5 * Hour, 1e-12);
  EXPECT_NEAR(LocalUtcOffsetAt(Utc(2024, 3, 10, 7, 0, 0)), -4 * Hour, 1e-12);
  EXPECT_NEAR(LocalUtcOffsetAt(Utc(2024, 11, 3, 5, 59, 59)), -4 * Hour, 1e-12);
  EXPECT_NEAR(LocalUtcOffsetAt(Utc(2024, 11, 3, 6, 0, 0)), -5 * Hour, 1e-12);

  // Berlin east of Greenwich: forward at 01:00 UTC on 31 March 2024.
  Use("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_NEAR(LocalUtcOffsetAt(Utc(2024, 3, 31, 0, 59, 59)), 1 * Hour, 1e-12);
  EXPECT_NEAR(LocalUtcOffsetAt(Utc(2024, 3, 31, 1, 0, 0)), 2 * Hour, 1e-12);
}

TEST_F(TimeZone, TheCurrentOffsetIncludesDaylightSavingNow) {
  // A zone whose summer time surrounds today by weeks on both sides (wrapping
  // over New Year when today is near it), so "now" is in summer time whenever
  // the test runs.
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  int day = utc.tm_yday + 1;
  std::string zone = "<-05>5<-04>,";
  if (day >= 30 && day <= 335)
    zone += "J" + std::to_string(day - 20) + "/0,J" + std::to_string(day + 20) + "/0";
  else
    zone += "J300/0,J60/0";
  Use(zone.c_str());
  EXPECT_NEAR(LocalUtcOffset(), -4 * Hour, 1e-12);
  EXPECT_EQ(Stamp(HttpDateToLocal("06 Nov 1994 08:49:37 GMT")), "1994-11-06 04:49:37");
}

#endif // _WIN32

} // namespace
