/*
 * Draws a picture for a given second and encodes it as a JPEG in memory. EncodeFrame paints
 * background, texts and bar onto a TCanvas, passes its raw RGB bytes to Compress, and copies the
 * result into a string. TFrameCache::Get keeps the latest picture and calls EncodeFrame under its
 * lock when another second is asked for.
 */
#include "tools/camsim/Frame.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "tools/camsim/CamsimLimits.h"

namespace {

constexpr int W = CamsimLimits::FrameWidth;
constexpr int H = CamsimLimits::FrameHeight;

// A 5x7 font for what the overlay needs; each row is five bits, high bit left.
struct TGlyph {
  char Ch;
  uint8_t Rows[7];
};
// Row 0x04 is 00100 in bits, so it lights the middle column. A character without an entry here is
// drawn as a blank of normal width.
constexpr TGlyph Font[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
};

struct TRgb {
  uint8_t R, G, B;
};

class TCanvas {
public:
  // Rows run from the top without padding, the layout Compress reads: 704 * 576 * 3 = 1,216,512
  // bytes, zeroed to black.
  TCanvas() : Pixels(static_cast<size_t>(W) * H * 3) {}

  void Put(int X, int Y, TRgb C) {
    // Clipping here lets Fill and Text run over an edge without writing outside Pixels.
    if (X < 0 || Y < 0 || X >= W || Y >= H)
      return;
    uint8_t* P = &Pixels[(static_cast<size_t>(Y) * W + X) * 3];
    P[0] = C.R;
    P[1] = C.G;
    P[2] = C.B;
  }

  void Fill(int X, int Y, int Wd, int Ht, TRgb C) {
    for (int y = Y; y < Y + Ht; ++y)
      for (int x = X; x < X + Wd; ++x)
        Put(x, y, C);
  }

  // Text centred on CenterX, each font pixel Scale screen pixels square.
  void Text(const char* S, int CenterX, int Y, int Scale, TRgb C) {
    // A character takes five columns plus one of gap, and the last gap is dropped. Eight
    // characters at scale 12 give 8 * 72 - 12 = 564 pixels, so centred on 352 they start at 70.
    int Width = static_cast<int>(std::strlen(S)) * 6 * Scale - Scale;
    int X = CenterX - Width / 2;
    for (; *S; ++S, X += 6 * Scale) {
      for (const TGlyph& G : Font) {
        if (G.Ch != *S)
          continue;
        for (int Row = 0; Row < 7; ++Row)
          for (int Col = 0; Col < 5; ++Col)
            if (G.Rows[Row] & (0x10 >> Col))
              Fill(X + Col * Scale, Y + Row * Scale, Scale, Scale, C);
      }
    }
  }

  std::vector<uint8_t> Pixels;
};

// Manager must stay the first member, because OnJpegError casts a pointer to it back to the whole
// struct.
struct TJpegError {
  jpeg_error_mgr Manager;
  std::jmp_buf Jump;
};

// libjpeg's own error_exit ends the process, and a replacement must not return to the library; the
// jump lands in Compress.
[[noreturn]] void OnJpegError(j_common_ptr Info) {
  std::longjmp(reinterpret_cast<TJpegError*>(Info->err)->Jump, 1);
}

// Plain C style on purpose: nothing with a destructor lives across setjmp.
bool Compress(const uint8_t* Rgb, unsigned char** Out, unsigned long* OutSize) {
  jpeg_compress_struct Info;
  TJpegError Error;
  Info.err = jpeg_std_error(&Error.Manager);
  Error.Manager.error_exit = OnJpegError;
  if (setjmp(Error.Jump)) {
    jpeg_destroy_compress(&Info);
    return false;
  }
  jpeg_create_compress(&Info);
  // With a null *Out the library allocates the buffer itself, and the caller must release it with
  // free.
  jpeg_mem_dest(&Info, Out, OutSize);
  Info.image_width = W;
  Info.image_height = H;
  Info.input_components = 3;
  Info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first; they also reset the quality, so
  // that is set afterwards.
  jpeg_set_defaults(&Info);
  jpeg_set_quality(&Info, CamsimLimits::JpegQuality, TRUE);
  jpeg_start_compress(&Info, TRUE);
  while (Info.next_scanline < Info.image_height) {
    JSAMPROW Row = const_cast<uint8_t*>(Rgb + static_cast<size_t>(Info.next_scanline) * W * 3);
    jpeg_write_scanlines(&Info, &Row, 1);
  }
  // Finishing writes the remaining data and sets the final *Out and *OutSize, so it must come
  // before the destroy.
  jpeg_finish_compress(&Info);
  jpeg_destroy_compress(&Info);
  return true;
}

} // namespace

// Uses the local time zone of the process. Returns an empty string when the encoding fails.
std::string EncodeFrame(time_t Second) {
  tm Local{};
  localtime_r(&Second, &Local);
  TCanvas Canvas;
  // A background that shifts with the second, so consecutive frames differ
  // everywhere, not only in the digits.
  int Shift = Local.tm_sec * 4;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      Canvas.Put(x, y,
                 TRgb{static_cast<uint8_t>(20 + (x + Shift) % 64),
                      static_cast<uint8_t>(30 + y / 12),
                      static_cast<uint8_t>(90 + (x / 11 + y / 9 + Shift) % 40)});
  TRgb White{240, 240, 240};
  TRgb Amber{255, 190, 40};
  Canvas.Text("CAMSIM", W / 2, 60, 4, Amber);
  char Date[64];
  char Time[64];
  std::snprintf(Date, sizeof Date, "%04d-%02d-%02d", Local.tm_year + 1900, Local.tm_mon + 1,
                Local.tm_mday);
  std::snprintf(Time, sizeof Time, "%02d:%02d:%02d", Local.tm_hour, Local.tm_min, Local.tm_sec);
  Canvas.Text(Date, W / 2, 150, 6, White);
  Canvas.Text(Time, W / 2, 250, 12, White);
  // The second hand: a bar that grows through the minute.
  Canvas.Fill(32, 440, W - 64, 24, TRgb{40, 40, 40});
  // Multiplying before dividing keeps the precision: second 0 gives 640 * 1 / 60 = 10 pixels,
  // second 59 the full 640.
  Canvas.Fill(32, 440, (W - 64) * (Local.tm_sec + 1) / 60, 24, Amber);

  unsigned char* Out = nullptr;
  unsigned long Size = 0;
  bool Ok = Compress(Canvas.Pixels.data(), &Out, &Size);
  std::string Jpeg;
  if (Ok)
    Jpeg.assign(reinterpret_cast<char*>(Out), Size);
  std::free(Out);
  return Jpeg;
}

// Callers share one immutable string, and a pointer already handed out stays valid after the cache
// moves on. Holding the lock while encoding makes simultaneous callers for one second wait for a
// single encoding.
std::shared_ptr<const std::string> TFrameCache::Get(time_t Second) {
  std::lock_guard<std::mutex> Guard(Lock);
  // The null test forces an encoding on first use, whatever Cached holds then.
  if (Second != Cached || !Jpeg) {
    Jpeg = std::make_shared<const std::string>(EncodeFrame(Second));
    Cached = Second;
  }
  return Jpeg;
}
