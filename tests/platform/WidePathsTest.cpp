// Windows: names outside the system's ANSI code page reach the disk as they
// are, through every file call of the runtime layer, and the command line
// arrives in UTF-8. Each case runs with a Chinese and an accented folder name.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/WideText.h"
#include "platform/rtl/WindowsHeaders.h"

namespace {

// One name in two encodings: the UTF-8 form goes to the runtime layer, the UTF-16 form to direct
// system calls that check what it did.
struct TName {
  const char* Utf8;
  const wchar_t* Wide;
};

// The wide forms are written as escapes, so they do not depend on how the compiler reads the
// source file's encoding.
const TName Names[] = {{"相機", L"\u76f8\u6a5f"}, {"café", L"caf\u00e9"}};

// Gives each test a scratch folder, known under both encodings, and empties it afterwards.
class WidePaths : public ::testing::TestWithParam<TName> {
protected:
  void SetUp() override {
    wchar_t Temp[MAX_PATH] = {};
    ASSERT_GT(GetTempPathW(MAX_PATH, Temp), 0u);
    // GetTempPathW ends its result with a backslash, so the name follows directly. The process id
    // keeps runs at the same time apart.
    WideRoot = std::wstring(Temp) + L"netcam-wide-" + std::to_wstring(GetCurrentProcessId());
    // A folder that already exists is accepted, since every test in this process uses the same
    // name.
    ASSERT_TRUE(CreateDirectoryW(WideRoot.c_str(), nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
    Root = Utf8Text(WideRoot);
  }

  void TearDown() override {
    // What a test left: two levels at most.
    RemoveTree(WideRoot);
  }

  // Works depth first, because RemoveDirectoryW takes only empty folders. Results are ignored, so
  // a leftover does not fail the test.
  static void RemoveTree(const std::wstring& Dir) {
    WIN32_FIND_DATAW Found;
    HANDLE Find = FindFirstFileW((Dir + L"\\*").c_str(), &Found);
    if (Find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring Name = Found.cFileName;
        // These two entries are the folder itself and its parent; following them would recurse
        // without end or climb out of the tree. In a do-while loop, continue still evaluates the
        // condition, so the search moves on.
        if (Name == L"." || Name == L"..")
          continue;
        if ((Found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
          RemoveTree(Dir + L"\\" + Name);
        else
          DeleteFileW((Dir + L"\\" + Name).c_str());
      } while (FindNextFileW(Find, &Found));
      // Closed before the folder is removed, as an open search handle can keep it in place.
      FindClose(Find);
    }
    RemoveDirectoryW(Dir.c_str());
  }

  // Seen by the system under its UTF-16 name.
  static DWORD WideAttributes(const std::wstring& Path) { return GetFileAttributesW(Path.c_str()); }

  // The same folder twice: WideRoot for system calls, Root for the runtime layer.
  std::wstring WideRoot;
  std::string Root;
};

TEST_P(WidePaths, FoldersAreMadeAndFoundUnderTheirOwnName) {
  const std::string Folder = Root + "\\" + GetParam().Utf8;
  const std::wstring Wide = WideRoot + L"\\" + GetParam().Wide;
  EXPECT_TRUE(ForceDirectories(Folder + "\\20240305"));
  EXPECT_NE(WideAttributes(Wide + L"\\20240305") & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_TRUE(DirectoryExists(Folder));
  // The name is used again inside itself, so it has to survive both as a parent and as the last
  // part.
  EXPECT_TRUE(CreateDir(Folder + "\\" + GetParam().Utf8));
  EXPECT_NE(WideAttributes(Wide + L"\\" + GetParam().Wide), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(FileExists(Folder));
}

TEST_P(WidePaths, FilesAreWrittenReadRenamedAndDeletedUnderTheirOwnName) {
  const std::string Folder = Root + "\\" + GetParam().Utf8;
  const std::wstring Wide = WideRoot + L"\\" + GetParam().Wide;
  ASSERT_TRUE(ForceDirectories(Folder));
  const std::string File = Folder + "\\" + GetParam().Utf8 + ".jpg";
  {
    // The inner scope closes the stream before the file is looked up and opened again for reading.
    TFileStream Out(File, fmCreate);
    ASSERT_EQ(Out.Write("\xff\xd8\xff\xd9", 4), 4);
  }
  EXPECT_NE(WideAttributes(Wide + L"\\" + GetParam().Wide + L".jpg"), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(FileExists(File));
  {
    TFileStream In(File, fmOpenRead);
    EXPECT_EQ(In.Size(), 4);
  }
  const std::string Moved = Folder + "\\" + GetParam().Utf8 + "-2.jpg";
  EXPECT_TRUE(RenameFile(File, Moved));
  EXPECT_NE(WideAttributes(Wide + L"\\" + GetParam().Wide + L"-2.jpg"), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(FileExists(File));
  EXPECT_TRUE(DeleteFile(Moved));
  // Asked of the system directly, so the result does not rest on the layer's own FileExists.
  EXPECT_EQ(WideAttributes(Wide + L"\\" + GetParam().Wide + L"-2.jpg"), INVALID_FILE_ATTRIBUTES);
}

TEST_P(WidePaths, ADriveInSuchAFolderMapsThere) {
  const std::string Folder = Root + "\\" + GetParam().Utf8;
  ASSERT_TRUE(ForceDirectories(Folder));
  SetDriveRoot('C', Folder);
  // Results are collected first and checked after the drive is reset, so no failed check can leave
  // C mapped into this folder.
  const bool Made = ForceDirectories("C:\\Store\\20240305");
  const std::string Shown = ShownPath("C:\\Store\\x.jpg");
  SetDriveRoot('C', "");
  EXPECT_TRUE(Made);
  EXPECT_NE(WideAttributes(WideRoot + L"\\" + GetParam().Wide + L"\\Store\\20240305"),
            INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Shown, Folder + "\\Store\\x.jpg");
}

TEST_P(WidePaths, TheCommandLineArrivesInUtf8) {
  const std::wstring Line = std::wstring(L"recorder.exe --drive-c \"C:\\a b\\") + GetParam().Wide +
                            L"\" -o " + GetParam().Wide + L".bin";
  // The quotes hold "C:\a b\" and the name together as one argument and are dropped themselves;
  // the backslashes stay, as none stands before a quote.
  const std::vector<std::string> Expected = {"recorder.exe", "--drive-c",
                                             std::string("C:\\a b\\") + GetParam().Utf8, "-o",
                                             std::string(GetParam().Utf8) + ".bin"};
  EXPECT_EQ(SplitCommandLine(Line.c_str()), Expected);
}

// Test names may hold only ASCII letters, digits and underscores, so the folder names cannot
// serve. A third entry in Names needs its own label here, or it would repeat "Accented" and be
// refused as a duplicate.
INSTANTIATE_TEST_SUITE_P(Names, WidePaths, ::testing::ValuesIn(Names),
                         [](const ::testing::TestParamInfo<TName>& Info) {
                           return Info.index == 0 ? std::string("Chinese")
                                                  : std::string("Accented");
                         });

} // namespace

#endif
