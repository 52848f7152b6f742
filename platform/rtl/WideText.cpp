/*
 * Converts text between UTF-8 and the UTF-16 of the Windows calls, and carries paths and program
 * arguments across the same border. Each wide conversion asks the system twice: first for the
 * length, then for the text. TUtf8Arguments builds on this on Windows, where the command line is
 * split, converted and then pointed at in argv's shape.
 */
#include "platform/rtl/WideText.h"

#include <algorithm>
#include <cstdint>

#ifdef _WIN32
#include "platform/rtl/WindowsHeaders.h"
#include <shellapi.h>

std::wstring WideText(const std::string& Utf8) {
  if (Utf8.empty())
    return {};
  // The system call takes an int length, so text beyond INT32_MAX bytes is cut there.
  const int Size = static_cast<int>(std::min<size_t>(Utf8.size(), INT32_MAX));
  const int Count = MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), Size, nullptr, 0);
  std::wstring Wide(static_cast<size_t>(std::max(Count, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), Size, Wide.data(), Count);
  return Wide;
}

std::string Utf8Text(const std::wstring& Wide) {
  if (Wide.empty())
    return {};
  const int Size = static_cast<int>(std::min<size_t>(Wide.size(), INT32_MAX));
  const int Count =
      WideCharToMultiByte(CP_UTF8, 0, Wide.data(), Size, nullptr, 0, nullptr, nullptr);
  std::string Utf8(static_cast<size_t>(std::max(Count, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, Wide.data(), Size, Utf8.data(), Count, nullptr, nullptr);
  return Utf8;
}

std::vector<std::string> SplitCommandLine(const wchar_t* CommandLine) {
  std::vector<std::string> Arguments;
  int Count = 0;
  wchar_t** Split = CommandLineToArgvW(CommandLine, &Count);
  if (Split == nullptr)
    return Arguments;
  for (int i = 0; i < Count; ++i)
    Arguments.push_back(Utf8Text(Split[i]));
  // The pointers and their texts are one allocation, so a single LocalFree releases both.
  LocalFree(Split);
  return Arguments;
}
#endif

std::filesystem::path PathOf(const std::string& Utf8) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(Utf8.begin(), Utf8.end()));
#else
  return std::filesystem::path(Utf8);
#endif
}

std::string TextOf(const std::filesystem::path& Path) {
#ifdef _WIN32
  const std::u8string Text = Path.u8string();
  return std::string(Text.begin(), Text.end());
#else
  return Path.string();
#endif
}

TUtf8Arguments::TUtf8Arguments(int argc, char** argv) : FCount(argc), FValues(argv) {
#ifdef _WIN32
  FText = SplitCommandLine(GetCommandLineW());
  // The runtime's own split is the fallback should the system's fail.
  if (FText.empty())
    return;
  // Pointers are taken only once FText is complete, because growing the vector could move the
  // strings.
  for (std::string& Text : FText)
    FPointers.push_back(Text.data());
  FPointers.push_back(nullptr);
  FCount = static_cast<int>(FText.size());
  FValues = FPointers.data();
#endif
}
