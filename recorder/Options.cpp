/*
 * Turns the command line into TRecorderOptions and loads what those options point to.
 * ParseRecorderOptions first walks the words one by one and then, once all are known, checks them
 * against each other, so the order of options on the command line does not matter to these checks.
 * It reads neither the password nor the URL file; LoadCameraPassword and LoadSnapshotURL do that
 * afterwards from the filled options, and SetUpDriveC fixes the store's root. Each of these steps
 * reports a mistake as false with a text in Error.
 */
#include "recorder/Options.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/rtl/WideText.h"
#include "recorder/Onvif.h"
#include "recorder/RecorderLimits.h"
#include "recorder/SnapshotSource.h"

#include "ssl/IdTLSIntercept.h"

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
  // The test is <= and not <, so that a trailing dot still gives one last, empty part, which is
  // refused: "1.2.3." ends with Pos 6 at size 6. An empty text fails the same way.
  while (Pos <= S.size()) {
    size_t Dot = S.find('.', Pos);
    std::string Part = S.substr(Pos, Dot == std::string::npos ? std::string::npos : Dot - Pos);
    // At most three characters, all proved digits below, so std::stoi can neither throw nor
    // overflow.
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
  // The loop takes any number of parts; "1.2.3" gives 3 and "1.2.3.4.5" gives 5, and both fail
  // only here.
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
  // Read as unsigned char, since a signed char would make bytes from 0x80 up negative and have
  // them escaped too; as it is, UTF-8 text passes unchanged. A line feed becomes \x0A. Comparing
  // the result with the input also serves the parser as its test for control characters.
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

// Addresses no single camera can have: "this network" (0.0.0.0/8, which
// Linux takes as the machine itself), multicast (224.0.0.0/4) and the
// broadcast address.
bool IsGroupOrUnspecified(const std::string& Dotted) {
  // Needs a text that IsDottedIPv4 has accepted: std::stoi throws when the first part is no
  // number.
  const int First = std::stoi(Dotted.substr(0, Dotted.find('.')));
  return First == 0 || (First >= 224 && First <= 239) || Dotted == "255.255.255.255";
}

// The device service's URL: DEVICE's own scheme, or https with --https.
static bool ParseOnvifDevice(TRecorderOptions& Options, std::string& Error) {
  if (!OnvifDeviceURL(Options.OnvifDevice, Options.OnvifDeviceURL, Error)) {
    // The reason may quote DEVICE as it was typed, so it is made fit for one line.
    Error = Shown(Error);
    return false;
  }
  const bool Secure = Options.OnvifDeviceURL.rfind("https://", 0) == 0;
  if (Options.Https && !Secure) {
    if (Options.OnvifDevice.find("://") != std::string::npos) {
      Error = "--https and an http:// --onvif device contradict each other";
      return false;
    }
    Options.OnvifDeviceURL.replace(0, 4, "https");
  }
  // ParseRecorderOptions returns straight from this function for an ONVIF camera and never gets to
  // its own copy of this check.
  if (!Options.PasswordFile.empty() && Options.User.empty()) {
    Error = "--password-file needs --user";
    return false;
  }
  return true;
}

bool IsCameraHost(const std::string& Host) {
  return (IsDottedIPv4(Host) && !IsGroupOrUnspecified(Host)) || IsHostName(Host);
}

bool ParseRecorderOptions(int argc, const char* const* argv, TRecorderOptions& Options,
                          std::string& Error) {
  // Starts from the defaults, so nothing of an earlier parse stays. After a false return the
  // options are only partly filled. A true return with Help or Config set has skipped the checks
  // that follow the loop.
  Options = TRecorderOptions{};
  bool HostSeen = false;
  bool OptionsEnd = false;
  // "--name VALUE" or "--name=VALUE"; false (with Error) when the value is
  // missing or empty.
  auto Value = [&](int& i, const std::string& Arg, const std::string& Name, std::string& Out) {
    // i is the loop's own counter: stepping it here keeps the value from being read as the next
    // option. The next word is taken as it stands, even when it begins with a hyphen.
    if (Arg == Name) {
      if (i + 1 >= argc) {
        Error = Name + " needs a value";
        return false;
      }
      Out = argv[++i];
    } else {
      // Skips the name and the equals sign: for "--user=bob" the value starts at 6 + 1 = 7.
      Out = Arg.substr(Name.size() + 1);
    }
    if (Out.empty()) {
      Error = Name + " needs a value";
      return false;
    }
    return true;
  };
  auto Is = [](const std::string& Arg, const std::string& Name) {
    // The equals sign is part of the prefix, so "--url-file" is not taken for "--url", nor
    // "--onvif-profile" for "--onvif".
    return Arg == Name || Arg.rfind(Name + "=", 0) == 0;
  };
  // With --config every camera and setting comes from the file.
  bool CameraOptionSeen = false;
  for (int i = 1; i < argc; ++i) {
    std::string Arg = argv[i];
    // Ends the parse at once, so mistakes after -h do not count, while one before it has already
    // been reported.
    if (!OptionsEnd && (Arg == "-h" || Arg == "--help")) {
      Options.Help = true;
      return true;
    }
    // Only noted here and judged after the loop, because --config may come later than the option
    // it clashes with. Values do not get here, as the branches below step over them.
    if (!OptionsEnd && Arg.size() > 1 && Arg[0] == '-' && Arg != "--" && !Is(Arg, "--config") &&
        !Is(Arg, "--drive-c") && Arg != "--headless")
      CameraOptionSeen = true;
    if (!OptionsEnd && Arg == "--") {
      // From here on each word that is not empty is taken as a host, even one that starts with a
      // hyphen; IsCameraHost then refuses that one, as a label may not begin with a hyphen.
      OptionsEnd = true;
    } else if (!OptionsEnd && Is(Arg, "--config")) {
      if (!Value(i, Arg, "--config", Options.Config))
        return false;
    } else if (!OptionsEnd && Is(Arg, "--user")) {
      if (!Value(i, Arg, "--user", Options.User))
        return false;
      if (Shown(Options.User) != Options.User) {
        Error = "--user must not contain control characters";
        return false;
      }
    } else if (!OptionsEnd && Is(Arg, "--password-file")) {
      // This branch has to stand before the "--password" prefix test below, which matches
      // --password-file as well.
      if (!Value(i, Arg, "--password-file", Options.PasswordFile))
        return false;
    } else if (!OptionsEnd && Arg.rfind("--password", 0) == 0) {
      // Whatever follows may be the password itself: it is not repeated, and
      // it is not taken.
      Error = "a password is never taken on the command line; use --password-file FILE or "
              "CAMERA_PASSWORD";
      return false;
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
        // "--drive-c=" is 10 characters long; an empty rest is refused below like a missing
        // directory.
        Options.DriveC = Arg.substr(10);
      }
      if (Options.DriveC.empty()) {
        Error = "--drive-c needs a directory";
        return false;
      }
    } else if (!OptionsEnd && Arg == "--no-latest") {
      Options.NoLatest = true;
    } else if (!OptionsEnd && Arg == "--https") {
      Options.Https = true;
    } else if (!OptionsEnd && Arg == "--insecure") {
      Options.Insecure = true;
    } else if (!OptionsEnd && (Arg == "--cacert" || Arg == "--pinnedpubkey")) {
      // An empty next word, as an unset variable in quotes gives, counts as a missing value, so
      // neither field can be set to an empty text without notice.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        Error = Arg + (Arg == "--cacert" ? " needs a file" : " needs sha256//BASE64");
        return false;
      }
      (Arg == "--cacert" ? Options.CAFile : Options.PinnedPublicKey) = argv[++i];
    } else if (!OptionsEnd && (Is(Arg, "--onvif") || Is(Arg, "--onvif-profile"))) {
      const std::string Name = Is(Arg, "--onvif") ? "--onvif" : "--onvif-profile";
      if (!Value(i, Arg, Name, Name == "--onvif" ? Options.OnvifDevice : Options.OnvifProfile))
        return false;
    } else if (!OptionsEnd && (Is(Arg, "--url") || Is(Arg, "--url-file"))) {
      const bool File = Is(Arg, "--url-file");
      const std::string Name = File ? "--url-file" : "--url";
      // Value refuses an empty text, so a field that is filled means the option was given before.
      // A second one is an error here, where for options such as --user the last one wins.
      if (!(File ? Options.URLFile : Options.URL).empty()) {
        Error = Name + " can be given once";
        return false;
      }
      if (!Value(i, Arg, Name, File ? Options.URLFile : Options.URL))
        return false;
    } else if (!OptionsEnd && Is(Arg, "--unchanged-after")) {
      std::string Text;
      if (!Value(i, Arg, "--unchanged-after", Text))
        return false;
      // Seven digits at most, so the largest value, 9999999, fits an int and std::stoi cannot
      // throw. Allowing digits alone also refuses signs, blanks and fractions.
      if (Text.size() > 7 || Text.find_first_not_of("0123456789") != std::string::npos) {
        Error = "--unchanged-after needs a number of seconds (0: off), not \"" + Shown(Text) + "\"";
        return false;
      }
      Options.UnchangedAfter = std::stoi(Text);
    } else if (!OptionsEnd && IsUpkeepOption(Arg)) {
      if (!ParseUpkeepOption(argc, argv, i, Options.Upkeep, Error))
        return false;
    } else if (!OptionsEnd && IsAlertOption(Arg)) {
      if (!ParseAlertOption(argc, argv, i, Options.Alerts, Error))
        return false;
    } else if (!OptionsEnd && Arg.size() > 1 && Arg[0] == '-') {
      // Has to come after all the known options. A lone "-" is too short for this test and goes on
      // as a host, which IsCameraHost refuses.
      Error = "unknown option: " + Shown(Arg);
      return false;
    } else if (Arg.empty()) {
      // An unset ${CAMERA_HOST} of a service unit arrives as one empty word;
      // it names no host.
    } else if (HostSeen) {
      Error = "only one camera host can be given (\"" + Shown(Arg) + "\" is a second one)";
      return false;
    } else {
      // A flag of its own, set only for a word that is not empty. With nothing but empty words it
      // stays false, and the parse ends in "no camera host given" unless a URL or a device is
      // there.
      HostSeen = true;
      Options.CameraHost = Arg;
    }
  }
  // Returns before the service credentials are looked at, so a camera-url credential plays no part
  // when a configuration file is used.
  if (!Options.Config.empty()) {
    if (CameraOptionSeen || HostSeen) {
      Error = "--config takes the cameras and their settings from the file; only --drive-c and "
              "--headless go with it";
      return false;
    }
    return true;
  }
  // Kept in a variable because the credential below can still make it true. The clashes are tested
  // before that, so a credential is never reported as a second camera.
  bool URLGiven = !Options.URL.empty() || !Options.URLFile.empty();
  if (!Options.URL.empty() && !Options.URLFile.empty()) {
    Error = "--url and --url-file cannot be used together";
    return false;
  }
  if (URLGiven && HostSeen) {
    Error = "give either CAMERA_HOST or --url/--url-file, not both";
    return false;
  }
  if (URLGiven && !Options.OnvifDevice.empty()) {
    Error = "give either --url/--url-file or --onvif DEVICE, not both";
    return false;
  }
  if (!HostSeen && !URLGiven && Options.OnvifDevice.empty()) {
    // The service units hand a URL over as the credential camera-url.
    if (const char* Dir = std::getenv("CREDENTIALS_DIRECTORY"); Dir != nullptr && *Dir != 0) {
      const std::string Credential = std::string(Dir) + "/camera-url";
      // Opening the file only shows that it can be read. Its content is read and checked in
      // LoadSnapshotURL, which from here on treats it like the file of --url-file.
      if (std::ifstream(Credential).good()) {
        Options.URLFile = Credential;
        URLGiven = true;
      }
    }
  }
  // With a URL the scheme decides; it is checked against these once read.
  if (!URLGiven && !Options.Https && Options.OnvifDevice.rfind("https://", 0) != 0 &&
      (Options.Insecure || !Options.CAFile.empty() || !Options.PinnedPublicKey.empty())) {
    Error = "--cacert, --pinnedpubkey and --insecure need --https";
    return false;
  }
  if (!Options.PinnedPublicKey.empty()) {
    try {
      // The parsed pins are dropped; the call is made for its exception, so that a malformed pin
      // stops the program at the start and not at the first connection.
      TIdTLSIntercept::ParsePins(Options.PinnedPublicKey);
    } catch (const EIdTLSError& E) {
      Error = Shown(E.Message);
      return false;
    }
  }
  if (!Options.OnvifProfile.empty() && Options.OnvifDevice.empty()) {
    Error = "--onvif-profile needs --onvif";
    return false;
  }
  if (!Options.OnvifDevice.empty()) {
    if (HostSeen) {
      Error = "give either CAMERA_HOST or --onvif DEVICE, not both";
      return false;
    }
    if (Shown(Options.OnvifProfile) != Options.OnvifProfile) {
      Error = "--onvif-profile must not contain control characters";
      return false;
    }
    // The device is the last matter for an ONVIF camera; the host checks below do not concern it.
    return ParseOnvifDevice(Options, Error);
  }
  if (!HostSeen && !URLGiven && Options.URLFile.empty()) {
    Error = "no camera host given";
    return false;
  }
  if (!Options.PasswordFile.empty() && Options.User.empty()) {
    Error = "--password-file needs --user";
    return false;
  }
  // Without a host word CameraHost is empty and would fail the check. "cam:8080" is refused, as a
  // colon is allowed in neither a name nor an address.
  if (HostSeen && !IsCameraHost(Options.CameraHost)) {
    Error = "not a camera host: \"" + Shown(Options.CameraHost) +
            "\" (give a host name or the dotted IPv4 address of one machine, without port, "
            "path or blanks)";
    return false;
  }
  return true;
}

bool LoadCameraPassword(const TRecorderOptions& Options, std::string& Password,
                        std::string& Error) {
  // The sources are tried in order, but once a file is chosen there is no way back: a
  // --password-file that cannot be read is an error, even with CAMERA_PASSWORD set. A credential
  // that cannot be opened is passed over.
  std::string File = Options.PasswordFile;
  if (File.empty()) {
    if (const char* Dir = std::getenv("CREDENTIALS_DIRECTORY"); Dir != nullptr && *Dir != 0) {
      const std::string Credential = std::string(Dir) + "/camera-password";
      if (std::ifstream(Credential).good())
        File = Credential;
    }
  }
  if (File.empty()) {
    if (const char* Env = std::getenv("CAMERA_PASSWORD"); Env != nullptr) {
      // Taken as it is, with no line end removed. A variable that is set but empty gives an empty
      // password and counts as found.
      Password = Env;
      return true;
    }
    Error = "--user needs a password: --password-file FILE, the service credential "
            "camera-password or CAMERA_PASSWORD";
    return false;
  }
  std::ifstream In(File, std::ios::binary);
  if (!In) {
    Error = "cannot read the password file " + Shown(File);
    return false;
  }
  std::string Text;
  // Asks for one byte more than is allowed, so a file that is too large shows itself without being
  // read whole. A shorter file makes the read fail, but gcount still gives the bytes that came.
  Text.resize(static_cast<size_t>(RecorderLimits::MaxPasswordFileBytes) + 1);
  In.read(Text.data(), static_cast<std::streamsize>(Text.size()));
  Text.resize(static_cast<size_t>(In.gcount()));
  if (static_cast<int64_t>(Text.size()) > RecorderLimits::MaxPasswordFileBytes) {
    Error = "the password file " + Shown(File) + " is larger than " +
            std::to_string(RecorderLimits::MaxPasswordFileBytes) + " bytes";
    return false;
  }
  // Line feed first, then carriage return, so "pw\r\n" gives "pw". Only one line end goes:
  // "pw\n\n" keeps its first line feed, and blanks stay part of the password.
  if (!Text.empty() && Text.back() == '\n')
    Text.pop_back();
  if (!Text.empty() && Text.back() == '\r')
    Text.pop_back();
  Password = Text;
  return true;
}

bool LoadSnapshotURL(const TRecorderOptions& Options, TSnapshotURL& URL, std::string& Error) {
  URL = TSnapshotURL{};
  // The file is used when both fields are filled; ParseRecorderOptions has already refused that
  // pair on the command line.
  std::string Text = Options.URL;
  if (!Options.URLFile.empty()) {
    std::ifstream In(Options.URLFile, std::ios::binary);
    if (!In) {
      Error = "cannot read the URL file " + Shown(Options.URLFile);
      return false;
    }
    Text.resize(static_cast<size_t>(RecorderLimits::MaxURLFileBytes) + 1);
    In.read(Text.data(), static_cast<std::streamsize>(Text.size()));
    Text.resize(static_cast<size_t>(In.gcount()));
    if (static_cast<int64_t>(Text.size()) > RecorderLimits::MaxURLFileBytes) {
      Error = "the URL file " + Shown(Options.URLFile) + " is larger than " +
              std::to_string(RecorderLimits::MaxURLFileBytes) + " bytes";
      return false;
    }
    // Without a line feed find gives npos and the whole text stays. The size limit above holds for
    // the whole file, not just for this line.
    Text = Text.substr(0, Text.find('\n'));
    if (!Text.empty() && Text.back() == '\r')
      Text.pop_back();
    if (Text.empty()) {
      Error = "the URL file " + Shown(Options.URLFile) + " holds no URL on its first line";
      return false;
    }
  }
  // Only possible when no URL was asked for, since an empty file has been refused above. URL is
  // still as reset, which tells the caller to use another kind of camera.
  if (Text.empty())
    return true;
  if (!ParseSnapshotURL(Text, URL, Error)) {
    Error = (Options.URLFile.empty() ? "--url: " : "--url-file: ") + Shown(Error);
    return false;
  }
  // This check waits until here because the scheme of a URL from a file is unknown while the
  // options are parsed.
  if (!URL.Https && (Options.Https || Options.Insecure || !Options.CAFile.empty() ||
                     !Options.PinnedPublicKey.empty())) {
    Error = "--https, --cacert, --pinnedpubkey and --insecure need an https:// URL";
    return false;
  }
  return true;
}

bool SetUpDriveC(const TRecorderOptions& Options, std::string& Error) {
#ifdef _WIN32
  // Leaves the real drive C alone; SetDriveRoot is not called.
  if (Options.DriveC.empty())
    return true;
#endif
  namespace fs = std::filesystem;
  // With an error code the file system calls report trouble through Ec and the false result
  // instead of throwing.
  std::error_code Ec;
  const fs::path Drive =
      fs::absolute(Options.DriveC.empty() ? fs::path(".") : PathOf(Options.DriveC), Ec);
  if (Ec || !fs::is_directory(Drive, Ec)) {
    Error = "--drive-c: not a directory: " + Options.DriveC;
    return false;
  }
  // The path is absolute by now, so a later change of the current directory does not move the
  // store. The normal form is worked out on the text alone: "/srv/./a/../b" becomes "/srv/b",
  // without following links.
  SetDriveRoot('C', TextOf(Drive.lexically_normal()));
  return true;
}

std::string RecorderUsage(const std::string& Program) {
  // One long expression, in which the upkeep and alert groups add their own parts. Defaults
  // written out in the text, such as the 60 of --unchanged-after, are not taken from
  // TRecorderOptions and have to be changed together with it.
  return "usage: " + Program +
         " [--headless] [--drive-c DIR] [--user USER [--password-file FILE]]\n"
         "       [--https [--cacert FILE] [--pinnedpubkey PIN] [--insecure]]\n"
         "      " +
         UpkeepUsageLine() + "\n      " + AlertUsageLine() + " [--no-latest]" +
         "\n"
         "       [--unchanged-after SECONDS] CAMERA_HOST | --url URL | --url-file FILE\n"
         "       | --onvif DEVICE [--onvif-profile TOKEN]\n"
         "       " +
         Program +
         " [--drive-c DIR] --config FILE\n"
         "\n"
         "Fetches http://CAMERA_HOST/axis-cgi/jpg/image.cgi?resolution=4CIF (or URL) once\n"
         "a second and stores each picture as C:\\Tavistromellevar\\yyyymmdd\\hhnnss.jpg.\n"
         "Only whole JPEG pictures are stored; an MJPEG stream (multipart/x-mixed-replace)\n"
         "is kept open and gives one picture a second.\n"
         "\n"
         "  CAMERA_HOST    the camera's host name or dotted IPv4 address (port 80)\n"
         "  --config FILE  record every camera FILE lists, each into a folder of its\n"
         "                 own under the store (an INI file: [defaults] and one\n"
         "                 [camera NAME] section per camera, keys named as these\n"
         "                 options); SIGHUP or a change of FILE reloads it\n"
         "  --url URL      the camera's snapshot (or MJPEG) URL instead: http:// or\n"
         "                 https://, any port, path and query; no user:password@ (use\n"
         "                 --user and --password-file)\n"
         "  --url-file FILE  the URL from the first line of FILE, for URLs with\n"
         "                 credentials in the query (kept off the command line); the\n"
         "                 service credential camera-url when neither is given\n"
         "  --unchanged-after SECONDS  report a picture that stays byte for byte the\n"
         "                 same for this many pictures in a row (default 60; 0: off)\n"
         "  --headless     no window: texts on standard output, failures on standard\n"
         "                 error (the default when there is no display)\n"
         "  --drive-c DIR  the directory that stands for drive C: (default: the\n"
         "                 current directory), so the store is DIR/Tavistromellevar\n"
         "  --user USER    log in to the camera as USER (Digest or Basic, as the camera\n"
         "                 asks); the password comes from --password-file FILE, else\n"
         "                 the service credential camera-password, else the\n"
         "                 environment variable CAMERA_PASSWORD\n"
         "  --password-file FILE  the file holding the camera password (one line)\n"
         "  --https        fetch https://CAMERA_HOST/... (port 443) instead; the camera's\n"
         "                 certificate must lead to a CA the system trusts and name\n"
         "                 CAMERA_HOST, unless one of these says otherwise:\n"
         "  --cacert FILE  trust the CA certificates in FILE (PEM) instead\n"
         "  --pinnedpubkey sha256//BASE64[;...]\n"
         "                 accept the camera whose public key has one of these hashes\n"
         "                 (for a self-signed certificate)\n"
         "  --insecure     accept any certificate (says so on standard error)\n"
         "  --onvif DEVICE ask the camera for its snapshot URL over ONVIF instead of\n"
         "                 CAMERA_HOST: DEVICE is HOST, HOST:PORT or the device service's\n"
         "                 URL (default path /onvif/device_service); --user and the\n"
         "                 password log in to the device and to the snapshot\n"
         "  --onvif-profile TOKEN  the media profile whose snapshot is wanted\n"
         "                 (default: the device's first)\n" +
         UpkeepUsage() + AlertUsage() +
         "  --no-latest    no latest.jpg (the newest picture) in the store root\n" +
         "  -h, --help     this text\n"
         "\n"
#ifdef _WIN32
         "Ctrl-C, Ctrl-Break or closing the window ends the program cleanly.\n";
#else
         "SIGINT or SIGTERM ends the program cleanly.\n";
#endif
}
