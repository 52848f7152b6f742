/*
 * Gets logins out of three kinds of input: a proxy string, a line typed or piped in, and netrc
 * text. The netrc search works in two steps: the text is first cut into a flat list of tokens,
 * then the list is walked entry by entry. Both console branches of ReadPassword end in the same
 * line reader, with echo switched off around it when a person is typing. The functions share no
 * state, and the parsing ones work on text the caller has already loaded.
 */
#include "tools/httpget/Credentials.h"

#include <cstdio>
#include <vector>

#ifdef _WIN32
#include "platform/rtl/WindowsHeaders.h"
#else
#include <termios.h>
#include <unistd.h>
#endif

#include "http/IdGlobal.h"
#include "platform/rtl/SysUtils.h"

namespace {

// One line of standard input without its line end; at most a few KiB.
std::string ReadInputLine() {
  std::string line;
  // c is an int so that EOF stays distinct from every byte. Characters past 4096 are read and
  // dropped, so the rest of a long line is not left for the next read.
  for (int c; (c = std::getchar()) != EOF && c != '\n';)
    if (line.size() < 4096)
      line += static_cast<char>(c);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

// The netrc text as tokens; a macro's body is left out.
std::vector<std::string> NetrcTokens(std::string_view AText) {
  std::vector<std::string> tokens;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  bool lineStart = true;
  while (i < AText.size()) {
    const char c = AText[i];
    if (c == '\n') {
      lineStart = true;
      ++i;
      continue;
    }
    if (blank(c)) {
      ++i;
      continue;
    }
    // Blanks leave lineStart set, so an indented "#" starts a comment too. After another token on
    // the line it is ordinary text, so a password may begin with "#".
    if (c == '#' && lineStart) {
      while (i < AText.size() && AText[i] != '\n')
        ++i;
      continue;
    }
    lineStart = false;
    std::string token;
    if (c == '"') {
      // A backslash takes the next character as it is, so "a\"b" becomes a"b. A missing closing
      // quote makes the token run to the end of the text.
      for (++i; i < AText.size() && AText[i] != '"'; ++i) {
        if (AText[i] == '\\' && i + 1 < AText.size())
          ++i;
        token += AText[i];
      }
      ++i; // the closing quote
    } else {
      while (i < AText.size() && !blank(AText[i]))
        token += AText[i++];
    }
    if (!tokens.empty() && tokens.back() == "macdef") {
      // "macdef NAME", then the body up to an empty line.
      tokens.pop_back();
      // Stops at the line end just before the empty line, or at the end of the text. The macro's
      // name is dropped with its body, so neither can be mistaken for a keyword.
      while (i < AText.size() && !(AText[i] == '\n' && i + 1 < AText.size() &&
                                   (AText[i + 1] == '\n' || AText.substr(i + 1, 2) == "\r\n")))
        ++i;
      continue;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

} // namespace

std::string PercentDecoded(std::string_view AText) {
  std::string out;
  out.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    // "%41" becomes 4 * 16 + 1 = 65, the letter A. A "%" without two hex digits after it is copied
    // as it stands. Decoded output is not looked at again, so "%2541" gives "%41".
    if (AText[i] == '%' && i + 2 < AText.size() && HexDigitValue(AText[i + 1]) >= 0 &&
        HexDigitValue(AText[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(AText[i + 1]) * 16 + HexDigitValue(AText[i + 2]));
      i += 2;
    } else {
      out += AText[i];
    }
  }
  return out;
}

bool SplitUserInfo(const std::string& AText, std::string& AUserInfo, std::string& AHostPort) {
  // The last "@" is used so that a password may hold a plain one: "u:p@x@host:80" splits into
  // "u:p@x" and "host:80".
  const size_t at = AText.rfind('@');
  if (at == std::string::npos)
    return false;
  const std::string userInfo = AText.substr(0, at);
  // User and password are decoded each on its own, so an encoded ":" stays
  // part of the name or the password.
  const size_t colon = userInfo.find(':');
  AUserInfo = PercentDecoded(std::string_view(userInfo).substr(0, colon));
  if (colon != std::string::npos)
    AUserInfo += ":" + PercentDecoded(std::string_view(userInfo).substr(colon + 1));
  AHostPort = AText.substr(at + 1);
  return true;
}

// AFrom must not lie beyond the argument's terminator. Stopping there keeps the write inside the
// string when ACount is too large.
void BlankArgument(char* AArgument, size_t AFrom, size_t ACount) {
  for (size_t i = 0; i < ACount && AArgument[AFrom + i] != '\0'; ++i)
    AArgument[AFrom + i] = ' ';
}

std::string ReadPassword(const std::string& APrompt) {
#ifdef _WIN32
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails when input is redirected, so no prompt is shown then.
  if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode))
    return ReadInputLine();
  std::fputs(APrompt.c_str(), stderr);
  std::fflush(stderr);
  SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  const std::string password = ReadInputLine();
  SetConsoleMode(input, mode);
  std::fputc('\n', stderr);
  return password;
#else
  termios saved{};
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved) != 0)
    return ReadInputLine();
  std::fputs(APrompt.c_str(), stderr);
  std::fflush(stderr);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still shows the Enter key's line end, so later output starts on a new line. TCSAFLUSH
  // also discards input typed before echo went off.
  quiet.c_lflag |= ECHONL;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  const std::string password = ReadInputLine();
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  return password;
#endif
}

std::optional<TNetrcLogin> FindNetrcLogin(std::string_view AText, const std::string& AHost,
                                          const std::string& ALogin) {
  const std::vector<std::string> tokens = NetrcTokens(AText);
  std::optional<TNetrcLogin> fallback;
  for (size_t i = 0; i < tokens.size();) {
    const bool isDefault = tokens[i] == "default";
    if (!isDefault && tokens[i] != "machine") {
      ++i;
      continue;
    }
    const bool matches = isDefault || (i + 1 < tokens.size() && SameText(tokens[i + 1], AHost));
    // May step past the end when "machine" is the last token; the loop conditions below allow for
    // that.
    i += isDefault ? 1 : 2;
    TNetrcLogin entry;
    bool hasLogin = false;
    // Runs for entries that do not match too, because it is what moves i to the next entry.
    while (i < tokens.size() && tokens[i] != "machine" && tokens[i] != "default") {
      const std::string& key = tokens[i];
      const std::string value = i + 1 < tokens.size() ? tokens[i + 1] : std::string();
      if (key == "login") {
        entry.Login = value;
        hasLogin = true;
      } else if (key == "password") {
        entry.Password = value;
      }
      // Skipping a known key together with its value keeps a password such as "machine" from
      // starting a new entry.
      i += (key == "login" || key == "password" || key == "account") ? 2 : 1;
    }
    if (!matches || !hasLogin || (!ALogin.empty() && entry.Login != ALogin))
      continue;
    if (!isDefault)
      return entry;
    // The first usable default is kept while the search goes on, so a matching machine entry
    // further down still wins.
    if (!fallback)
      fallback = entry;
  }
  return fallback;
}
