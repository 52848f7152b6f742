// The recorder's command line, its only settings:
//   recorder [--headless] [--drive-c DIR] CAMERA_HOST
#pragma once

#include <string>

#include "recorder/Upkeep.h"

struct TRecorderOptions {
  bool Headless = false;
  // Where the paths' drive C lives; empty: the current directory.
  std::string DriveC;
  std::string CameraHost;
  bool Help = false;
  TUpkeepOptions Upkeep;
};

// Parses argv; on a mistake returns false with Error saying what is wrong.
bool ParseRecorderOptions(int argc, const char* const* argv, TRecorderOptions& Options,
                          std::string& Error);

// A host name (letters, digits and hyphens in dot-separated labels) or a
// dotted IPv4 address, and nothing else: no port, no path, no blanks, no
// control characters. The snapshot URL is built from it as it stands.
bool IsCameraHost(const std::string& Host);

// The text -h prints.
std::string RecorderUsage(const std::string& Program);
