// The long options of the recorder's groups of settings, read the same way:
// "--name=value" or "--name value".
#pragma once

#include <initializer_list>
#include <string>

// Arg names one of Names, alone or with "=value".
inline bool IsOptionOf(const std::string& Arg, std::initializer_list<const char*> Names) {
  for (const char* Name : Names) {
    const std::string N = Name;
    if (Arg == N || Arg.rfind(N + "=", 0) == 0)
      return true;
  }
  return false;
}

// The option at argv[i] as its name and value; a value given as the next
// argument is taken, and i steps over it.
inline void SplitOption(int argc, const char* const* argv, int& i, std::string& Name,
                        std::string& Value) {
  Name = argv[i];
  Value.clear();
  const size_t Eq = Name.find('=');
  if (Eq != std::string::npos) {
    Value = Name.substr(Eq + 1);
    Name.resize(Eq);
  } else if (i + 1 < argc) {
    Value = argv[++i];
  }
}
