/*
 * Decides whether a camera's answer is a picture worth storing, and notices when the pictures stop
 * changing. CheckPicture returns quietly for a whole JPEG and otherwise throws ENotAPicture with a
 * one-line account of what came instead, escaped and cut to length by the helpers. TUnchangedWatch
 * is separate and keeps state between calls: Seen has to be given the pictures in the order they
 * were taken, and UnchangedSeconds reads the run that Seen has built up.
 */
#include "recorder/PictureCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

int UnchangedAfterPictures = 60;

namespace {

// Most bytes of a text body quoted in a report line.
constexpr size_t QuotedBodyBytes = 60;
// Most bytes of a Content-Type shown.
constexpr size_t ShownTypeBytes = 80;

std::string Lower(std::string S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z')
      C = static_cast<char>(C - 'A' + 'a');
  return S;
}

// The media type without its parameters and blanks, lower case.
std::string MediaType(const std::string& ContentType) {
  // " Image/JPEG ; q=1" gives "image/jpeg". A value of blanks alone gives an empty type, which
  // CheckPicture treats like a missing header.
  std::string Type = ContentType.substr(0, ContentType.find(';'));
  const size_t First = Type.find_first_not_of(" \t");
  if (First == std::string::npos)
    return {};
  Type = Type.substr(First, Type.find_last_not_of(" \t") + 1 - First);
  return Lower(Type);
}

bool IsTextType(const std::string& Type) {
  // Expects lower case, as MediaType gives it. Searching anywhere in the type also finds suffixes,
  // as in "application/problem+json" or "image/svg+xml".
  return Type.rfind("text/", 0) == 0 || Type.find("json") != std::string::npos ||
         Type.find("xml") != std::string::npos || Type.find("javascript") != std::string::npos;
}

// Printable ASCII and line breaks only, in the bytes that would be shown (a
// text type is taken as text whatever its bytes).
bool LooksLikeText(std::string_view Body) {
  const std::string_view Start = Body.substr(0, QuotedBodyBytes);
  if (Start.empty())
    return false;
  for (char C : Start) {
    const auto B = static_cast<unsigned char>(C);
    if (B >= 0x7F)
      return false;
    if (B < 0x20 && C != '\r' && C != '\n' && C != '\t')
      return false;
  }
  return true;
}

} // namespace

bool IsWholeJpeg(std::string_view Body) {
  // Four bytes are the two markers with nothing between. The casts are needed because a signed
  // char never equals 0xFF.
  if (Body.size() < 4 || static_cast<unsigned char>(Body[0]) != 0xFF ||
      static_cast<unsigned char>(Body[1]) != 0xD8)
    return false;
  size_t End = Body.size();
  // Padding after the end marker is allowed. The loop stops at 2, so both reads below stay inside
  // the body: FF D8 00 00 shrinks to FF D8, which has no FF D9 and fails. What lies between the
  // markers is not examined.
  while (End > 2 && (Body[End - 1] == '\r' || Body[End - 1] == '\n' || Body[End - 1] == ' ' ||
                     Body[End - 1] == '\0'))
    --End;
  return static_cast<unsigned char>(Body[End - 2]) == 0xFF &&
         static_cast<unsigned char>(Body[End - 1]) == 0xD9;
}

// Bytes outside printable ASCII, quotes and backslashes escaped.
static std::string Escaped(std::string_view Body) {
  std::string Out;
  for (char C : Body) {
    const auto B = static_cast<unsigned char>(C);
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += C;
    } else if (C == '\r') {
      Out += "\\r";
    } else if (C == '\n') {
      Out += "\\n";
    } else if (C == '\t') {
      Out += "\\t";
    } else if (B < 0x20 || B >= 0x7F) {
      char Hex[8];
      std::snprintf(Hex, sizeof Hex, "\\x%02X", B);
      Out += Hex;
    } else {
      Out += C;
    }
  }
  return Out;
}

std::string QuotedStart(std::string_view Body, size_t Max) {
  // Cuts first and escapes afterwards, so Max counts bytes of the body; 60 of them can become 240
  // characters. The dots show that something was left out.
  return "\"" + Escaped(Body.substr(0, Max)) + (Body.size() > Max ? "...\"" : "\"");
}

void CheckPicture(int Status, const std::string& ContentType, std::string_view Body) {
  const std::string Type = MediaType(ContentType);
  const bool ImageType =
      Type.empty() || Type.rfind("image/", 0) == 0 || Type == "application/octet-stream";
  // The type has to fit as well: a JPEG sent as text/html is refused. The status is only reported,
  // never judged.
  if (ImageType && IsWholeJpeg(Body))
    return;
  std::string What = "camera answered " + std::to_string(Status) + " with " +
                     (Type.empty() ? std::string("no Content-Type")
                                   : Escaped(std::string_view(Type).substr(0, ShownTypeBytes)));
  if (Body.empty())
    throw ENotAPicture(What + " and an empty body, not a picture");
  // Comes before the JPEG cases, so a login page sent as image/jpeg is quoted in the report and
  // not just counted in bytes.
  if (IsTextType(Type) || LooksLikeText(Body))
    throw ENotAPicture(What + ", not a picture: " + QuotedStart(Body, QuotedBodyBytes));
  if (!ImageType)
    throw ENotAPicture(What + ", not a picture (" + std::to_string(Body.size()) + " bytes)");
  if (Body.size() >= 2 && static_cast<unsigned char>(Body[0]) == 0xFF &&
      static_cast<unsigned char>(Body[1]) == 0xD8)
    throw ENotAPicture(What + ", not a whole picture: a JPEG without its end (" +
                       std::to_string(Body.size()) + " bytes)");
  throw ENotAPicture(What + ", not a picture: " + std::to_string(Body.size()) +
                     " bytes that are no JPEG");
}

std::string TUnchangedWatch::Seen(std::string_view Picture, TDateTime When) {
  // Only hash and size are kept, not the picture; two pictures that agree in both count as
  // identical.
  const size_t Hash = std::hash<std::string_view>{}(Picture);
  const bool Same = FAny && Hash == FHash && Picture.size() == FSize;
  FAny = true;
  FHash = Hash;
  FSize = Picture.size();
  FLatest = When;
  std::string Line;
  if (Same) {
    ++FRun;
    // The run counts its first picture too: with FAfter 3, the third identical picture brings the
    // report, once per run.
    if (FAfter > 0 && FRun == FAfter && !FReported) {
      FReported = true;
      Line = "the picture is unchanged since " + FormatDateTime("hh:nn:ss", FRunStart) + " (" +
             std::to_string(FRun) + " identical pictures in a row); is the camera frozen?";
    }
    return Line;
  }
  // Built before the reset below, while FRun and FRunStart still describe the old run. A run that
  // was never reported ends without a line.
  if (FReported)
    Line = "the picture changes again after " + std::to_string(FRun) +
           " identical pictures in a row (from " + FormatDateTime("hh:nn:ss", FRunStart) + ")";
  FReported = false;
  FRun = 1;
  FRunStart = When;
  return Line;
}

double TUnchangedWatch::UnchangedSeconds() const {
  if (FRun < 2)
    return 0;
  // Dates count in days, hence the factor. Three pictures one second apart give 2. A clock set
  // back during the run gives 0, not a negative time.
  return std::max(0.0, std::round((FLatest - FRunStart) * SecsPerDay));
}
