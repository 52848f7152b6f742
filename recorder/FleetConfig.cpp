/*
 * Turns the text of a camera list, with a [defaults] section and [camera NAME] sections of key =
 * value lines, into a TFleetConfig, or into one error that names the file and, where one is at
 * fault, the line. The reader walks the text line by line and gathers a camera's keys until the
 * next header or the end of the text closes it. Closing merges the camera with [defaults] and
 * hands the result to the command line's own option parser, so both accept the same values. Values
 * are also tried singly as they are read, so that a mistake is reported on its own line. Reading
 * stops at the first mistake, and the caller's configuration is replaced only when the whole text
 * is good.
 */
#include "recorder/FleetConfig.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/rtl/WideText.h"
#include "recorder/RecorderLimits.h"
#include "recorder/SnapshotSource.h"

namespace {

// Decides which section may hold a key: KeyLine refuses a key in the wrong one, and FinishCamera
// leaves DefaultsOnly keys out of a camera's options.
enum class TWhere {
  // How to reach one camera: never shared.
  CameraOnly,
  // A camera's own setting that [defaults] may give to all.
  Shared,
  // One setting of the whole process.
  DefaultsOnly,
};

// Name is the key in the file and, with "--" before it, the option given to the parser; host alone
// is passed without an option. Flag marks a yes/no key, which becomes a bare option when on and no
// word at all when off.
struct TKey {
  const char* Name;
  TWhere Where;
  bool Flag;
};

// Camera keys first, in the order of a camera's Settings text and argument
// list.
const TKey Keys[] = {
    {"host", TWhere::CameraOnly, false},
    {"url", TWhere::CameraOnly, false},
    {"url-file", TWhere::CameraOnly, false},
    {"onvif", TWhere::CameraOnly, false},
    {"onvif-profile", TWhere::CameraOnly, false},
    {"user", TWhere::Shared, false},
    {"password-file", TWhere::Shared, false},
    {"https", TWhere::Shared, true},
    {"cacert", TWhere::Shared, false},
    {"pinnedpubkey", TWhere::Shared, false},
    {"insecure", TWhere::Shared, true},
    {"keep-days", TWhere::Shared, false},
    {"min-free", TWhere::Shared, false},
    {"unchanged-after", TWhere::Shared, false},
    {"store", TWhere::DefaultsOnly, false},
    {"metrics", TWhere::DefaultsOnly, false},
    {"on-event", TWhere::DefaultsOnly, false},
    {"down-after", TWhere::DefaultsOnly, false},
    {"no-latest", TWhere::DefaultsOnly, true},
};

// The keys that say how to reach a camera; a camera has exactly one.
const char* const Ways[] = {"host", "url", "url-file", "onvif"};

// A stand-in host for checking one key's value on its own.
const char* const SomeHost = "camera";

// The match is exact, case included: "Host" is an unknown key. The result points into the constant
// table, so it stays valid.
const TKey* FindKey(const std::string& Name) {
  for (const TKey& K : Keys)
    if (Name == K.Name)
      return &K;
  return nullptr;
}

bool IsWay(const std::string& Name) {
  for (const char* W : Ways)
    if (Name == W)
      return true;
  return false;
}

// Strips spaces and tabs only; a carriage return has to be gone before, which Read sees to.
std::string Trim(const std::string& S) {
  const size_t First = S.find_first_not_of(" \t");
  if (First == std::string::npos)
    return std::string();
  return S.substr(First, S.find_last_not_of(" \t") - First + 1);
}

// A word of the file shown in an error, quoted, only when it is plainly a
// name: a line that is not understood may hold a password.
std::string Quoted(const std::string& S) {
  // An empty result drops out of the message it is joined to; otherwise the leading space lets it
  // follow a word directly.
  if (S.empty() || S.size() > 64 ||
      S.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._- ") !=
          std::string::npos)
    return std::string();
  return " \"" + S + "\"";
}

// The file's name as it can stand at the start of a line.
std::string ShownName(const std::string& S) {
  std::string Out;
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative,
  // count as below 0x20 and turn into "?".
  for (unsigned char C : S)
    Out += C < 0x20 || C == 0x7F ? '?' : static_cast<char>(C);
  return Out;
}

// The option parser names options as on the command line; in the file they
// are keys.
std::string AsKeys(const std::string& Message) {
  // Drops the "--" only before a word that is in Keys: "--keep-days" becomes "keep-days", while
  // "--headless" stays as it is.
  std::string Out;
  for (size_t i = 0; i < Message.size();) {
    if (Message.compare(i, 2, "--") == 0) {
      size_t End = i + 2;
      while (End < Message.size() &&
             ((Message[End] >= 'a' && Message[End] <= 'z') || Message[End] == '-'))
        ++End;
      if (FindKey(Message.substr(i + 2, End - i - 2)) != nullptr) {
        Out += Message.substr(i + 2, End - i - 2);
        i = End;
        continue;
      }
    }
    Out += Message[i++];
  }
  return Out;
}

// Returns whether Value was understood, not what it says; Flag is left alone when it was not.
bool ParseFlag(const std::string& Value, bool& Flag) {
  const std::string V = LowerCase(Value);
  if (V == "yes" || V == "true" || V == "on" || V == "1") {
    Flag = true;
    return true;
  }
  if (V == "no" || V == "false" || V == "off" || V == "0") {
    Flag = false;
    return true;
  }
  return false;
}

// "user:password@" in what stands before the path of a URL or a host:
// refused without being repeated.
bool HasUserInfo(const std::string& Value) {
  const size_t Scheme = Value.find("://");
  const size_t Start = Scheme == std::string::npos ? 0 : Scheme + 3;
  const size_t End = std::min(Value.size(), Value.find_first_of("/?#", Start));
  return Value.find('@', Start) < End;
}

bool RunOptionParser(const std::vector<std::string>& Words, TRecorderOptions& Options,
                     std::string& Error) {
  // Argv borrows the characters of Words, which must stay unchanged until the parser returns. The
  // closing null is not counted, as with the argv of main.
  std::vector<const char*> Argv{"recorder", "--headless"};
  for (const std::string& W : Words)
    Argv.push_back(W.c_str());
  Argv.push_back(nullptr);
  return ParseRecorderOptions(static_cast<int>(Argv.size()) - 1, Argv.data(), Options, Error);
}

struct TEntry {
  std::string Value;
  int Line = 0;
};
using TSection = std::map<std::string, TEntry>;

// Serves one Read of one text. It keeps references to the configuration and the error string, so
// both must outlive it; after a failure the configuration may be half filled.
class TReader {
public:
  TReader(const std::string& FileName, TFleetConfig& Config, std::string& Error)
      : FFile(ShownName(FileName)), FConfig(Config), FError(Error) {}

  bool Read(const std::string& Text);

private:
  // Returns false so that a caller can report and give up in one statement.
  bool Fail(int Line, const std::string& Reason) {
    FError = FFile + ":" + std::to_string(Line) + ": " + Reason;
    return false;
  }
  bool Header(int Line, const std::string& Inner);
  bool KeyLine(int Line, const std::string& Content);
  bool CheckValue(int Line, const TKey& Key, const std::string& Value);
  bool CheckCameraValue(int Line, const std::string& Key, const std::string& Value);
  bool FinishCamera();
  std::string AllowedKeys() const;

  // None holds before the first header and again between closing a camera and accepting the next
  // header.
  enum class TSectionKind { None, Defaults, Camera };

  std::string FFile;
  TFleetConfig& FConfig;
  std::string& FError;
  TSectionKind FKind = TSectionKind::None;
  // Zero until a [defaults] header is seen; line numbers start at 1.
  int FDefaultsLine = 0;
  // Complete before any camera is merged, because Header refuses [defaults] once a camera exists.
  TSection FDefaults;
  // The camera being read: its header and keys.
  std::string FName;
  int FNameLine = 0;
  TSection FCamera;
};

bool TReader::Read(const std::string& Text) {
  if (static_cast<int64_t>(Text.size()) > RecorderLimits::MaxFleetConfigBytes) {
    FError = FFile + ": larger than " + std::to_string(RecorderLimits::MaxFleetConfigBytes >> 20) +
             " MiB; not a camera list";
    return false;
  }
  // Skips a UTF-8 byte order mark, which would otherwise hide the "[" or "#" that starts the first
  // line.
  size_t Pos = Text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  // The "<=" lets a last line without a newline, or an empty text, be handled like the others: End
  // is then the size, Pos becomes size + 1 and the loop ends. For "a\nb" Pos goes 0, 2, 4.
  for (int Line = 1; Pos <= Text.size(); ++Line) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string::npos)
      End = Text.size();
    std::string Content = Text.substr(Pos, End - Pos);
    Pos = End + 1;
    // Values reach the option parser as C strings, which a NUL would cut short.
    if (Content.find('\0') != std::string::npos)
      return Fail(Line, "a NUL byte: this is not a text file");
    if (!Content.empty() && Content.back() == '\r')
      Content.pop_back();
    Content = Trim(Content);
    // A "#" or ";" starts a comment only at the start of a line; later in the line it is part of
    // the value.
    if (Content.empty() || Content[0] == '#' || Content[0] == ';')
      continue;
    if (Content[0] == '[') {
      // A lone "[" fails here too, so the text is at least two characters long when the brackets
      // are cut off below.
      if (Content.back() != ']')
        return Fail(Line, "a section header ends with \"]\": [defaults] or [camera NAME]");
      // The open camera must be closed first: Header overwrites its name and keys, and checks
      // order and duplicates against the cameras already stored.
      if (!FinishCamera() || !Header(Line, Trim(Content.substr(1, Content.size() - 2))))
        return false;
    } else if (!KeyLine(Line, Content)) {
      return false;
    }
  }
  // No header follows the last camera, so it is closed here.
  if (!FinishCamera())
    return false;
  if (FConfig.Cameras.empty()) {
    FError = FFile + ": no camera: add a [camera NAME] section for each camera";
    return false;
  }
  return true;
}

bool TReader::Header(int Line, const std::string& Inner) {
  if (Inner == "defaults") {
    if (FDefaultsLine != 0)
      return Fail(Line, "a second [defaults] section (the first is on line " +
                            std::to_string(FDefaultsLine) + "); give it once, before the cameras");
    if (!FConfig.Cameras.empty())
      return Fail(Line, "[defaults] comes after a camera; give it once, before the first "
                        "[camera NAME] section");
    FKind = TSectionKind::Defaults;
    FDefaultsLine = Line;
    return true;
  }
  // Refuses words such as "cameras", but lets a bare "camera" through to the clearer message about
  // the missing name.
  if (Inner.compare(0, 6, "camera") != 0 ||
      (Inner.size() > 6 && Inner[6] != ' ' && Inner[6] != '\t'))
    return Fail(Line, "unknown section" + Quoted(Inner) +
                          "; the sections are [defaults] and [camera NAME]");
  const std::string Name = Trim(Inner.substr(6));
  if (Name.empty())
    return Fail(Line, "a camera section needs a name: [camera NAME]");
  if (!IsCameraName(Name))
    return Fail(Line, "the camera name" + Quoted(Name) +
                          " cannot be a folder name: use 1 to 64 of A-Z a-z 0-9 . _ -, not "
                          "starting with . or -, not ending with ., and no device name such as "
                          "CON, NUL or COM1");
  for (const TFleetCamera& C : FConfig.Cameras)
    if (LowerCase(C.Name) == LowerCase(Name))
      return Fail(Line, "a second camera named \"" + Name + "\" (the first is on line " +
                            std::to_string(C.Line) +
                            "; names differing only in case are one folder on Windows)");
  FKind = TSectionKind::Camera;
  FName = Name;
  FNameLine = Line;
  FCamera.clear();
  return true;
}

std::string TReader::AllowedKeys() const {
  std::string List;
  for (const TKey& K : Keys) {
    const bool Allowed = FKind == TSectionKind::Defaults ? K.Where != TWhere::CameraOnly
                                                         : K.Where != TWhere::DefaultsOnly;
    if (Allowed)
      List += (List.empty() ? "" : ", ") + std::string(K.Name);
  }
  return List;
}

bool TReader::KeyLine(int Line, const std::string& Content) {
  const size_t Eq = Content.find('=');
  const std::string Name = Trim(Content.substr(0, Eq));
  if (Eq == std::string::npos || Name.empty())
    return Fail(Line, "not a section header, a comment or key = value");
  const std::string Value = Trim(Content.substr(Eq + 1));
  if (FKind == TSectionKind::None)
    return Fail(Line, "a key before any section; keys go under [defaults] or [camera NAME]");
  const TKey* Key = FindKey(Name);
  if (Key == nullptr) {
    if (LowerCase(Name) == "password")
      return Fail(Line, "a password is never written here; give password-file FILE");
    return Fail(Line, "unknown key" + Quoted(Name) + "; " +
                          (FKind == TSectionKind::Defaults ? "[defaults] takes "
                                                           : "a camera section takes ") +
                          AllowedKeys());
  }
  if (FKind == TSectionKind::Defaults && Key->Where == TWhere::CameraOnly)
    return Fail(Line, Name + " belongs to one camera: give it in its [camera NAME] section");
  if (FKind == TSectionKind::Camera && Key->Where == TWhere::DefaultsOnly)
    return Fail(Line, Name + " is one setting for all cameras: give it in [defaults]");
  TSection& Section = FKind == TSectionKind::Defaults ? FDefaults : FCamera;
  // Duplicates are looked for within one section; the same key in [defaults] and in a camera is
  // allowed, and the camera's wins.
  if (const auto Seen = Section.find(Name); Seen != Section.end())
    return Fail(Line, Name + " is given twice in this section (first on line " +
                          std::to_string(Seen->second.Line) + ")");
  // A camera therefore cannot blank out a shared text value; it can replace it, or set a shared
  // flag to no.
  if (Value.empty())
    return Fail(Line, Name + " needs a value");
  if (!CheckValue(Line, *Key, Value))
    return false;
  Section[Name] = TEntry{Value, Line};
  return true;
}

// Camera and shared values are only checked here and merged later by FinishCamera; settings of the
// whole process are written to FConfig at once.
bool TReader::CheckValue(int Line, const TKey& Key, const std::string& Value) {
  const std::string Name = Key.Name;
  bool Flag = false;
  if (Key.Flag && !ParseFlag(Value, Flag))
    return Fail(Line, Name + " is yes or no (or true/false, on/off, 1/0)");
  if (Key.Where != TWhere::DefaultsOnly)
    return Key.Flag || CheckCameraValue(Line, Name, Value);
  if (Name == "store") {
    FConfig.Store = Value;
  } else if (Name == "metrics") {
    FConfig.MetricsFile = Value;
  } else if (Name == "no-latest") {
    FConfig.NoLatest = Flag;
  } else {
    // Takes the DefaultsOnly keys not named above, on-event and down-after. A new key of that kind
    // needs its own branch unless ParseAlertOption knows it.
    const std::string Option = "--" + Name;
    const char* const Argv[] = {Option.c_str(), Value.c_str(), nullptr};
    int i = 0;
    std::string Error;
    if (!ParseAlertOption(2, Argv, i, FConfig.Alerts, Error))
      return Fail(Line, AsKeys(Error));
  }
  return true;
}

// The value on its own, with whatever else the option parser wants beside it
// to read it (a host, --https for a trust option), so that the mistake
// carries the key's own line.
bool TReader::CheckCameraValue(int Line, const std::string& Key, const std::string& Value) {
  if ((Key == "host" || Key == "url" || Key == "onvif") && HasUserInfo(Value))
    return Fail(Line, Key + " cannot hold user:password@; give user and password-file");
  // For "cacert = ca.pem" the words become --https --cacert ca.pem -- camera.
  std::vector<std::string> Words;
  if (Key == "onvif-profile")
    Words = {"--onvif", SomeHost};
  else if (Key == "password-file")
    Words = {"--user", SomeHost};
  else if (Key == "cacert" || Key == "pinnedpubkey")
    Words = {"--https"};
  if (Key == "host") {
    Words.insert(Words.end(), {"--", Value});
  } else {
    Words.insert(Words.end(), {"--" + Key, Value});
    if (!IsWay(Key) && Key != "onvif-profile")
      Words.insert(Words.end(), {"--", SomeHost});
  }
  // Thrown away after the check; the options a camera keeps are built in FinishCamera.
  TRecorderOptions Options;
  std::string Error;
  if (!RunOptionParser(Words, Options, Error))
    return Fail(Line, AsKeys(Error));
  TSnapshotURL URL;
  if (Key == "url" && !ParseSnapshotURL(Value, URL, Error))
    return Fail(Line, "url: " + AsKeys(Error));
  return true;
}

// The camera just read, merged with [defaults] and checked as a whole: one
// way to reach it, and the options together as the command line takes them.
bool TReader::FinishCamera() {
  // Does nothing when no camera is open, so Read can call it at each header and at the end.
  if (FKind != TSectionKind::Camera)
    return true;
  FKind = TSectionKind::None;
  std::vector<std::string> Given;
  for (const char* W : Ways)
    if (FCamera.count(W) != 0)
      Given.push_back(W);
  if (Given.empty())
    return Fail(FNameLine, "camera " + FName + " has no host, url, url-file or onvif");
  if (Given.size() > 1)
    return Fail(FNameLine, "camera " + FName + " has both " + Given[0] + " and " + Given[1] +
                               "; give one way to reach it");
  TFleetCamera Camera;
  Camera.Name = FName;
  Camera.Line = FNameLine;
  // Keys go in by table order with flags written as yes or no, so reordered lines, or "on" instead
  // of "true", give the same text.
  Camera.Settings = "name=" + FName + "\n";
  std::vector<std::string> Words;
  // Set by cacert, pinnedpubkey or insecure, whether from the camera or from [defaults].
  bool TrustGiven = false;
  bool Https = false;
  for (const TKey& K : Keys) {
    if (K.Where == TWhere::DefaultsOnly)
      continue;
    const std::string Name = K.Name;
    const TEntry* Entry = nullptr;
    // The camera's own entry hides the shared one, even when it is a flag set to no.
    if (const auto Own = FCamera.find(Name); Own != FCamera.end())
      Entry = &Own->second;
    else if (const auto Shared = FDefaults.find(Name); Shared != FDefaults.end())
      Entry = &Shared->second;
    if (Entry == nullptr)
      continue;
    std::string Value = Entry->Value;
    if (K.Flag) {
      bool On = false;
      ParseFlag(Value, On);
      Value = On ? "yes" : "no";
      if (On)
        Words.push_back("--" + Name);
      (Name == "https" ? Https : TrustGiven) |= On;
    } else if (Name != "host") {
      Words.insert(Words.end(), {"--" + Name, Value});
      TrustGiven |= Name == "cacert" || Name == "pinnedpubkey";
    }
    Camera.Settings += Name + "=" + Value + "\n";
  }
  if (const auto Host = FCamera.find("host"); Host != FCamera.end())
    Words.insert(Words.end(), {"--", Host->second.Value});
  std::string Error;
  // Catches what is wrong only in combination, hence the camera's header line instead of a key's.
  if (!RunOptionParser(Words, Camera.Options, Error))
    return Fail(FNameLine, "camera " + FName + ": " + AsKeys(Error));
  // What the command line checks only once the URL is read; url-file is
  // read when the camera starts.
  TSnapshotURL URL;
  if (const auto It = FCamera.find("url"); It != FCamera.end() &&
                                           ParseSnapshotURL(It->second.Value, URL, Error) &&
                                           !URL.Https && (Https || TrustGiven))
    return Fail(FNameLine, "camera " + FName +
                               ": https, cacert, pinnedpubkey and insecure need an https:// url");
  FConfig.Cameras.push_back(std::move(Camera));
  return true;
}

} // namespace

bool IsCameraName(const std::string& Name) {
  // The empty test comes first because front and back need at least one character.
  if (Name.empty() || Name.size() > 64 || Name.front() == '.' || Name.front() == '-' ||
      Name.back() == '.' ||
      Name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
          std::string::npos)
    return false;
  // Windows opens the device for any of these names, whatever the extension.
  std::string Base = LowerCase(Name.substr(0, Name.find('.')));
  if (Base == "con" || Base == "prn" || Base == "aux" || Base == "nul")
    return false;
  // "com1" and "lpt1.yard" are refused, while "com10" has five characters and passes.
  return !(Base.size() == 4 && (Base.compare(0, 3, "com") == 0 || Base.compare(0, 3, "lpt") == 0) &&
           Base[3] >= '0' && Base[3] <= '9');
}

bool ParseFleetConfig(const std::string& Text, const std::string& FileName, TFleetConfig& Config,
                      std::string& Error) {
  // Filled apart from Config, so a text that fails leaves the caller's configuration as it was.
  TFleetConfig Read;
  Read.Path = FileName;
  TReader Reader(FileName, Read, Error);
  if (!Reader.Read(Text))
    return false;
  Config = std::move(Read);
  return true;
}

bool ReadFleetConfig(const std::string& Path, TFleetConfig& Config, std::string& Error) {
  std::error_code Ec;
  // Some systems let a folder be opened as a file and fail only on reading, so it is named here.
  // If the test itself fails, the open below reports the trouble.
  if (std::filesystem::is_directory(PathOf(Path), Ec)) {
    Error = ShownName(Path) + ": cannot be read: a folder, not a file";
    return false;
  }
  errno = 0;
  std::ifstream In(PathOf(Path), std::ios::binary);
  std::string Text;
  if (In) {
    // One byte over the limit is enough for Read to see that the file is too large without loading
    // all of it.
    Text.resize(static_cast<size_t>(RecorderLimits::MaxFleetConfigBytes) + 1);
    In.read(Text.data(), static_cast<std::streamsize>(Text.size()));
    Text.resize(static_cast<size_t>(In.gcount()));
  }
  // A file shorter than the buffer sets the end-of-file and fail bits together, which is the
  // normal case; failing without end of file means the open or the read went wrong.
  if (!In && !In.eof()) {
    Error = ShownName(Path) + ": cannot be read: " +
            (errno != 0 ? std::string(std::strerror(errno)) : std::string("no such file"));
    return false;
  }
  return ParseFleetConfig(Text, Path, Config, Error);
}
