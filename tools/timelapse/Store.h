// The recorder's store as the timelapse reads it: day folders yyyymmdd holding
// hhnnss.jpg and, when local time repeated, hhnnss-N.jpg. Every time here is
// local wall-clock time as the store names it, so no time zone is consulted:
// a range across midnight or a daylight-saving change is the same string
// comparison as any other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One moment as the store names it.
struct TStoreTime {
  std::string Day;  // yyyymmdd
  std::string Time; // hhnnss
  // Seconds since 1970-01-01 00:00 of this wall-clock time, as if no zone
  // offset ever changed: only differences between two of them are used.
  int64_t Civil = 0;

  std::string Key() const { return Day + Time; }
};

// "2026-12-15T14:00", "2026-12-15T14:00:05" or "20261215/140000"; false when
// Text is none of these or names no real date and time. Seconds left out are 0.
bool ParseStoreTime(const std::string& Text, TStoreTime& Out);

struct TPicture {
  std::string Path; // as a real path, for opening
  TStoreTime At;
  int Repeat = 0; // the N of hhnnss-N.jpg, 0 for hhnnss.jpg
};

// The pictures of Store between From and To (both included) in store order:
// by day, by second, and the -N files of a second after it in N's order.
// False with Error when the store cannot be read.
bool ListPictures(const std::string& Store, const TStoreTime& From, const TStoreTime& To,
                  std::vector<TPicture>& Out, std::string& Error);

// The size of a whole JPEG in Bytes (start marker, a frame header, end
// marker); false with Why when it is not one.
bool JpegSize(const std::string& Bytes, int& Width, int& Height, std::string& Why);
