// Looking into a store folder the way a user would, on Linux and Windows.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "recorder/StoreIndex.h"
#include "recorder/StoreLock.h"

// Files under Dir, relative, sorted ("Tavistromellevar/20240305/100203.jpg").
// Every file under Dir but the store's lock file and the viewer's files at
// the top (index.html, index/, latest.jpg, hidden files while they are
// written), which are no snapshots.
inline std::vector<std::string> FilesUnder(const std::string& Dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> Files;
  std::error_code Ec;
  for (fs::recursive_directory_iterator It(Dir, Ec), End; !Ec && It != End; It.increment(Ec)) {
    const fs::path Relative = fs::relative(It->path(), Dir);
    const std::string Top = Relative.begin()->string();
    if (It->is_regular_file() && It->path().filename() != StoreLockName && !IsViewerName(Top) &&
        Top[0] != '.')
      Files.push_back(Relative.generic_string());
  }
  std::sort(Files.begin(), Files.end());
  return Files;
}

inline std::string ReadFileBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}
