// The timelapse program end to end: a store made here of small pictures in
// solid colours, the video it writes read back with ffprobe and decoded with
// ffmpeg, the colour of each frame naming the picture it came from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>

#include "tests/support/TempDir.h"

using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

// Colours far apart, so the encoder's loss never turns one into another.
const unsigned char Palette[][3] = {{0, 0, 0},     {255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                                    {255, 255, 0}, {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
// Must equal the number of rows in Palette: Probe compares each pixel with just this many colours,
// so a row added without raising it would never be recognised.
constexpr int PaletteSize = 8;

// Compresses one picture in memory and returns the bytes of the whole file. Colour is an index
// into Palette and is not checked. One row is enough for a solid picture: the same row is handed
// to the encoder Height times.
std::string SolidJpeg(int Colour, int Width = 64, int Height = 48) {
  jpeg_compress_struct Info{};
  jpeg_error_mgr Err{};
  Info.err = jpeg_std_error(&Err);
  jpeg_create_compress(&Info);
  unsigned char* Buffer = nullptr;
  unsigned long Size = 0;
  // With a null Buffer and zero Size the library allocates the memory itself and may move it while
  // it grows, so both values are usable only after jpeg_finish_compress.
  jpeg_mem_dest(&Info, &Buffer, &Size);
  Info.image_width = static_cast<JDIMENSION>(Width);
  Info.image_height = static_cast<JDIMENSION>(Height);
  Info.input_components = 3;
  Info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first. They also set a quality, so
  // jpeg_set_quality has to follow.
  jpeg_set_defaults(&Info);
  jpeg_set_quality(&Info, 95, TRUE);
  jpeg_start_compress(&Info, TRUE);
  std::vector<unsigned char> Row(static_cast<size_t>(Width) * 3);
  for (int X = 0; X < Width; ++X)
    std::copy(Palette[Colour], Palette[Colour] + 3, Row.begin() + X * 3);
  while (Info.next_scanline < Info.image_height) {
    JSAMPROW Line = Row.data();
    jpeg_write_scanlines(&Info, &Line, 1);
  }
  jpeg_finish_compress(&Info);
  // Copied with its length, since JPEG data holds zero bytes. jpeg_destroy_compress does not
  // release the output memory, which is why it is freed separately below.
  std::string Out(reinterpret_cast<char*>(Buffer), Size);
  jpeg_destroy_compress(&Info);
  std::free(Buffer);
  return Out;
}

// Replaces a file that is already there, which the tests of damaged pictures use. The unnamed
// stream closes at the end of its statement, so the bytes are in the file when this returns.
void WriteFile(const fs::path& Path, const std::string& Bytes) {
  fs::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << Bytes;
}

struct TRun {
  // The exit code. It is -1 when no pipe could be made or a signal ended the program, and 127 when
  // the program could not be started.
  int Status = -1;
  std::string Output; // standard output and error together
};

// Runs Argv with Path as PATH (empty: as it is); reads everything it prints.
TRun RunProgram(const std::vector<std::string>& Argv, const std::string& Path = "") {
  int Fds[2];
  if (::pipe(Fds) != 0)
    return {};
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    ::dup2(Fds[1], 1);
    ::dup2(Fds[1], 2);
    ::close(Fds[0]);
    ::close(Fds[1]);
    // Set in the child only, so the test's own PATH stays as it is. It comes before execvp, which
    // searches this PATH for names without a slash.
    if (!Path.empty())
      ::setenv("PATH", Path.c_str(), 1);
    // The pointers borrow the strings of Argv, which live until execvp replaces the process.
    std::vector<char*> Args;
    for (const std::string& A : Argv)
      Args.push_back(const_cast<char*>(A.c_str()));
    Args.push_back(nullptr);
    ::execvp(Args[0], Args.data());
    ::_exit(127);
  }
  ::close(Fds[1]);
  TRun Run;
  char Buffer[65536];
  // Reading ends only when no write end is open, hence the close in the parent just before. The
  // output is drained before waitpid, because a child that fills the pipe would block and never
  // exit.
  for (ssize_t N; (N = ::read(Fds[0], Buffer, sizeof Buffer)) > 0;)
    Run.Output.append(Buffer, static_cast<size_t>(N));
  ::close(Fds[0]);
  int Status = 0;
  ::waitpid(Pid, &Status, 0);
  Run.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Run;
}

// Zeros and an empty codec mean ffprobe reported nothing. Frames is ffprobe's count while Colours
// comes from decoding with ffmpeg, so the two check each other.
struct TVideo {
  std::string Codec;
  int Width = 0, Height = 0;
  int Frames = 0;
  double Duration = 0;
  // The palette index of each frame's middle, in order.
  std::vector<int> Colours;
};

// Asks ffprobe for the stream's properties, then has ffmpeg decode the video to raw RGB and names
// the palette colour nearest to each frame's middle pixel.
TVideo Probe(const std::string& File) {
  TVideo V;
  const TRun Info =
      RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                  "-show_entries", "stream=codec_name,width,height,nb_read_frames:format=duration",
                  "-of", "default=noprint_wrappers=1", File});
  std::istringstream Lines(Info.Output);
  for (std::string Line; std::getline(Lines, Line);) {
    // A line such as "width=64" splits into "width" and "64". Lines without an equals sign, as an
    // error message may be, are passed over.
    const size_t Eq = Line.find('=');
    if (Eq == std::string::npos)
      continue;
    const std::string Key = Line.substr(0, Eq), Value = Line.substr(Eq + 1);
    if (Key == "codec_name")
      V.Codec = Value;
    else if (Key == "width")
      V.Width = std::stoi(Value);
    else if (Key == "height")
      V.Height = std::stoi(Value);
    else if (Key == "nb_read_frames")
      V.Frames = std::stoi(Value);
    else if (Key == "duration")
      V.Duration = std::stod(Value);
  }
  // Without a size the frames cannot be told apart, and a FrameBytes of zero would keep the loop
  // below from ever advancing.
  if (V.Width <= 0 || V.Height <= 0)
    return V;
  const TRun Raw = RunProgram(
      {"ffmpeg", "-v", "error", "-i", File, "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  // Three bytes a pixel and no padding: a 64x48 frame takes 9216 bytes, and its middle pixel,
  // column 32 of row 24, starts at (24 * 64 + 32) * 3 = 4704.
  const size_t FrameBytes = static_cast<size_t>(V.Width) * static_cast<size_t>(V.Height) * 3;
  const size_t Middle = (static_cast<size_t>(V.Height / 2) * V.Width + V.Width / 2) * 3;
  for (size_t At = 0; At + FrameBytes <= Raw.Output.size(); At += FrameBytes) {
    // Read as unsigned, since a full channel of 255 would be -1 where char is signed.
    const auto* Px = reinterpret_cast<const unsigned char*>(Raw.Output.data() + At + Middle);
    // The largest possible squared distance is 3 * 255 * 255 = 195075, far below the starting
    // value, so some colour always wins. A decoded (250, 4, 3) is 50 away from red and 62525 from
    // black.
    int Best = 0, BestDistance = 1 << 30;
    for (int C = 0; C < PaletteSize; ++C) {
      int D = 0;
      for (int K = 0; K < 3; ++K)
        D += (Px[K] - Palette[C][K]) * (Px[K] - Palette[C][K]);
      if (D < BestDistance) {
        BestDistance = D;
        Best = C;
      }
    }
    V.Colours.push_back(Best);
  }
  return V;
}

// Two days across midnight: 23:59:57 .. 00:00:03 with 23:59:59 and 00:00:01
// missing, 00:00:00 taken twice (the clock went back), one picture before and
// one after the range. The colour of each is its place in store order.
class TimelapseTest : public ::testing::Test {
protected:
  // Declared first because Store and Out are built from its path. It is also destroyed last.
  testsupport::TempDir Dir{"timelapse"};
  fs::path Store = fs::path(Dir.Path()) / "Tavistromellevar";
  std::string Out = Dir.Path() + "/out.mp4";

  // Colours 1 to 6 lie inside the range most tests ask for, and 7 marks both pictures outside it.
  // Colour 0 is left for the temporary file, so a 0 among the frames would show that file got in.
  void SetUp() override {
    const std::vector<std::pair<std::string, int>> Pictures = {
        {"20261215/235950.jpg", 7}, {"20261215/235957.jpg", 1},   {"20261215/235958.jpg", 2},
        {"20261216/000000.jpg", 3}, {"20261216/000000-1.jpg", 4}, {"20261216/000002.jpg", 5},
        {"20261216/000003.jpg", 6}, {"20261216/000010.jpg", 7}};
    for (const auto& [Name, Colour] : Pictures)
      WriteFile(Store / Name, SolidJpeg(Colour));
    // Not ours: never in a video.
    WriteFile(Store / "20261216" / "notes.txt", "x");
    // A whole, readable picture inside the range, so only its name can keep it out.
    WriteFile(Store / "20261216" / "000001.123.tmp", SolidJpeg(0));
  }

  // Puts the program and its store before Args. Path reaches only the started program, and an
  // empty one leaves PATH unchanged.
  TRun Timelapse(std::vector<std::string> Args, const std::string& Path = "") {
    Args.insert(Args.begin(), {TIMELAPSE_PATH, "--store", Store.string()});
    return RunProgram(Args, Path);
  }
};

TEST_F(TimelapseTest, VideoHoldsThePicturesOfTheRangeInStoreOrder) {
  struct TCase {
    std::vector<std::string> Args;
    std::vector<int> Colours;
    int Width, Height, Fps;
  };
  // Without --hold, --every 2 counts pictures: 1 2 3 4 5 6 becomes 1, 3, 5. With --hold it counts
  // time: the two-second slots 57-58, 59-00, 01-02, 03-04, 05-06, 07-08 and 09-10 give 1, 3, 5, 6,
  // 6, 6, 7, each slot showing its first picture and an empty one repeating the last shown. The
  // last case ends at 00:00, which still takes in both pictures of that second, and its odd width
  // of 33 becomes 32.
  const TCase Cases[] = {
      // Both ends included; the repeated second's picture after the first.
      {{"2026-12-15T23:59:57", "20261216/000003"}, {1, 2, 3, 4, 5, 6}, 64, 48, 30},
      {{"2026-12-15T23:59:57", "2026-12-16T00:00:03", "--every", "2", "--fps", "10"},
       {1, 3, 5},
       64,
       48,
       10},
      // Time kept: the missing seconds hold the picture before them.
      {{"2026-12-15T23:59:57", "2026-12-16T00:00:03", "--hold"}, {1, 2, 2, 3, 3, 5, 6}, 64, 48, 30},
      {{"2026-12-15T23:59:57", "2026-12-16T00:00:10", "--hold", "--every", "2"},
       {1, 3, 5, 6, 6, 6, 7},
       64,
       48,
       30},
      {{"2026-12-15T23:59:58", "2026-12-16T00:00", "--width", "33"}, {2, 3, 4}, 32, 24, 30},
  };
  for (const TCase& C : Cases) {
    std::vector<std::string> Args = C.Args;
    // The cases share one output path, so from the second case on the program has to replace an
    // existing video.
    Args.insert(Args.end(), {"-o", Out});
    const TRun Run = Timelapse(Args);
    SCOPED_TRACE(Run.Output);
    // Stops the test here, as probing a video that was not written would only add misleading
    // failures.
    ASSERT_EQ(Run.Status, 0);
    const TVideo V = Probe(Out);
    EXPECT_EQ(V.Codec, "h264");
    EXPECT_EQ(V.Width, C.Width);
    EXPECT_EQ(V.Height, C.Height);
    EXPECT_EQ(V.Frames, static_cast<int>(C.Colours.size()));
    // Half a frame of tolerance: three frames at 10 a second must last 0.3 seconds within 0.05, so
    // one frame more or less fails.
    EXPECT_NEAR(V.Duration, static_cast<double>(C.Colours.size()) / C.Fps, 0.5 / C.Fps);
    EXPECT_EQ(V.Colours, C.Colours);
    EXPECT_THAT(Run.Output, HasSubstr(std::to_string(C.Colours.size()) + " frames"));
    // Nothing but the video is left next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir.Path()), fs::directory_iterator()), 2);
  }
}

TEST_F(TimelapseTest, UnreadablePicturesAreSkippedAndCounted) {
  const std::string Whole = SolidJpeg(2);
  // Half of a real picture still begins like a JPEG, so it must be reported as cut short and not
  // as another kind of file.
  WriteFile(Store / "20261215" / "235958.jpg", Whole.substr(0, Whole.size() / 2));
  WriteFile(Store / "20261216" / "000002.jpg", "<html>not a picture</html>");
  const TRun Run = Timelapse({"2026-12-15T23:59:57", "2026-12-16T00:00:03", "-o", Out});
  EXPECT_EQ(Run.Status, 0) << Run.Output;
  EXPECT_THAT(Run.Output, HasSubstr("235958.jpg: the picture is cut short"));
  EXPECT_THAT(Run.Output, HasSubstr("000002.jpg: not a JPEG picture"));
  EXPECT_THAT(Run.Output, HasSubstr("2 unreadable pictures skipped"));
  // Pictures 2 and 5 were damaged. The rest close up, with no frame repeated in their place.
  EXPECT_EQ(Probe(Out).Colours, (std::vector<int>{1, 3, 4, 6}));
}

TEST_F(TimelapseTest, RefusesWithAClearErrorAndWritesNothing) {
  // A real but empty folder is needed, because RunProgram takes an empty Path to mean that PATH
  // stays unchanged.
  const std::string NoFfmpeg = Dir.Path() + "/empty-bin";
  fs::create_directories(NoFfmpeg);
  struct TCase {
    std::vector<std::string> Args;
    std::string Path;
    int Status;
    std::string Message;
  };
  // Status 1 is for runs that fail on what they find, 2 for arguments that make no sense. The
  // first range falls between the pictures at 00:00:03 and 00:00:10, the second on a day without a
  // folder.
  const TCase Cases[] = {
      {{"2026-12-16T00:00:04", "2026-12-16T00:00:09"}, "", 1, "no pictures in "},
      {{"2026-12-14T00:00", "2026-12-14T23:59:59"}, "", 1, "no pictures in "},
      {{"2026-12-15T23:59:57", "2026-12-16T00:00:03"}, NoFfmpeg, 1, "ffmpeg not found on PATH"},
      {{"2026-12-16T00:00:03", "2026-12-15T23:59:57"}, "", 2, "is after TO"},
      {{"2026-02-30T10:00", "2026-12-16T00:00"}, "", 2, "not a time: \"2026-02-30T10:00\""},
      {{"20261215/235957", "2026-12-16 00:00"}, "", 2, "not a time: \"2026-12-16 00:00\""},
      {{"20261215/235957", "20261216/000003", "--every", "0"}, "", 2, "--every needs"},
  };
  for (const TCase& C : Cases) {
    std::vector<std::string> Args = C.Args;
    Args.insert(Args.end(), {"-o", Out});
    const TRun Run = Timelapse(Args, C.Path);
    EXPECT_EQ(Run.Status, C.Status) << Run.Output;
    EXPECT_THAT(Run.Output, HasSubstr(C.Message));
    EXPECT_FALSE(fs::exists(Out));
  }
  // The whole range unreadable is an error too, not an empty video.
  for (const auto& Entry : fs::directory_iterator(Store / "20261216"))
    WriteFile(Entry.path(), "broken");
  // The four are 000000, 000000-1, 000002 and 000003. The picture at 00:00:10 is broken too but
  // lies after the range.
  const TRun Run = Timelapse({"2026-12-16T00:00", "2026-12-16T00:00:03", "-o", Out});
  EXPECT_EQ(Run.Status, 1);
  EXPECT_THAT(Run.Output, HasSubstr("none of the 4 pictures"));
  EXPECT_FALSE(fs::exists(Out));
}

} // namespace
