// The input queue's buffer: dropping from the front, searching that resumes
// across appends, and the window onto a stream's memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "transport/IdBuffer.h"

namespace {

std::string Contents(const TIdBuffer& B) {
  return B.Size() == 0 ? std::string() : std::string(B.Memory(), static_cast<size_t>(B.Size()));
}

void Append(TIdBuffer& B, const std::string& S) {
  B.Seek(0, soEnd);
  B.Write(S.data(), static_cast<int64_t>(S.size()));
}

TEST(IdBuffer, DiscardFrontKeepsTheRestOrRefusesAndChangesNothing) {
  TIdBuffer b;
  Append(b, "abcdef");
  b.DiscardFront(2);
  EXPECT_EQ(Contents(b), "cdef");
  try {
    b.DiscardFront(5);
    FAIL() << "discarding more than is there was accepted";
  } catch (const EIdNotEnoughDataInBuffer& e) {
    EXPECT_STREQ(e.what(), "Not enough data in buffer.");
  }
  EXPECT_EQ(Contents(b), "cdef");
  b.DiscardFront(4);
  EXPECT_EQ(b.Size(), 0);
  Append(b, "xy");
  EXPECT_EQ(Contents(b), "xy");
}

TEST(IdBuffer, BehavesAsAStreamAfterDiscards) {
  TIdBuffer b;
  Append(b, "0123456789");
  b.DiscardFront(3);
  b.SetPosition(1);
  char two[2];
  EXPECT_EQ(b.Read(two, 2), 2);
  EXPECT_EQ(std::string(two, 2), "45");
  b.SetPosition(9); // past the end: the gap reads as zero bytes
  b.Write("Z", 1);
  EXPECT_EQ(Contents(b), std::string("3456789\0\0Z", 10));
  b.SetSize(2);
  EXPECT_EQ(Contents(b), "34");
  EXPECT_EQ(b.Position(), 2);
}

// Random appends, overwrites, truncations and discards, each followed by a
// search for one of a few needles; every answer must match a plain search of
// the same bytes. This is what catches a resumed search that skips bytes.
TEST(IdBuffer, PositionsNearTheLimitRaiseInsteadOfWrapping) {
  TIdBuffer b;
  Append(b, "ab");
  b.DiscardFront(1);
  EXPECT_EQ(b.Seek(INT64_MAX, soBeginning), INT64_MAX);
  EXPECT_THROW(b.Seek(1, soCurrent), EStreamError);
  EXPECT_THROW(b.Write("x", 1), EStreamError);
  b.SetPosition(INT64_MAX - 8);
  EXPECT_THROW(b.Write("x", 1), EStreamError);
  EXPECT_THROW(b.SetSize(INT64_MAX), EStreamError);
  EXPECT_EQ(Contents(b), "b");
}

TEST(IdBuffer, ResumedFindAgreesWithAPlainSearch) {
  std::mt19937 rng(12345);
  const std::string needles[] = {"\n", "\r\n", "XYZ", "abab"};
  const std::string alphabet = "ab\r\nXYZ";
  TIdBuffer b;
  std::string model;
  for (int step = 0; step < 20000; ++step) {
    int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      std::string piece;
      for (size_t n = rng() % 5; n > 0; --n)
        piece += alphabet[rng() % alphabet.size()];
      Append(b, piece);
      model += piece;
    } else if (op < 7 && !model.empty()) {
      size_t n = rng() % (model.size() + 1);
      b.DiscardFront(static_cast<int64_t>(n));
      model.erase(0, n);
    } else if (op == 7 && !model.empty()) {
      size_t at = rng() % model.size();
      char c = alphabet[rng() % alphabet.size()];
      b.SetPosition(static_cast<int64_t>(at));
      b.Write(&c, 1);
      model[at] = c;
    } else if (op == 8 && !model.empty()) {
      size_t n = rng() % model.size();
      b.SetSize(static_cast<int64_t>(n));
      model.resize(n);
    }
    const std::string& needle = needles[(step / 50) % std::size(needles)];
    size_t want = model.find(needle);
    ASSERT_EQ(b.Find(needle), want == std::string::npos ? -1 : static_cast<int64_t>(want))
        << "step " << step;
    ASSERT_EQ(Contents(b), model);
  }
}

TEST(IdBuffer, WindowReceivesInPlaceAndDetachesOnGrowth) {
  char storage[8] = {};
  TIdBuffer w;
  w.AttachExternal(storage, 4);
  std::memcpy(w.Memory(), "abcd", 4);
  EXPECT_EQ(std::string(storage, 4), "abcd");
  w.SetSize(6); // growing copies into a block of its own
  w.Memory()[0] = 'Z';
  EXPECT_EQ(storage[0], 'a');
  EXPECT_EQ(std::string(w.Memory(), 4), "Zbcd");
}

} // namespace
