#include "http/IdHeaderList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

Lines LinesOf(const TStrings& AList) {
  Lines out;
  for (int i = 0; i < AList.Count(); ++i)
    out.push_back(AList.Get(i));
  return out;
}

void Fill(TStrings& AList, const Lines& ALines) {
  for (const auto& line : ALines)
    AList.Add(line);
}

// One block with the awkward shapes a server may send.
const Lines kBlock = {
    "Content-Type: text/html",
    "Server:   Apache  ",
    "Content-Length : 12", // blank before the colon: part of the name
    "X-Long: one",
    " two",
    "\tthree",
    "X-Empty:",
    " two",
    "",
    " orphan",
    "X-Dup: first",
    "X-Dup: second",
};

struct LookupCase {
  const char* Name;
  int Index;
  const char* Value;
};

TEST(IdHeaderList, LookupIgnoresCaseAndJoinsContinuations) {
  const LookupCase cases[] = {
      {"content-type", 0, "text/html"},
      {"SERVER", 1, "Apache  "},  // leading blanks go, trailing stay
      {"Content-Length", -1, ""}, // name ends with the blank
      {"Content-Length ", 2, "12"},
      {"X-Long", 3, "one two three"},
      {"x-empty", 6, "two"},  // empty own value, the empty entry ends it
      {"X-Dup", 10, "first"}, // the first line wins
      {"Absent", -1, ""},
      {"two", -1, ""}, // a continuation line has no ordinary name
  };
  TIdHeaderList list;
  Fill(list, kBlock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(list.IndexOfHeader(c.Name), c.Index);
    EXPECT_EQ(list.GetHeaderValue(c.Name), c.Value);
  }
  EXPECT_EQ(list.HeaderNameAt(2), "Content-Length ");
  EXPECT_EQ(list.HeaderNameAt(4), ""); // no colon at all

  list.JoinContinuations = false;
  EXPECT_EQ(list.GetHeaderValue("X-Long"), "one");
  EXPECT_EQ(list.GetHeaderValue("X-Empty"), "");
}

TEST(IdHeaderList, IndexErrorsAndNegativeIndex) {
  TIdHeaderList list;
  Fill(list, {"A: 1"});
  EXPECT_EQ(list.HeaderValueAt(-1), "");
  try {
    list.HeaderValueAt(1);
    FAIL() << "no error for an index past the end";
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (1)");
  }
  EXPECT_THROW(list.HeaderNameAt(-1), EListError);
}

struct SetCase {
  const char* What;
  Lines Before;
  bool FoldValues;
  const char* Name;
  const char* Value;
  Lines After;
};

TEST(IdHeaderList, SetAndDelete) {
  const SetCase cases[] = {
      {"absent header appended at the end",
       {"A: 1", "B: 2"},
       true,
       "C",
       "3",
       {"A: 1", "B: 2", "C: 3"}},
      {"present header replaced in place, continuations dropped",
       {"A: 1", "X: old", " more", "\tmore", "B: 2"},
       true,
       "x",
       "new",
       {"A: 1", "x: new", "B: 2"}},
      {"without folding the old continuations stay",
       {"X: old", " more", "B: 2"},
       false,
       "X",
       "new",
       {"X: new", " more", "B: 2"}},
      {"only the first of two lines is replaced",
       {"X: 1", "X: 2"},
       true,
       "X",
       "3",
       {"X: 3", "X: 2"}},
      {"empty value deletes line and continuations",
       {"A: 1", "X: v", " w", "B: 2"},
       true,
       "X",
       "",
       {"A: 1", "B: 2"}},
      {"an empty entry stops the deletion", {"X: v", "", " w"}, true, "X", "", {"", " w"}},
      {"without folding the continuations survive a delete",
       {"X: v", " w"},
       false,
       "X",
       "",
       {" w"}},
      {"deleting an absent header does nothing", {"A: 1"}, true, "X", "", {"A: 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TIdHeaderList list;
    Fill(list, c.Before);
    list.FoldValues = c.FoldValues;
    list.SetHeaderValue(c.Name, c.Value);
    EXPECT_EQ(LinesOf(list), c.After);
  }
}

struct FoldCase {
  const char* What;
  std::string Value;
  Lines Folded;
};

TEST(IdHeaderList, FoldsNewValuesAtWidth20) {
  const std::string a25(25, 'a');
  const FoldCase cases[] = {
      {"cut at the last blank before the limit",
       "aaa bbb ccc ddd eee",
       {"X-Test: aaa bbb ccc", " ddd eee"}},
      {"a long word is never split", a25 + " bc", {"X-Test:", " " + a25, " bc"}},
      {"no break when the scan stands on the last byte", a25 + " b", {"X-Test:", " " + a25 + " b"}},
      {"a quoted stretch is never cut",
       "\"aaa bbb ccc ddd eee fff\" x",
       {"X-Test:", " \"aaa bbb ccc ddd eee fff\" x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TIdHeaderList list;
    list.FoldWidth = 20;
    list.SetHeaderValue("X-Test", c.Value);
    EXPECT_EQ(LinesOf(list), c.Folded);
    // Folding must not change what a reader gets back.
    EXPECT_EQ(list.GetHeaderValue("X-Test"), c.Value);
  }

  TIdHeaderList list;
  list.FoldWidth = 20;
  list.SetHeaderValue("Ab", "0123456789012345 x"); // 22 characters: stays one line
  EXPECT_EQ(LinesOf(list), Lines{"Ab: 0123456789012345 x"});
}

// Control bytes are kept as part of the value wherever a fold would fall, and
// deleting the header leaves no continuation line behind.
TEST(IdHeaderList, ControlBytesAtFoldPointsStayInTheValue) {
  const std::string values[] = {
      "aaa bbb ccc\x01 ddd eee",
      "aaa bbb ccc \x01 ddd eee",
      "aaa bbb ccc \x01\x02 \x1f ddd eee fff ggg hhh",
      "aaa bbb ccc\x7f\x01 ddd \x0b",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    TIdHeaderList list;
    list.FoldWidth = 20;
    list.Add("Before: 1");
    list.SetHeaderValue("X-Test", value);
    list.Add("After: 2");
    EXPECT_EQ(list.GetHeaderValue("X-Test"), value);
    list.SetHeaderValue("X-Test", "");
    EXPECT_EQ(LinesOf(list), (Lines{"Before: 1", "After: 2"}));
  }
}

TEST(IdHeaderList, DefaultWidthKeepsLinesUpTo79) {
  // Blanks everywhere, so only the width decides.
  auto line = [](size_t ALength) {
    std::string s = "X-A: ";
    while (s.size() < ALength)
      s += s.size() % 4 == 3 ? ' ' : 'w';
    return s;
  };
  TIdHeaderList list;
  EXPECT_EQ(list.SplitFolded(line(79))->Count(), 1);
  EXPECT_GT(list.SplitFolded(line(120))->Count(), 1);
}

struct FoldTextCase {
  std::string Text;
  int Limit;
  std::string Expected;
};

TEST(IdHeaderList, FoldTextKeepsBreakCharactersAndExistingBreaks) {
  const FoldTextCase cases[] = {
      // the cut piece keeps its blank; the break goes after it
      {"X-Test: aaa bbb ccc ddd eee", 20, "X-Test: aaa bbb ccc \r\n ddd eee"},
      // blanks after a cut are skipped for the next cut but stay in the text
      {"aa aaaaaa   bb", 8, "aa \r\n aaaaaa  \r\n  bb"},
      // a break already in the text is used, not doubled
      {"a\r\n b", 78, "a\r\n b"},
      {"", 20, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FoldText(c.Text, IdFoldBreakText, IdFoldBreakChars, c.Limit), c.Expected) << c.Text;
}

TEST(IdHeaderList, AssignCopiesLinesOnly) {
  TIdHeaderList from;
  from.FoldWidth = 20;
  Fill(from, {"A: 1", " 2"});
  TIdHeaderList to;
  to.Assign(&from);
  EXPECT_EQ(LinesOf(to), LinesOf(from));
  EXPECT_EQ(to.FoldWidth, IdDefaultFoldWidth);
}

} // namespace
