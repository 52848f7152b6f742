// The store's page in Debian's chromium: a store made here with two days, a
// gap, a repeated hour and a picture the index lists but the disk lost,
// indexed by the recorder's own index writer, opened from file:// and from
// nginx with the README's location.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "recorder/StoreIndex.h"
#include "tests/recorder/viewer/ChromiumDriver.h"
#include "tests/recorder/viewer/TestPictures.h"
#include "tests/support/PeerServers.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr int PictureWidth = 64;
constexpr int LiveWidth = 80;

class ViewerInBrowser : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Dir = new testsupport::TempDir("viewer-store");
    Store = Dir->Path() + "/Tavistromellevar";
    const std::string Picture = SolidJpeg(PictureWidth, 48);
    auto Put = [&](const std::string& Day, const std::string& Name) {
      WritePicture(Store + "/" + Day + "/" + Name, Picture);
    };
    // A closed day: the repeated hour 02:00 (with -1 files for its first
    // three seconds), 10:00:00-09 and 10:00:20-29 around a gap, 14:00:00.
    for (int S = 0; S < 5; ++S)
      Put("20261024", "02000" + std::to_string(S) + ".jpg");
    for (int S = 0; S < 3; ++S)
      Put("20261024", "02000" + std::to_string(S) + "-1.jpg");
    for (int S = 0; S < 10; ++S) {
      Put("20261024", "10000" + std::to_string(S) + ".jpg");
      Put("20261024", "10002" + std::to_string(S) + ".jpg");
    }
    Put("20261024", "140000.jpg");
    // The day being recorded.
    for (int S = 0; S < 5; ++S)
      Put("20261025", "08000" + std::to_string(S) + ".jpg");
    WritePicture(Store + "/latest.jpg", Picture);
    TStoreIndex Index(Store);
    Index.Update("20261025");
    // Indexed, then lost.
    fs::remove(Store + "/20261024/100025.jpg");

    Browser = new TChromiumDriver;
    if (!Browser->Start(Why)) {
      delete Browser;
      Browser = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete Browser;
    Browser = nullptr;
    delete Dir;
    Dir = nullptr;
  }
  void SetUp() override {
    if (!Browser)
      GTEST_SKIP() << Why;
  }

  TChromiumDriver& B() { return *Browser; }
  void Open(const std::string& Fragment, const std::string& Base = "") {
    B().Navigate("about:blank");
    B().Navigate((Base.empty() ? "file://" + Store + "/" : Base) + "index.html" + Fragment);
  }
  // Waits until the page shows the picture Path, whole; what it shows otherwise.
  std::string Shows(const std::string& Path) {
    const std::string Check =
        "img.getAttribute('src') === '" + Path +
        "' && img.complete && img.naturalWidth > 0 && "
        "!img.classList.contains('hidden') && !gap.classList.contains('shown')";
    if (B().WaitFor(Check).asBool())
      return Path;
    return "src=" + B().Eval("String(img.getAttribute('src'))").asString() +
           " gap=" + B().Eval("String(gap.classList.contains('shown'))").asString();
  }
  // Waits until the page shows a gap instead of any picture, saying Why.
  bool ShowsGap(const std::string& Why) {
    return B()
        .WaitFor("gap.classList.contains('shown') && img.classList.contains('hidden') && "
                 "getComputedStyle(img).display === 'none' && "
                 "gapText.textContent.indexOf('" +
                 Why + "') >= 0")
        .asBool();
  }
  std::string Text(const std::string& Id) {
    return B().Eval("document.getElementById('" + Id + "').textContent").asString();
  }
  // Where second S of the day lies on the timeline, in page pixels.
  std::pair<double, double> TimelineAt(int S) {
    const Json::Value R = B().Eval("(function () { var r = bar.getBoundingClientRect(); "
                                   "return [r.left, r.width, r.top, r.height]; })()");
    return {R[0].asDouble() + R[1].asDouble() * (S + 0.5) / 86400,
            R[2].asDouble() + R[3].asDouble() / 2};
  }

  static testsupport::TempDir* Dir;
  static std::string Store;
  static TChromiumDriver* Browser;
  static std::string Why;
};

testsupport::TempDir* ViewerInBrowser::Dir = nullptr;
std::string ViewerInBrowser::Store;
TChromiumDriver* ViewerInBrowser::Browser = nullptr;
std::string ViewerInBrowser::Why;

TEST_F(ViewerInBrowser, AddressShowsItsPictureAndTheDaysAreListed) {
  // Without an address: the newest picture of the newest day.
  Open("");
  EXPECT_EQ(Shows("20261025/080004.jpg"), "20261025/080004.jpg");
  Open("#20261024/100005");
  EXPECT_EQ(Shows("20261024/100005.jpg"), "20261024/100005.jpg");
  EXPECT_EQ(Text("when"), "2026-10-24 10:00:05");
  B().WaitFor("document.getElementById('day').options.length === 2");
  const Json::Value Days =
      B().Eval("Array.prototype.map.call(document.getElementById('day').options, "
               "function (o) { return o.textContent; })");
  ASSERT_EQ(Days.size(), 2u);
  EXPECT_EQ(Days[0].asString(), "2026-10-25 (5, recording)");
  EXPECT_EQ(Days[1].asString(), "2026-10-24 (29)");
  EXPECT_EQ(B().Eval("document.getElementById('day').value").asString(), "20261024");
  // Another day from the picker: the picture nearest the same time of day.
  B().Eval("daySelect.value = '20261025'; daySelect.dispatchEvent(new Event('change'))");
  EXPECT_EQ(Shows("20261025/080004.jpg"), "20261025/080004.jpg");

  // A link followed inside the page, and the other day.
  B().Eval("location.hash = '#20261025/080002'");
  EXPECT_EQ(Shows("20261025/080002.jpg"), "20261025/080002.jpg");
  // The repeated second's second picture has an address of its own.
  Open("#20261024/020001-1");
  EXPECT_EQ(Shows("20261024/020001-1.jpg"), "20261024/020001-1.jpg");
}

TEST_F(ViewerInBrowser, KeysStepByPictureMinuteAndHour) {
  Open("#20261024/100009");
  ASSERT_EQ(Shows("20261024/100009.jpg"), "20261024/100009.jpg");
  B().WaitFor("pics !== null");
  struct TStep {
    const char* Key;
    bool Shift;
    const char* Then;
  };
  const TStep Steps[] = {
      {"ArrowRight", false, "20261024/100020.jpg"}, // over the gap
      {"ArrowLeft", false, "20261024/100009.jpg"},
      {"ArrowRight", true, "20261024/140000.jpg"}, // 10:01:09 has none: the next one
      {"PageUp", false, "20261024/100029.jpg"},    // 13:00:00: the one before
      {"Home", false, "20261024/020000.jpg"},
      {"ArrowRight", false, "20261024/020000-1.jpg"}, // a repeated second's pictures in turn
      {"ArrowRight", false, "20261024/020001.jpg"},
      {"ArrowLeft", true, "20261024/020000.jpg"}, // 01:59:01: none before, the first
      {"End", false, "20261024/140000.jpg"},
      {"PageDown", false, "20261024/140000.jpg"}, // nothing later: stays
  };
  for (const TStep& S : Steps) {
    B().Key(S.Key, S.Shift);
    EXPECT_EQ(Shows(S.Then), S.Then) << S.Key << (S.Shift ? " with Shift" : "");
  }
  EXPECT_EQ(B().WaitFor("location.hash === '#20261024/140000' && location.hash").asString(),
            "#20261024/140000");
}

TEST_F(ViewerInBrowser, TimelineShowsGapsAndSeeksToTheNearestPicture) {
  Open("#20261024/100000");
  ASSERT_EQ(Shows("20261024/100000.jpg"), "20261024/100000.jpg");
  ASSERT_TRUE(B().WaitFor("pics !== null").asBool());
  // The canvas's colour at a second: gap, pictures, and the repeated hour's mark.
  auto Colour = [&](int S, bool Top) {
    return B()
        .Eval("(function () { var x = Math.floor(bar.width * " + std::to_string(S) +
              " / 86400), y = " + (Top ? "0" : "bar.height - 1") +
              "; var p = bar.getContext('2d').getImageData(x, y, 1, 1).data; return "
              "'#' + [p[0], p[1], p[2]].map(function (v) { return (v < 16 ? '0' : '') + "
              "v.toString(16); }).join(''); })()")
        .asString();
  };
  EXPECT_EQ(Colour(12 * 3600 + 1800, false), "#3a2024"); // nothing at half past noon
  EXPECT_NE(Colour(10 * 3600 + 5, false), "#3a2024");
  EXPECT_EQ(Colour(2 * 3600 + 1, true), "#d8973c");
  EXPECT_NE(Colour(14 * 3600, false), "#3a2024");

  // A click at 13:00 lands on 14:00:00, an hour away (10:00:29 is three).
  auto [X13, Y] = TimelineAt(13 * 3600);
  B().Drag(X13, Y, X13);
  EXPECT_EQ(Shows("20261024/140000.jpg"), "20261024/140000.jpg");
  EXPECT_EQ(Text("when"), "2026-10-24 14:00:00");
  // A drag that ends at 09:50 ends on 10:00:00.
  auto [X3, Y3] = TimelineAt(3 * 3600);
  B().Drag(X3, Y3, TimelineAt(9 * 3600 + 50 * 60).first);
  EXPECT_EQ(Shows("20261024/100000.jpg"), "20261024/100000.jpg");

  // A moment without a picture, and a picture the disk lost: a gap, never a
  // broken image.
  const std::pair<const char*, const char*> Gaps[] = {
      {"#20261024/100015", "Nothing was recorded"},
      {"#20261024/100025", "20261024/100025.jpg is not there"},
  };
  for (const auto& [Moment, Why] : Gaps) {
    B().Eval(std::string("location.hash = '") + Moment + "'");
    EXPECT_TRUE(ShowsGap(Why)) << Moment;
  }
}

TEST_F(ViewerInBrowser, PlaysAtTheChosenRateSkippingWhatItCannotShow) {
  Open("#20261024/100000");
  ASSERT_EQ(Shows("20261024/100000.jpg"), "20261024/100000.jpg");
  ASSERT_TRUE(B().WaitFor("pics !== null").asBool());
  B().Eval("rateSelect.value = '60'");
  B().Key(" ");
  EXPECT_EQ(B().Eval("playButton.getAttribute('aria-pressed')").asString(), "true");
  // At 60x the 30 seconds of pictures pass in half a second; the page does not
  // show each of them, it keeps up with the time.
  const Json::Value Reached =
      B().WaitFor("pos && pos.s >= 10 * 3600 + 40 && performance.now()", 3000);
  EXPECT_FALSE(Reached.isNull());
  B().Key(" ");
  EXPECT_EQ(B().Eval("playButton.getAttribute('aria-pressed')").asString(), "false");
}

TEST_F(ViewerInBrowser, LiveFollowsTheNewestPicture) {
  WritePicture(Store + "/latest.jpg", SolidJpeg(PictureWidth, 48), true);
  Open("#live");
  EXPECT_TRUE(B().WaitFor("img.getAttribute('src').indexOf('latest.jpg') === 0 && img.complete && "
                          "img.naturalWidth === " +
                          std::to_string(PictureWidth))
                  .asBool());
  EXPECT_EQ(B().Eval("liveButton.getAttribute('aria-pressed')").asString(), "true");
  // The recorder replaces latest.jpg: the page picks the new picture up.
  WritePicture(Store + "/latest.jpg", SolidJpeg(LiveWidth, 48), true);
  EXPECT_TRUE(B().WaitFor("img.complete && img.naturalWidth === " + std::to_string(LiveWidth), 3000)
                  .asBool());
  // Any step of one's own leaves live mode.
  B().Key("Home");
  EXPECT_EQ(Shows("20261025/080000.jpg"), "20261025/080000.jpg");
  EXPECT_EQ(B().Eval("liveButton.getAttribute('aria-pressed')").asString(), "false");
}

// A recorder run with --no-latest: live mode shows the newest picture the
// index knows.
TEST_F(ViewerInBrowser, LiveWithoutLatestShowsTheNewestIndexedPicture) {
  fs::remove(Store + "/latest.jpg");
  Open("#live");
  EXPECT_EQ(Shows("20261025/080004.jpg"), "20261025/080004.jpg");
  EXPECT_EQ(B().Eval("liveButton.getAttribute('aria-pressed')").asString(), "true");
  WritePicture(Store + "/latest.jpg", SolidJpeg(PictureWidth, 48), true);
}

// The README's nginx location, serving the store read-only under /camera/.
TEST_F(ViewerInBrowser, WorksFromAStaticServer) {
  if (!peers::PeerAvailable("nginx"))
    GTEST_SKIP() << "nginx is not installed";
  peers::ScratchDir Root("viewer-nginx");
  peers::NginxOptions Options;
  Options.ExtraServerConfig = "location /camera/ {\n  alias " + Store +
                              "/;\n  index index.html;\n  location ~ \\.js$ { expires -1; }\n}\n";
  auto Nginx = peers::StartNginx(Root.Path(), Options);
  Open("#20261024/100005", Nginx->Url("/camera/"));
  EXPECT_EQ(Shows("20261024/100005.jpg"), "20261024/100005.jpg");
  B().WaitFor("pics !== null");
  B().Key("ArrowRight");
  EXPECT_EQ(Shows("20261024/100006.jpg"), "20261024/100006.jpg");
  B().Eval("location.hash = '#20261024/100015'");
  EXPECT_TRUE(ShowsGap("Nothing was recorded"));
}

} // namespace
