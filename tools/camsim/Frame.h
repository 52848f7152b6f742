// The picture: a 704x576 JPEG showing the local date and time, made once per
// second and shared by every request in that second.
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

// Encodes the frame for the given second (local time).
std::string EncodeFrame(time_t Second);

class TFrameCache {
public:
  std::shared_ptr<const std::string> Get(time_t Second);

private:
  std::mutex Lock;
  time_t Cached = -1;
  std::shared_ptr<const std::string> Jpeg;
};
