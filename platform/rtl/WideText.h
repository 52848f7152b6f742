// Text at the edge of the system. Inside, every text is UTF-8; Windows takes
// and gives file names and the command line in UTF-16, and its narrow calls
// use the ANSI code page, which loses every character outside it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A file-system path from UTF-8 text, and back: std::filesystem reads and
// gives narrow text in the ANSI code page on Windows.
std::filesystem::path PathOf(const std::string& Utf8);
std::string TextOf(const std::filesystem::path& Path);

// The program's arguments in UTF-8. On Windows they are read again from the
// wide command line; elsewhere they are argv as given.
class TUtf8Arguments {
public:
  TUtf8Arguments(int argc, char** argv);
  TUtf8Arguments(const TUtf8Arguments&) = delete;
  TUtf8Arguments& operator=(const TUtf8Arguments&) = delete;
  int Count() const { return FCount; }
  // argv's shape: Count() texts and a null pointer, valid while this lives.
  // Where argv is already UTF-8 it is argv itself, so a password blanked in
  // it is blanked in what the system shows of the process.
  char** Values() { return FValues; }

private:
  std::vector<std::string> FText;
  std::vector<char*> FPointers;
  int FCount = 0;
  char** FValues = nullptr;
};

#ifdef _WIN32
std::wstring WideText(const std::string& Utf8);
std::string Utf8Text(const std::wstring& Wide);
// A command line split as the system splits it, in UTF-8.
std::vector<std::string> SplitCommandLine(const wchar_t* CommandLine);
#endif
