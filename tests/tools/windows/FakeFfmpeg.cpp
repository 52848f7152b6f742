// Stands in for ffmpeg.exe in the Windows test of timelapse: reads its
// standard input to the end, counts the JPEG pictures in it (start markers
// FF D8 FF) and writes that count and its arguments, one a line, into the
// file its last argument names.
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>

int main(int argc, char** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  std::string In;
  char Buffer[65536];
  for (size_t N; (N = std::fread(Buffer, 1, sizeof Buffer, stdin)) > 0;)
    In.append(Buffer, N);
  int Frames = 0;
  for (size_t I = 0; I + 2 < In.size(); ++I)
    if (static_cast<unsigned char>(In[I]) == 0xFF &&
        static_cast<unsigned char>(In[I + 1]) == 0xD8 &&
        static_cast<unsigned char>(In[I + 2]) == 0xFF)
      ++Frames;
  std::FILE* Out = argc > 1 ? std::fopen(argv[argc - 1], "wb") : nullptr;
  if (!Out)
    return 1;
  std::fprintf(Out, "frames=%d\n", Frames);
  for (int I = 1; I < argc; ++I)
    std::fprintf(Out, "%s\n", argv[I]);
  std::fclose(Out);
  return 0;
}
