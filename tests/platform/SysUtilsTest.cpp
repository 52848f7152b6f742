/*
 * Checks the runtime layer's number parsing, text formatting, date arithmetic and path mapping
 * against fixed expected results, down to the wording of the conversion errors. The number, format
 * and date tests compare inputs with results and keep nothing between them. The clock and path
 * tests change state that outlives a test, the Now hook and the root of drive C, so each puts it
 * back before it ends. Only the last test touches the disk, in a temporary folder.
 */
#include "platform/rtl/SysUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/TempDir.h"

namespace {

// Each text goes through both functions. The default 99 is none of the expected values, so a
// wrongly rejected text cannot pass for a parsed one.
TEST(StrToInt, AcceptsTheRuntimeSpellings) {
  struct Case {
    std::string Text;
    int32_t Value;
  };
  // Hex digits are a 32-bit pattern and the sign is applied afterwards: $FFFFFFFF is -1, so
  // -$FFFFFFFF is 1, while -$80000000 wraps back to INT32_MIN. Leading zeros do not mean octal.
  const Case cases[] = {
      {"0", 0},
      {"  12", 12},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"$1F", 31},
      {"$1f", 31},
      {"-$10", -16},
      {"$FFFFFFFF", -1},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-$80000000", INT32_MIN},
      {"-$FFFFFFFF", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrToInt(c.Text), c.Value) << c.Text;
    EXPECT_EQ(StrToIntDef(c.Text, 99), c.Value) << c.Text;
  }
}

TEST(StrToInt, RejectsEverythingElseNamingTheText) {
  // Blanks are allowed in front but not behind. The last entry is given its length so that its NUL
  // stays in the string; a parser that stops at NUL would read it as 1.
  const std::string bad[] = {
      "",  " ",  "12 ",  "1 2",        "1.5",         "--1",        "+",
      "$", "$G", "0x10", "2147483648", "-2147483649", "$100000000", std::string("1\0", 2)};
  for (const std::string& text : bad) {
    try {
      StrToInt(text);
      // Reached only when nothing was thrown; it records the failure and lets the remaining texts
      // run.
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, "'" + text + "' is not a valid integer value");
    }
    EXPECT_EQ(StrToIntDef(text, -7), -7) << text;
  }
}

// The lowest value has a magnitude one above INT64_MAX, so 9223372036854775808 is valid with a
// minus sign and an error without it.
TEST(StrToInt64, ReachesBothEndsWithoutOverflow) {
  EXPECT_EQ(StrToInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(StrToInt64("-$8000000000000000"), INT64_MIN);
  EXPECT_EQ(StrToInt64("$FFFFFFFFFFFFFFFF"), -1);
  EXPECT_THROW(StrToInt64("9223372036854775808"), EConvertError);
}

TEST(Format, FillsTextAndNumbersAndIgnoresExtraArguments) {
  // "%%" prints one percent sign and takes no argument: "load" fills %s, 75 fills %d, and the last
  // two are left over.
  EXPECT_EQ(Format("%s is %d%%", {"load", 75, "unused", 1}), "load is 75%");
  EXPECT_EQ(Format("Socket Error # %d\r\n%s", {10061, "Connection refused."}),
            "Socket Error # 10061\r\nConnection refused.");
  EXPECT_EQ(Format("%d", {-2147483648LL}), "-2147483648");
  EXPECT_EQ(Format("no placeholders", {}), "no placeholders");
  EXPECT_EQ(Format("%s", {std::string("a\0b", 3)}), std::string("a\0b", 3));
  // Surplus arguments are ignored, but a missing one or one of the wrong kind raises.
  EXPECT_THROW(Format("%s and %s", {"one"}), EConvertError);
  EXPECT_THROW(Format("%d", {"text"}), EConvertError);
}

TEST(Dates, EncodeKnownDaysAndRejectImpossibleOnes) {
  // Day 0 is 1899-12-30, which makes 1900-01-01 day 2.
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0);
  EXPECT_EQ(EncodeDate(1900, 1, 1), 2);
  EXPECT_EQ(EncodeDate(2000, 1, 1), 36526);
  EXPECT_EQ(EncodeDate(2024, 2, 29), 45351);
  // A time is a fraction of a day, so a date and a time combine by plain addition.
  EXPECT_DOUBLE_EQ(EncodeTime(8, 0, 0, 0), 8.0 / 24);

  // 1900 has no leap day, being divisible by 100 but not by 400. Years run from 1 to 9999.
  const int badDates[][3] = {{2023, 2, 29}, {2024, 4, 31}, {2024, 13, 1}, {2024, 0, 1},
                             {2024, 1, 0},  {0, 1, 1},     {10000, 1, 1}, {1900, 2, 29}};
  for (const auto& d : badDates) {
    try {
      EncodeDate(d[0], d[1], d[2]);
      ADD_FAILURE() << d[0] << "-" << d[1] << "-" << d[2];
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, "Invalid argument to date encode");
    }
  }
  const int badTimes[][4] = {
      {24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}};
  for (const auto& t : badTimes) {
    try {
      EncodeTime(t[0], t[1], t[2], t[3]);
      ADD_FAILURE() << t[0] << ":" << t[1] << ":" << t[2] << "." << t[3];
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, "Invalid argument to time encode");
    }
  }
}

TEST(Dates, DecodeRoundTripsAcrossCenturiesAndLeapDays) {
  const int days[][3] = {{1, 1, 1},     {1899, 12, 30}, {1900, 2, 28}, {1900, 3, 1},
                         {2000, 2, 29}, {2024, 12, 31}, {9999, 12, 31}};
  for (const auto& d : days) {
    int y, m, dd;
    // One millisecond before midnight catches a decoder that rounds up. Year 1 also catches one
    // that truncates toward zero: its first day is -693593, and adding almost a whole day gives
    // about -693592.00000001, which must be floored to stay on that day.
    DecodeDate(EncodeDate(d[0], d[1], d[2]) + EncodeTime(23, 59, 59, 999), y, m, dd);
    EXPECT_EQ(y * 10000 + m * 100 + dd, d[0] * 10000 + d[1] * 100 + d[2]);
  }
}

TEST(FormatDateTime, FormatsEachPieceOnItsOwn) {
  // All six fields differ, so a mix-up such as month for minute shows in the result.
  TDateTime t = EncodeDate(2024, 3, 5) + EncodeTime(7, 8, 9, 0);
  struct Case {
    const char* Fmt;
    const char* Expected;
  };
  const Case cases[] = {{"yyyy", "2024"},
                        {"mm", "03"},
                        {"dd", "05"},
                        {"hh", "07"},
                        {"nn", "08"},
                        {"ss", "09"},
                        {"yyyymmdd", "20240305"},
                        {"hhnnss", "070809"},
                        {"yyyy-mm-dd hh:nn:ss", "2024-03-05 07:08:09"}};
  for (const Case& c : cases)
    EXPECT_EQ(FormatDateTime(c.Fmt, t), c.Expected) << c.Fmt;
  // The last millisecond of a day is still that day.
  TDateTime late = EncodeDate(2024, 12, 31) + EncodeTime(23, 59, 59, 999);
  EXPECT_EQ(FormatDateTime("yyyymmdd hhnnss", late), "20241231 235959");
}

TEST(Now, FollowsTheHookUntilItIsCleared) {
  TDateTime fixed = EncodeDate(2024, 1, 1) + EncodeTime(23, 59, 59, 0);
  SetNowHook([fixed] { return fixed; });
  EXPECT_EQ(Now(), fixed);
  // Without this, later tests would still get the fixed time.
  SetNowHook(nullptr);
  // The two clock readings are taken one after the other, so they may differ by up to a second,
  // written here as a fraction of a day.
  EXPECT_NEAR(Now(), SystemNow(), 1.0 / SecsPerDay);
}

// A mapped path as the platform writes it: one separator throughout, the
// system's own.
std::string Native(std::string Path) {
#ifdef _WIN32
  std::replace(Path.begin(), Path.end(), '/', '\\');
#endif
  return Path;
}

TEST(MapPath, MapsTheDriveAndBackslashes) {
  // The root ends in a slash here and the results show no doubled one; a bare "C:" gives the root
  // without it.
  SetDriveRoot('C', "/srv/root/");
  EXPECT_EQ(MapPath("C:\\Store\\x"), Native("/srv/root/Store/x"));
  EXPECT_EQ(MapPath("c:\\Store\\20240305\\070809.jpg"),
            Native("/srv/root/Store/20240305/070809.jpg"));
  EXPECT_EQ(MapPath("C:Store"), Native("/srv/root/Store"));
  EXPECT_EQ(MapPath("C:"), Native("/srv/root"));
  // A path without a drive letter comes back untouched, on Windows too, hence no Native around it.
  EXPECT_EQ(MapPath("/abs/path"), "/abs/path");
  SetDriveRoot('C', "/");
  EXPECT_EQ(MapPath("C:\\Store"), Native("/Store"));
#ifdef _WIN32
  // A folder named the system's way keeps its separator; messages name the
  // real place only where the drive stands in a folder.
  SetDriveRoot('C', "Z:\\tmp\\dc1");
  EXPECT_EQ(MapPath("C:\\Store/20240305\\x.jpg"), "Z:\\tmp\\dc1\\Store\\20240305\\x.jpg");
  EXPECT_EQ(ShownPath("C:\\Store\\x.jpg"), "Z:\\tmp\\dc1\\Store\\x.jpg");
  SetDriveRoot('C', "Z:\\");
  EXPECT_EQ(MapPath("C:\\Store"), "Z:\\Store");
#else
  // Elsewhere messages keep the program's own spelling, even while the drive is mapped.
  EXPECT_EQ(ShownPath("C:\\Store\\x.jpg"), "C:\\Store\\x.jpg");
#endif
  // An empty root removes the mapping, which is checked next and also leaves the drive unmapped
  // for other tests.
  SetDriveRoot('C', "");
#ifdef _WIN32
  // The drives are real there: a path is left as the program names it.
  EXPECT_EQ(MapPath("C:\\Store\\x"), "C:\\Store\\x");
  EXPECT_EQ(MapPath("rel\\dir"), "rel\\dir");
  EXPECT_EQ(ShownPath("C:\\Store\\x"), "C:\\Store\\x");
#else
  EXPECT_EQ(MapPath("C:\\Store\\x"), "./Store/x");
  EXPECT_EQ(MapPath("rel\\dir"), "rel/dir");
#endif
}

TEST(CreateDir, MakesOneLevelAndReportsWithoutRaising) {
  testsupport::TempDir folder("rtl-dirs");
  const std::string& root = folder.Path();
  EXPECT_TRUE(CreateDir(root + "/a"));
  EXPECT_TRUE(DirectoryExists(root + "/a"));
  // False covers both a folder that is already there and, on the next line, one whose parent is
  // missing; neither raises, and no parent is created on the way.
  EXPECT_FALSE(CreateDir(root + "/a"));
  EXPECT_FALSE(CreateDir(root + "/x/y"));
  EXPECT_FALSE(DirectoryExists(root + "/x"));
  EXPECT_TRUE(ForceDirectories(root + "/x/y/z"));
  EXPECT_TRUE(DirectoryExists(root + "/x/y/z"));
}

} // namespace
