// Real JPEG pictures for the viewer's tests and benchmark: small, and told
// apart by their size, which the page's <img> reports as naturalWidth.
#pragma once

#include <string>

// A JPEG of one grey shade.
std::string SolidJpeg(int Width, int Height, int Shade = 128);
// Writes Bytes to Path, making its folders; through a rename when Atomic.
void WritePicture(const std::string& Path, const std::string& Bytes, bool Atomic = false);
