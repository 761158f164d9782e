// The real window on a private X server draws characters of other scripts with their glyphs:
// a CJK and a Cyrillic config value, and an emoji (beyond U+FFFF) in a log row. Each is compared
// with the same place drawn with a character no font has (so the toolkit's replacement glyph),
// as a missing glyph would be drawn: the two must differ, and nothing else on screen may.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "display/window/config_form.h"
#include "display/window/window.h"
#include "display/window/window_control.h"
#include "display/window/local_source.h"
#include "testing/xvfb.h"
#include "utils/runtime/log.h"
#include "utils/runtime/settings.h"
#include "testing/node_settings.h"
#include "testing/test_util.h"

namespace display {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 900;
// U+10FFFD: a private-use character no installed face draws.
const std::string kNoGlyph = "\xF4\x8F\xBF\xBD";

struct Shot {
  std::vector<unsigned char> rgb;
  bool operator==(const Shot&) const = default;
  const unsigned char* At(int x, int y) const {
    return &rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3];
  }
};

Shot TakeShot(const std::string& dir) {
  const std::string path = dir + "/shot.rgb";
  std::filesystem::remove(path);
  const std::string command = "import -silent -window root -depth 8 RGB:" + path;
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  return Shot{std::vector<unsigned char>(bytes.begin(), bytes.end())};
}

// The screen once two shots in a row agree (the window has drawn, fonts added and redrawn).
Shot SettledShot(const std::string& dir) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  Shot last = TakeShot(dir);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(300ms);
    Shot next = TakeShot(dir);
    if (next == last && next.rgb.size() == std::size_t{kWidth} * kHeight * 3) return next;
    last = std::move(next);
  }
  return {};
}

// Rows (y) where the two shots differ.
std::vector<int> DifferingRows(const Shot& a, const Shot& b) {
  std::vector<int> rows;
  for (int y = 0; y < kHeight; ++y) {
    if (std::memcmp(a.At(0, y), b.At(0, y), kWidth * 3) != 0) rows.push_back(y);
  }
  return rows;
}

class WindowTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ASSERT_FALSE(node_.root().empty());
    root_ = node_.root();
  }

  // A window on the Configuration tab over a config with these two texts, photographed.
  Shot ConfigShot(const std::string& name, const std::string& url) {
    std::ofstream(utils::Settings().ModuleConfigPath, std::ios::trunc)
        << R"({"nodeName":")" << name << R"(","serverURL":")" << url << R"("})";
    auto window = std::async(std::launch::async, RunLocalWindow, WindowTab::kConfiguration);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!IsWindowShowing() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    Shot shot = SettledShot(root_);
    CloseWindow();
    window.wait();
    return shot;
  }

  testkit::Xvfb xvfb_{"1280x900x24", "96"};
  testkit::NodeSettingsFolder node_;
  std::string root_;
};

TEST_F(WindowTextTest, CjkAndCyrillicValuesAreDrawnWithGlyphs) {
  const std::string cjk = "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x83\x8E\xE3\x83\xBC\xE3\x83\x89";
  const std::string cyrillic = "\xD0\xA3\xD0\xB7\xD0\xB5\xD0\xBB";
  std::string no_cjk, no_cyrillic;
  for (int i = 0; i < 5; ++i) no_cjk += kNoGlyph;
  for (int i = 0; i < 4; ++i) no_cyrillic += kNoGlyph;
  const Shot both = ConfigShot(cjk, cyrillic);
  const Shot cjk_missing = ConfigShot(no_cjk, cyrillic);
  const Shot cyrillic_missing = ConfigShot(cjk, no_cyrillic);
  ASSERT_FALSE(both.rgb.empty());
  ASSERT_FALSE(cjk_missing.rgb.empty());
  ASSERT_FALSE(cyrillic_missing.rgb.empty());
  // Only the one field's line differs, and it does.
  const std::vector<int> cjk_rows = DifferingRows(both, cjk_missing);
  const std::vector<int> cyrillic_rows = DifferingRows(both, cyrillic_missing);
  ASSERT_FALSE(cjk_rows.empty()) << "CJK drawn as the missing glyph";
  ASSERT_FALSE(cyrillic_rows.empty()) << "Cyrillic drawn as the missing glyph";
  EXPECT_LT(cjk_rows.back() - cjk_rows.front(), 40);
  EXPECT_LT(cyrillic_rows.back() - cyrillic_rows.front(), 40);
  EXPECT_LT(cjk_rows.back(), cyrillic_rows.front());  // nodeName is the row above serverURL
}

// Two log rows alike but for their characters: "WARN" colours both, other rows are grey. The
// row with the emoji must not look like the row with characters no font has.
TEST_F(WindowTextTest, EmojiInALogRowIsDrawnWithItsGlyph) {
  std::ofstream(utils::Settings().ModuleConfigPath) << "{}";
  for (int i = 0; i < 60; ++i) utils::Log("filler " + std::to_string(i));
  const std::string rocket = "\xF0\x9F\x9A\x80";
  utils::Log("WARN " + rocket + rocket + rocket);
  utils::Log("WARN " + kNoGlyph + kNoGlyph + kNoGlyph);
  auto window = std::async(std::launch::async, RunLocalWindow, WindowTab::kLogs);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!IsWindowShowing() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const Shot shot = SettledShot(root_);
  CloseWindow();
  window.wait();
  ASSERT_FALSE(shot.rgb.empty());
  // Warm pixels (the WARN colour and its blends), by row, in the lower half: the two rows.
  auto warm = [](const unsigned char* p) { return p[0] > p[2] + 60 && p[1] > p[2] + 30; };
  std::vector<int> rows;
  for (int y = kHeight / 3; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (warm(shot.At(x, y))) {
        rows.push_back(y);
        break;
      }
    }
  }
  ASSERT_FALSE(rows.empty());
  // Split into two bands at the gap between them.
  std::vector<std::vector<int>> bands(1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0 && rows[i] != rows[i - 1] + 1) bands.emplace_back();
    bands.back().push_back(rows[i]);
  }
  ASSERT_EQ(bands.size(), 2u);
  // The reference row lies one row pitch below. The pitch comes from the top of "WARN" (the
  // first 20 pixels of warm ink) in each band, which the two rows share; "WARN" must then match
  // pixel for pixel (the rows are aligned), and the rest of the row must not.
  int left = kWidth, right = 0;
  for (const auto& band : bands) {
    for (int y : band) {
      for (int x = 0; x < kWidth; ++x) {
        if (warm(shot.At(x, y))) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    }
  }
  const int prefix_end = left + 20;
  ASSERT_GT(right, prefix_end);
  auto prefix_top = [&](const std::vector<int>& band) {
    for (int y : band) {
      for (int x = left; x < prefix_end; ++x) {
        if (warm(shot.At(x, y))) return y;
      }
    }
    return -1;
  };
  const std::vector<int>& ref = bands[1];
  const int pitch = prefix_top(bands[1]) - prefix_top(bands[0]);
  ASSERT_GT(pitch, 0);
  bool prefix_same = true, rest_same = true;
  for (int y = ref.front() - 3; y <= ref.back() + 3; ++y) {
    for (int x = left; x <= right; ++x) {
      const bool same = std::memcmp(shot.At(x, y), shot.At(x, y - pitch), 3) == 0;
      (x < prefix_end ? prefix_same : rest_same) &= same;
    }
  }
  EXPECT_TRUE(prefix_same) << "the two rows are not aligned";
  EXPECT_FALSE(rest_same) << "the emoji is drawn as the missing glyph";
}

}  // namespace
}  // namespace display
