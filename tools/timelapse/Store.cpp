/*
 * Turns the store's folder and file names into comparable times, lists the pictures of a range,
 * and reads a picture's size from its bytes. Typed times and stored names both end in one range
 * check that fills a TStoreTime, so the two compare as equal-length digit strings. Listing picks
 * the day folders by name first, then filters and sorts the files inside each. The JPEG check
 * stands apart: it works on bytes already in memory and touches no file.
 */
#include "tools/timelapse/Store.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <tuple>

namespace {

// The length test comes first, so text that is too short gives false instead of being read past
// its end.
bool Digits(const std::string& S, size_t From, size_t Count) {
  if (S.size() < From + Count)
    return false;
  for (size_t I = From; I < From + Count; ++I)
    if (S[I] < '0' || S[I] > '9')
      return false;
  return true;
}

// Needs a range that Digits has accepted, since stoi throws on text without a number. Callers pass
// at most four digits, so the result fits an int.
int Number(const std::string& S, size_t From, size_t Count) {
  return std::stoi(S.substr(From, Count));
}

// Days from 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t Y, int M, int D) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before. 1970-01-01 becomes year 1969, era 4, year of era 369, day of year 306, day
  // of era 135080; 4 * 146097 + 135080 - 719468 is 0.
  Y -= M <= 2;
  const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const int64_t YearOfEra = Y - Era * 400;
  const int64_t DayOfYear = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const int64_t DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  return Era * 146097 + DayOfEra - 719468;
}

int DaysInMonth(int Y, int M) {
  static const int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool Leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  return M == 2 && Leap ? 29 : Days[M - 1];
}

bool Make(int Y, int Mo, int D, int H, int Mi, int S, TStoreTime& Out) {
  // The month is checked before DaysInMonth runs, because that indexes its table with M - 1. Out
  // is untouched when this fails.
  if (Y < 1 || Y > 9999 || H < 0 || Mi < 0 || S < 0 || Mo < 1 || Mo > 12 || D < 1 ||
      D > DaysInMonth(Y, Mo) || H > 23 || Mi > 59 || S > 59)
    return false;
  char Day[40], Time[40];
  std::snprintf(Day, sizeof Day, "%04d%02d%02d", Y, Mo, D);
  std::snprintf(Time, sizeof Time, "%02d%02d%02d", H, Mi, S);
  Out.Day = Day;
  Out.Time = Time;
  Out.Civil = DaysFromCivil(Y, Mo, D) * 86400 + H * 3600 + Mi * 60 + S;
  return true;
}

// "yyyymmdd" + "hhnnss" as the store names them.
bool FromNames(const std::string& Day, const std::string& Time, TStoreTime& Out) {
  if (Day.size() != 8 || !Digits(Day, 0, 8) || Time.size() != 6 || !Digits(Time, 0, 6))
    return false;
  return Make(Number(Day, 0, 4), Number(Day, 4, 2), Number(Day, 6, 2), Number(Time, 0, 2),
              Number(Time, 2, 2), Number(Time, 4, 2), Out);
}

// hhnnss.jpg or hhnnss-N.jpg, N from 1 without a leading zero.
bool SnapshotName(const std::string& Name, std::string& Time, int& Repeat) {
  if (Name.size() < 10 || !Digits(Name, 0, 6) || Name.compare(Name.size() - 4, 4, ".jpg") != 0)
    return false;
  Time = Name.substr(0, 6);
  if (Name.size() == 10) {
    Repeat = 0;
    return true;
  }
  // At least 11 characters are left here, so the subtraction cannot wrap; "140000-.jpg" gives an
  // empty N and is refused. The limit of nine digits keeps stoi within an int.
  const std::string N = Name.substr(7, Name.size() - 11);
  if (Name[6] != '-' || N.empty() || N.size() > 9 || N[0] == '0' || !Digits(N, 0, N.size()))
    return false;
  Repeat = std::stoi(N);
  return true;
}

} // namespace

bool ParseStoreTime(const std::string& Text, TStoreTime& Out) {
  // 20261215/140000
  if (Text.size() == 15 && Text[8] == '/')
    return FromNames(Text.substr(0, 8), Text.substr(9), Out);
  // 2026-12-15T14:00 and 2026-12-15T14:00:05
  if ((Text.size() != 16 && Text.size() != 19) || !Digits(Text, 0, 4) || Text[4] != '-' ||
      !Digits(Text, 5, 2) || Text[7] != '-' || !Digits(Text, 8, 2) || Text[10] != 'T' ||
      !Digits(Text, 11, 2) || Text[13] != ':' || !Digits(Text, 14, 2))
    return false;
  int Seconds = 0;
  if (Text.size() == 19) {
    if (Text[16] != ':' || !Digits(Text, 17, 2))
      return false;
    Seconds = Number(Text, 17, 2);
  }
  return Make(Number(Text, 0, 4), Number(Text, 5, 2), Number(Text, 8, 2), Number(Text, 11, 2),
              Number(Text, 14, 2), Seconds, Out);
}

bool ListPictures(const std::string& Store, const TStoreTime& From, const TStoreTime& To,
                  std::vector<TPicture>& Out, std::string& Error) {
  namespace fs = std::filesystem;
  Out.clear();
  std::error_code Ec;
  std::vector<std::string> Days;
  fs::directory_iterator It(Store, Ec);
  if (Ec) {
    Error = "cannot read the store " + Store + ": " + Ec.message();
    return false;
  }
  for (fs::directory_iterator End; It != End; It.increment(Ec)) {
    if (Ec)
      break;
    const std::string Name = It->path().filename().string();
    std::error_code DirEc;
    // Fixed-width digits sort as dates do, so comparing strings is enough. A range from
    // 20261215/230000 to 20261216/010000 keeps both folders; the exact times are cut per file
    // below.
    if (Name.size() == 8 && Digits(Name, 0, 8) && Name >= From.Day && Name <= To.Day &&
        It->is_directory(DirEc))
      Days.push_back(Name);
  }
  std::sort(Days.begin(), Days.end());
  const std::string FromKey = From.Key(), ToKey = To.Key();
  for (const std::string& Day : Days) {
    const fs::path Folder = fs::path(Store) / Day;
    const size_t DayStart = Out.size();
    for (fs::directory_iterator F(Folder, Ec), End; !Ec && F != End; F.increment(Ec)) {
      TPicture P;
      if (!SnapshotName(F->path().filename().string(), P.At.Time, P.Repeat))
        continue;
      const std::string Key = Day + P.At.Time;
      // FromNames drops names such as 250000.jpg that are six digits but no time of day. It may
      // read the same Time it fills, because the numbers are taken out before Make assigns
      // anything.
      if (Key < FromKey || Key > ToKey || !FromNames(Day, P.At.Time, P.At))
        continue;
      P.Path = F->path().string();
      Out.push_back(std::move(P));
    }
    // Reached both when the folder cannot be opened and when reading on fails. Out may then hold
    // part of the list, so it counts only after true.
    if (Ec) {
      Error = "cannot read the day folder " + Folder.string() + ": " + Ec.message();
      return false;
    }
    // Only this day's tail is sorted, as the days are already in order. Repeat compares as a
    // number, so -10 follows -2.
    std::sort(Out.begin() + static_cast<std::ptrdiff_t>(DayStart), Out.end(),
              [](const TPicture& A, const TPicture& B) {
                return std::tie(A.At.Time, A.Repeat) < std::tie(B.At.Time, B.Repeat);
              });
  }
  return true;
}

bool JpegSize(const std::string& Bytes, int& Width, int& Height, std::string& Why) {
  const auto* B = reinterpret_cast<const unsigned char*>(Bytes.data());
  const size_t N = Bytes.size();
  if (N < 4 || B[0] != 0xFF || B[1] != 0xD8) {
    Why = "not a JPEG picture";
    return false;
  }
  // The recorder stores whole pictures; a cut one ends without its end marker
  // (padding after it is allowed, as cameras send it).
  size_t End = N;
  while (End > 2 &&
         (B[End - 1] == 0 || B[End - 1] == '\r' || B[End - 1] == '\n' || B[End - 1] == ' '))
    --End;
  // Four bytes at least, so the start and end markers cannot share any.
  if (End < 4 || B[End - 2] != 0xFF || B[End - 1] != 0xD9) {
    Why = "the picture is cut short (no end marker)";
    return false;
  }
  // Segments up to the frame header: FF, marker, two length bytes, payload.
  size_t Pos = 2;
  while (Pos + 4 <= End) {
    if (B[Pos] != 0xFF) {
      Why = "broken JPEG segment";
      return false;
    }
    const unsigned char Marker = B[Pos + 1];
    // Extra FF bytes may pad the space before a marker; step over one and look again.
    if (Marker == 0xFF) {
      ++Pos;
      continue;
    }
    const size_t Length = static_cast<size_t>(B[Pos + 2]) << 8 | B[Pos + 3];
    // Start-of-frame markers C0..CF, except C4 (tables), C8 and CC.
    if (Marker >= 0xC0 && Marker <= 0xCF && Marker != 0xC4 && Marker != 0xC8 && Marker != 0xCC) {
      // Seven covers the length field itself, one precision byte, and two bytes each for height
      // and width, the last at Pos + 8.
      if (Length < 7 || Pos + 9 > End) {
        Why = "broken JPEG frame header";
        return false;
      }
      // Height comes first, high byte leading: 04 38 is 1080.
      Height = B[Pos + 5] << 8 | B[Pos + 6];
      Width = B[Pos + 7] << 8 | B[Pos + 8];
      if (Width == 0 || Height == 0) {
        Why = "the picture has no size";
        return false;
      }
      return true;
    }
    if (Marker == 0xDA || Length < 2) {
      Why = "no JPEG frame header before the picture data";
      return false;
    }
    // The length counts its own two bytes but not the marker's: a segment at 2 with length 16
    // leads to 20.
    Pos += 2 + Length;
  }
  Why = "no JPEG frame header";
  return false;
}
