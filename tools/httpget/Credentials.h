// Where httpget's credentials come from besides a plain USER:PASS option: the
// "user:password@" before a proxy's host, a password typed at a prompt, and a
// netrc file. Nothing here ever prints a password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// "USER:PASS@HOST:PORT" split at the last "@": AUserInfo gets "USER:PASS"
// with its %XX escapes decoded, AHostPort the rest. False (and nothing
// changed) when there is no "@".
bool SplitUserInfo(const std::string& AText, std::string& AUserInfo, std::string& AHostPort);

// AText with each %XX (two hex digits) replaced by its byte.
std::string PercentDecoded(std::string_view AText);

// Overwrites ACount characters of a command-line argument from AFrom with
// blanks, so the process list no longer shows them.
void BlankArgument(char* AArgument, size_t AFrom, size_t ACount);

// A password typed at the terminal, not echoed, after APrompt on standard
// error; from standard input (one line) when that is not a terminal. An
// unreadable or closed input gives an empty password.
std::string ReadPassword(const std::string& APrompt);

struct TNetrcLogin {
  std::string Login;
  std::string Password;
};

// The login of the netrc text AText for AHost (any case): the first
// "machine" entry naming it, else the "default" entry. With ALogin given,
// only an entry for that login counts. Tokens are separated by blanks and
// line ends; a token may be double-quoted with backslash escapes; "macdef"
// bodies (up to an empty line) and lines starting with "#" are skipped.
std::optional<TNetrcLogin> FindNetrcLogin(std::string_view AText, const std::string& AHost,
                                          const std::string& ALogin = "");
