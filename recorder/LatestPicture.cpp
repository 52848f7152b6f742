/*
 * Replaces the picture in the store root by building a partial file beside it, as a hard link or
 * else a copy, and renaming that over the target. A file system that refuses a link switches the
 * object to copying for good. A failure is reported once and the partial file removed.
 */
#include "recorder/LatestPicture.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "platform/rtl/WideText.h"
#include "recorder/StoreIndex.h"

namespace fs = std::filesystem;

TLatestPicture::TLatestPicture(std::string AStoreDir) : FStoreDir(std::move(AStoreDir)) {
  Output = [](const std::string& Line) {
    std::fprintf(stderr, "%s\n", Line.c_str());
    std::fflush(stderr);
  };
}

bool TLatestPicture::Update(const std::string& Path) noexcept {
  try {
#ifdef _WIN32
    const int Pid = _getpid();
#else
    const int Pid = static_cast<int>(::getpid());
#endif
    const fs::path Target = PathOf(FStoreDir) / LatestPictureName;
    const fs::path Partial = PathOf(FStoreDir) / ("." + std::string(LatestPictureName) + "." +
                                                  std::to_string(Pid) + ".tmp");
    std::error_code Ec;
    // create_hard_link fails on an existing name, so a partial file left by an earlier run must go
    // first.
    fs::remove(Partial, Ec);
    bool Made = false;
    if (!FCopy) {
      // A missing source says nothing about the file system, so that error alone leaves FCopy
      // false.
      fs::create_hard_link(PathOf(Path), Partial, Ec);
      Made = !Ec;
      // FAT, some network shares: no links at all.
      if (Ec && Ec != std::errc::no_such_file_or_directory)
        FCopy = true;
    }
    if (!Made) {
      Ec.clear();
      Made = fs::copy_file(PathOf(Path), Partial, fs::copy_options::overwrite_existing, Ec) && !Ec;
    }
    if (Made) {
      fs::rename(Partial, Target, Ec);
      if (!Ec)
        return true;
    }
    fs::remove(Partial, Ec);
    if (!FReported && Output) {
      FReported = true;
      Output("cannot make " + TextOf(Target) + " (" + Ec.message() + "); it is tried again " +
             "with every picture");
    }
  } catch (...) {
  }
  return false;
}
