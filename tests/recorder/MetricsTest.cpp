// The metrics file: what a cycle counts where, the exposition text, and the
// file replaced whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "http/IdHTTP.h"
#include "recorder/BoundedMemoryStream.h"
#include "recorder/Metrics.h"
#include "recorder/SnapshotErrors.h"
#include "stack/IdStack.h"
#include "tests/recorder/StoreFiles.h"
#include "tests/support/TempDir.h"
#include "transport/IdReplyError.h"
#include "transport/IdTCPConnection.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Pass the concrete exception type: make_exception_ptr copies Error as the static type E, so an
// object passed through a base reference would lose its derived type and be classified as the
// base.
template <class E> std::exception_ptr Failure(E Error) {
  return std::make_exception_ptr(Error);
}

TEST(Metrics, FailuresAreCountedByKind) {
  struct TCase {
    std::exception_ptr Failure;
    TFailureKind Kind;
  };
  // The class alone doesn't settle the kind. EIdSocketError appears three times and its code
  // decides: 10060 counts as a timeout, while 10061 and 11001 count as a failed connect.
  const TCase Cases[] = {
      {Failure(EIdReadTimeout("Read timed out.")), fkTimeout},
      {Failure(EIdSocketError::CreateWithCode(10060, "timed out")), fkTimeout},
      {Failure(EIdSocketError::CreateWithCode(10061, "refused")), fkConnect},
      {Failure(EIdSocketError::CreateWithCode(11001, "not found")), fkConnect},
      {Failure(EIdProtocolReplyError::CreateWithCode(404, "Not Found")), fkStatus},
      {Failure(EIdHTTPProtocolError("bad status line")), fkProtocol},
      {Failure(EIdConnClosedGracefully("closed")), fkProtocol},
      {Failure(ESnapshotTooLarge("too large")), fkTooLarge},
      {Failure(ESnapshotTooSlow("Snapshot took longer than 10 s; the transfer was stopped.")),
       fkTimeout},
      {Failure(EWriteError("disk full")), fkStore},
      {Failure(EFCreateError("cannot create")), fkStore},
      {Failure(std::runtime_error("?")), fkOther},
  };
  // Kinds are compared by their names, so a mismatch prints two readable words instead of two
  // numbers.
  for (const TCase& C : Cases)
    EXPECT_STREQ(FailureKindName(ClassifyFailure(C.Failure)), FailureKindName(C.Kind));
}

TEST(Metrics, TextCountsCyclesAndEveryLineIsWellFormed) {
  TMetrics M("unused", "cam-1.lan");
  M.FreeSpace = [] { return std::optional<TFreeSpace>(TFreeSpace{5000, 9000}); };
  M.FilesRemoved = [] { return uint64_t{17}; };
  // Two successes add up to 60000 + 61000 = 121000 bytes. The failed third cycle adds no snapshot
  // and leaves the last success at 1700000001.5, but its 5.0 still replaces the last duration.
  M.Cycle(nullptr, 60000, 0.25, 1700000000.5);
  M.Cycle(nullptr, 61000, 0.125, 1700000001.5);
  M.Cycle(Failure(EIdReadTimeout("Read timed out.")), 0, 5.0, 1700000002.5);
  M.Skipped(4);
  const std::string Text = M.Text();
  const std::string L = "{camera=\"cam-1.lan\"}";
  // The newlines on both sides pin the match to a whole line, so a count of 20 can't pass for 2.
  EXPECT_THAT(Text, HasSubstr("\nnetcam_recorder_snapshots_total" + L + " 2\n"));
  EXPECT_THAT(Text, HasSubstr("\nnetcam_recorder_snapshot_bytes_total" + L + " 121000\n"));
  EXPECT_THAT(Text, HasSubstr("\nnetcam_recorder_skipped_seconds_total" + L + " 4\n"));
  EXPECT_THAT(Text, HasSubstr("\nnetcam_recorder_failures_total{camera=\"cam-1.lan\",kind="
                              "\"timeout\"} 1\n"));
  // A kind that has not occurred is still written, with the value 0.
  EXPECT_THAT(Text, HasSubstr("\nnetcam_recorder_failures_total{camera=\"cam-1.lan\",kind="
                              "\"connect\"} 0\n"));
  EXPECT_THAT(
      Text, HasSubstr("\nnetcam_recorder_last_success_timestamp_seconds" + L + " 1700000001.5\n"));
  EXPECT_THAT(Text, HasSubstr("\nnetcam_recorder_last_cycle_duration_seconds" + L + " 5\n"));
  EXPECT_THAT(Text, HasSubstr("\nnetcam_recorder_store_free_bytes" + L + " 5000\n"));
  EXPECT_THAT(Text, HasSubstr("\nnetcam_recorder_retention_removed_files_total" + L + " 17\n"));

  const std::regex Sample(R"([a-z_]+\{camera="[^"]*"(,kind="[a-z_]+")?\} [0-9.e+-]+)");
  const std::regex Comment(R"(# (HELP [a-z_]+ .+|TYPE [a-z_]+ (counter|gauge)))");
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);)
    EXPECT_TRUE(std::regex_match(Line, Sample) || std::regex_match(Line, Comment)) << Line;
  // getline returns the last line alike with or without its newline, so the loop above can't
  // notice a missing one.
  EXPECT_EQ(Text.back(), '\n');
}

TEST(Metrics, FileIsReplacedWholeAndAFailureIsSaidOnce) {
  testsupport::TempDir Dir("metrics");
  const std::string Path = Dir.Path() + "/recorder.prom";
  TMetrics M(Path, "cam");
  std::vector<std::string> Errors;
  M.OnWriteError = [&](const std::string& E) { Errors.push_back(E); };
  // The first Tick writes at once, before the cycle is counted, which is why the file still says 0
  // at 10999. At 11000, a full 10000 after that write, it is written again and says 1.
  M.Tick(1000);
  M.Cycle(nullptr, 10, 0.1, 1.0);
  M.Tick(1000 + 9999); // not yet
  EXPECT_THAT(ReadFileBytes(Path), HasSubstr("snapshots_total{camera=\"cam\"} 0\n"));
  M.Tick(1000 + 10000);
  EXPECT_THAT(ReadFileBytes(Path), HasSubstr("snapshots_total{camera=\"cam\"} 1\n"));
  // No temporary file may stay beside the finished one.
  EXPECT_EQ(FilesUnder(Dir.Path()), std::vector<std::string>{"recorder.prom"});
  EXPECT_TRUE(Errors.empty());

  TMetrics Lost(Dir.Path() + "/missing/recorder.prom", "cam");
  // Both objects report into the same Errors, which is empty up to here, so the single entry below
  // comes from two failed writes.
  Lost.OnWriteError = M.OnWriteError;
  EXPECT_FALSE(Lost.Write());
  EXPECT_FALSE(Lost.Write());
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_THAT(Errors[0], HasSubstr("missing/recorder.prom: No such file or directory"));
}

} // namespace
