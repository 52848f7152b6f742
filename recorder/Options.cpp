#include "recorder/Options.h"

#include <cstdio>

namespace {

bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}
bool IsLetter(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z');
}

// Four decimal parts 0..255 without leading zeros: "010" reads as octal to
// some resolvers, so it would not name the address it seems to.
bool IsDottedIPv4(const std::string& S) {
  int Parts = 0;
  size_t Pos = 0;
  while (Pos <= S.size()) {
    size_t Dot = S.find('.', Pos);
    std::string Part = S.substr(Pos, Dot == std::string::npos ? std::string::npos : Dot - Pos);
    if (Part.empty() || Part.size() > 3 || (Part.size() > 1 && Part[0] == '0'))
      return false;
    for (char C : Part)
      if (!IsDigit(C))
        return false;
    if (std::stoi(Part) > 255)
      return false;
    ++Parts;
    if (Dot == std::string::npos)
      break;
    Pos = Dot + 1;
  }
  return Parts == 4;
}

// Labels of letters, digits and inner hyphens, 1..63 each, 253 in all; the
// last label is not all digits, or it would be an address.
bool IsHostName(const std::string& S) {
  if (S.empty() || S.size() > 253)
    return false;
  size_t Pos = 0;
  bool LastAllDigits = false;
  while (Pos <= S.size()) {
    size_t Dot = S.find('.', Pos);
    std::string Label = S.substr(Pos, Dot == std::string::npos ? std::string::npos : Dot - Pos);
    if (Label.empty() || Label.size() > 63 || Label.front() == '-' || Label.back() == '-')
      return false;
    LastAllDigits = true;
    for (char C : Label) {
      if (!IsLetter(C) && !IsDigit(C) && C != '-')
        return false;
      if (!IsDigit(C))
        LastAllDigits = false;
    }
    if (Dot == std::string::npos)
      break;
    Pos = Dot + 1;
  }
  return !LastAllDigits;
}

// The value as it can be shown on one line: control characters escaped.
std::string Shown(const std::string& S) {
  std::string Out;
  for (unsigned char C : S) {
    if (C < 0x20 || C == 0x7F) {
      char Hex[8];
      std::snprintf(Hex, sizeof Hex, "\\x%02X", C);
      Out += Hex;
    } else {
      Out += static_cast<char>(C);
    }
  }
  return Out;
}

} // namespace

bool IsCameraHost(const std::string& Host) {
  return IsDottedIPv4(Host) || IsHostName(Host);
}

bool ParseRecorderOptions(int argc, const char* const* argv, TRecorderOptions& Options,
                          std::string& Error) {
  Options = TRecorderOptions{};
  bool HostSeen = false;
  bool OptionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string Arg = argv[i];
    if (!OptionsEnd && (Arg == "-h" || Arg == "--help")) {
      Options.Help = true;
      return true;
    }
    if (!OptionsEnd && Arg == "--") {
      OptionsEnd = true;
    } else if (!OptionsEnd && Arg == "--headless") {
      Options.Headless = true;
    } else if (!OptionsEnd && (Arg == "--drive-c" || Arg.rfind("--drive-c=", 0) == 0)) {
      if (Arg == "--drive-c") {
        if (i + 1 >= argc) {
          Error = "--drive-c needs a directory";
          return false;
        }
        Options.DriveC = argv[++i];
      } else {
        Options.DriveC = Arg.substr(10);
      }
      if (Options.DriveC.empty()) {
        Error = "--drive-c needs a directory";
        return false;
      }
    } else if (!OptionsEnd && IsUpkeepOption(Arg)) {
      if (!ParseUpkeepOption(argc, argv, i, Options.Upkeep, Error))
        return false;
    } else if (!OptionsEnd && Arg.size() > 1 && Arg[0] == '-') {
      Error = "unknown option: " + Shown(Arg);
      return false;
    } else if (HostSeen) {
      Error = "only one camera host can be given (\"" + Shown(Arg) + "\" is a second one)";
      return false;
    } else {
      HostSeen = true;
      Options.CameraHost = Arg;
    }
  }
  if (!HostSeen) {
    Error = "no camera host given";
    return false;
  }
  if (!IsCameraHost(Options.CameraHost)) {
    Error = "not a camera host: \"" + Shown(Options.CameraHost) +
            "\" (give a host name or a dotted IPv4 address, without port, path or blanks)";
    return false;
  }
  return true;
}

std::string RecorderUsage(const std::string& Program) {
  return "usage: " + Program + " [--headless] [--drive-c DIR]" + UpkeepUsageLine() +
         " CAMERA_HOST\n"
         "\n"
         "Fetches http://CAMERA_HOST/axis-cgi/jpg/image.cgi?resolution=4CIF once a second\n"
         "and stores each picture as C:\\Tavistromellevar\\yyyymmdd\\hhnnss.jpg.\n"
         "\n"
         "  CAMERA_HOST    the camera's host name or dotted IPv4 address (port 80)\n"
         "  --headless     no window: texts on standard output, failures on standard\n"
         "                 error (the default when there is no display)\n"
         "  --drive-c DIR  the directory that stands for drive C: (default: the\n"
         "                 current directory), so the store is DIR/Tavistromellevar\n" +
         UpkeepUsage() +
         "  -h, --help     this text\n"
         "\n"
         "SIGINT or SIGTERM ends the program cleanly.\n";
}
