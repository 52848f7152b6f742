/*
 * Encodes a picture of one shade in memory with libjpeg and puts bytes on disk, making the folders
 * on the way. The two steps meet only in a string of bytes, so a picture encoded once can be
 * written under many names.
 */
#include "tests/recorder/viewer/TestPictures.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>

std::string SolidJpeg(int Width, int Height, int Shade) {
  jpeg_compress_struct Info{};
  jpeg_error_mgr Errors{};
  Info.err = jpeg_std_error(&Errors);
  jpeg_create_compress(&Info);
  unsigned char* Buffer = nullptr;
  unsigned long Size = 0;
  jpeg_mem_dest(&Info, &Buffer, &Size);
  Info.image_width = static_cast<JDIMENSION>(Width);
  Info.image_height = static_cast<JDIMENSION>(Height);
  Info.input_components = 3;
  Info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&Info);
  jpeg_set_quality(&Info, 80, TRUE);
  jpeg_start_compress(&Info, TRUE);
  // One row serves for the whole picture; three equal components per pixel make the colour grey.
  std::vector<unsigned char> Row(static_cast<size_t>(Width) * 3, static_cast<unsigned char>(Shade));
  while (Info.next_scanline < Info.image_height) {
    JSAMPROW Rows[1] = {Row.data()};
    jpeg_write_scanlines(&Info, Rows, 1);
  }
  jpeg_finish_compress(&Info);
  jpeg_destroy_compress(&Info);
  // The buffer was allocated by libjpeg and outlives jpeg_destroy_compress, so it is copied first
  // and then freed here.
  std::string Out(reinterpret_cast<const char*>(Buffer), Size);
  std::free(Buffer);
  return Out;
}

void WritePicture(const std::string& Path, const std::string& Bytes, bool Atomic) {
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(Path).parent_path());
  // The temporary file sits in the target's own folder, so the rename stays within one file system
  // and a reader polling Path meets the old picture or the new one. The inner block closes the
  // stream before that rename.
  const std::string Target = Atomic ? Path + ".part" : Path;
  {
    std::ofstream Out(Target, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    if (!Out)
      throw std::runtime_error("cannot write " + Target);
  }
  if (Atomic)
    fs::rename(Target, Path);
}
