#include "display/window/logs_tab.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "display/window/widget_text.h"
#include "display/window/window_headless.h"
#include "utils/runtime/log.h"

namespace display {
namespace {

TEST(LogsTab, RowColourIsChosenOnTheRawRowInLevelOrder) {
  struct Case {
    std::string row;
    Rgba color;
  } cases[] = {
      {"INFO then ERROR", DangerColor},
      {"WARN and INFO", kLogWarn},
      {"FATAL crash", kLogFatal},
      {"WARNING: disk", kLogWarn},
      {"INFORMATION", kLogInfo},
      {"an error in lower case", kLogPlain},
      {"", kLogPlain},
      // An escape sequence splitting the word hides it from the test, not from the reader.
      {"ER\x1B[0mROR", kLogPlain},
  };
  for (const Case& c : cases) EXPECT_EQ(LogRowColor(c.row), c.color) << c.row;
}

TEST(LogsTab, TerminalSequencesAreRemovedOnlyWhenTheyMatch) {
  const std::regex ansi(kAnsiPattern);
  struct Case {
    std::string raw, shown;
  } cases[] = {
      {"\x1B[32mready\x1B[0m", "ready"},
      {"\x1B[1;32mbold\x1B[K\x1B[2G!", "bold!"},
      {"\x1B[38;5;208morange", "\x1B[38;5;208morange"},  // three numbers: shown as text
      {"\x1B[123m", "\x1B[123m"},
      {"plain", "plain"},
      {"ER\x1B[0mROR", "ERROR"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripAnsi(ansi, c.raw), c.shown);
}

TEST(LogsTab, ItemsSplitAtEveryLineFeed) {
  EXPECT_EQ(SplitLogItems(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(SplitLogItems("a\nb\n"), (std::vector<std::string_view>{"a", "b", ""}));
  EXPECT_EQ(SplitLogItems("a"), (std::vector<std::string_view>{"a"}));
}

// The rows are the handed log's tail, or its matching lines, and follow a new generation or a
// changed filter at once although they are kept between frames.
TEST(LogsTab, KeptRowsFollowTheLogAndTheFilter) {
  auto lines = [](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += "line " + std::to_string(i) + "\n";
    return std::make_shared<const std::string>(text);
  };
  LogsTabState state;
  struct Step {
    const char* name;
    const char* filter;
    FrameLog log;
    std::size_t rows;
    std::string_view first;
  };
  const FrameLog first_log{7, lines(0, 600)};
  const Step steps[] = {
      {"tail", "", first_log, kLogTabPieces, "line 101"},
      {"unchanged", "", first_log, kLogTabPieces, "line 101"},
      {"filter typed", "line 59", first_log, 11, "line 59"},  // 59 and 590..599
      {"new generation", "line 59", {8, lines(0, 10)}, 0, ""},
      {"filter cleared", "", {8, lines(0, 10)}, 11, "line 0"},
      {"another log, same generation", "", {8, lines(5, 6)}, 2, "line 5"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::snprintf(state.filter, sizeof state.filter, "%s", step.filter);
    const std::vector<std::string_view>& rows = LogTabItems(state, step.log);
    ASSERT_EQ(rows.size(), step.rows);
    if (!rows.empty()) {
      EXPECT_EQ(rows.front(), step.first);
    }
    EXPECT_EQ(state.matches, step.filter[0] != '\0' ? step.rows : 0u);
  }
}

// Given 2000 log lines, the list keeps 500 items and lays out only the rows in view.
TEST(LogsTab, OnlyRowsInViewAreLaidOut) {
  for (int i = 0; i < 2000; ++i) utils::Log("line " + std::to_string(i));
  const std::string tail = utils::WindowLogTail(kLogTabPieces);
  const auto items = SplitLogItems(tail);
  ASSERT_EQ(items.size(), 500u);
  EXPECT_EQ(items[498], "line 1999");
  EXPECT_EQ(items[499], "");

  HeadlessWindow window;
  LogsTabState state;
  auto draw = [&](const Ui& ui) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("test");
    state.ml.scroll_to_end = true;
    renderLogsTab(ui, ImVec2(700, 500), items, state, "/logs");
    ImGui::End();
  };
  window.Frame(draw);
  window.Frame(draw);
  EXPECT_GT(state.ml.rows_drawn, 10);
  EXPECT_LT(state.ml.rows_drawn, 60);
  EXPECT_EQ(state.ml.first_row_drawn + state.ml.rows_drawn, 500);  // resting at the end
  EXPECT_FLOAT_EQ(state.ml.scroll_y, state.ml.scroll_max);
}

TEST(LogsTab, FastStripMatchesThePattern) {
  const std::regex ansi(kAnsiPattern);
  for (const char* raw : {"\x1B[32mready\x1B[0m", "\x1B[1;32mbold\x1B[K\x1B[2G!",
                          "\x1B[38;5;208morange", "\x1B[123m", "\x1B[1;234m", "\x1B[12;3K",
                          "\x1B[", "\x1B", "a\x1B\x1B[mb", "\x1B[;1m", "plain", "ER\x1B[0mROR"}) {
    EXPECT_EQ(StripAnsiCodes(raw), StripAnsi(ansi, raw)) << raw;
  }
}

// A headless Logs tab over the real window log, filtered through its box.
class LogsFilterTest : public ::testing::Test {
 protected:
  // The window log is one for the whole test program: each test logs lines of its own word.
  void SetUp() override {
    static int tests = 0;
    word_ = "zebra" + std::string(1, static_cast<char>('a' + tests++));
    upper_ = word_;
    for (char& c : upper_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ImGui::GetIO().KeyMap[ImGuiKey_Escape] = kEscape;
    for (const std::string& line :
         {"\x1B[32mINFO\x1B[0m " + upper_ + " job started", "\x1B[33mWARN\x1B[0m " + word_ + " disk",
          "plain " + upper_ + " line", word_.substr(0, 3) + "\x1B[0m" + word_.substr(3) + " split",
          std::string("unrelated")}) {
      utils::Log(line);
    }
    Frame();
    Frame();
  }

  void Frame() {
    window_.Frame([&](const Ui& ui) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("test");
      if (log_.generation != utils::WindowLogGeneration()) {
        log_.generation = utils::WindowLogGeneration();
        log_.text = std::make_shared<const std::string>(utils::WindowLogStr());
      }
      items_ = LogTabItems(state_, log_);
      if (state_.autoScrollCheckbox) state_.ml.scroll_to_end = true;
      renderLogsTab(ui, ImVec2(700, 500), items_, state_, "/logs");
      ImGui::End();
    });
  }

  static constexpr int kEscape = 27;
  std::string word_, upper_;
  HeadlessWindow window_;
  LogsTabState state_;
  FrameLog log_;
  std::vector<std::string_view> items_;
};

TEST_F(LogsFilterTest, NarrowsToMatchingLinesAndCountsThem) {
  struct Case {
    std::string filter;
    std::vector<std::string> shown;  // without colour sequences
  } cases[] = {
      {word_, {"INFO " + upper_ + " job started", "WARN " + word_ + " disk",
               "plain " + upper_ + " line", word_ + " split"}},
      {"info " + word_, {"INFO " + upper_ + " job started"}},  // across a removed sequence
      {"32m", {}},  // the sequences themselves are not text
      {"no such text anywhere", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::snprintf(state_.filter, sizeof state_.filter, "%s", c.filter.c_str());
    Frame();
    Frame();
    std::vector<std::string> shown;
    for (std::string_view item : items_) shown.push_back(StripAnsiCodes(item));
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(state_.matches, c.shown.size());
    EXPECT_TRUE(window_.Has("##log_filter_count"));
    // Auto-scroll rests at the end of the filtered list.
    if (!c.shown.empty()) {
      EXPECT_EQ(state_.ml.first_row_drawn + state_.ml.rows_drawn,
                static_cast<int>(c.shown.size()));
    }
  }
}

TEST_F(LogsFilterTest, TypedTextFiltersAndEscapeClearsIt) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = window_.rects().at("##log_filter").Center();
  Frame();
  io.MouseDown[0] = true;
  Frame();
  io.MouseDown[0] = false;
  Frame();
  for (char c : upper_) io.AddInputCharacter(static_cast<unsigned char>(c));
  Frame();
  Frame();
  EXPECT_EQ(state_.filter, upper_);
  EXPECT_EQ(state_.matches, 4u);

  io.KeysDown[kEscape] = true;
  Frame();
  io.KeysDown[kEscape] = false;
  Frame();
  EXPECT_STREQ(state_.filter, "");
  EXPECT_FALSE(window_.Has("##log_filter_count"));
  EXPECT_EQ(items_.back(), "");  // the log's tail again
}

TEST_F(LogsFilterTest, RightClickCopiesTheRowWithoutColourSequences) {
  std::snprintf(state_.filter, sizeof state_.filter, "%s", (upper_ + " job").c_str());
  Frame();
  Frame();
  ASSERT_EQ(items_.size(), 1u);
  ImGuiIO& io = ImGui::GetIO();
  const ItemRect list = window_.rects().at("##log_list");
  io.MousePos = ImVec2(list.min.x + 20, list.min.y + 5);
  Frame();
  io.MouseDown[1] = true;
  Frame();
  io.MouseDown[1] = false;
  Frame();
  EXPECT_EQ(state_.last_copied, "INFO " + upper_ + " job started");
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), "INFO " + upper_ + " job started");
}

// Coverage (sum of alpha) of `font`'s own glyph for the first character of `utf8` as drawn,
// -1 when the font has no glyph of its own for it (the toolkit would draw its fallback).
long GlyphInk(ImFont* font, const std::string& utf8) {
  std::size_t i = 0;
  const char32_t c = NextCodePoint(utf8, i);
  const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
  if (glyph == nullptr) return -1;
  unsigned char* alpha = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&alpha, &w, &h);
  long ink = 0;
  for (int y = static_cast<int>(glyph->V0 * h); y < static_cast<int>(glyph->V1 * h); ++y) {
    for (int x = static_cast<int>(glyph->U0 * w); x < static_cast<int>(glyph->U1 * w); ++x) {
      ink += alpha[y * w + x];
    }
  }
  return ink;
}

// Rows in scripts beyond the fixed ranges get their glyphs baked before the next frame: CJK
// and an emoji (beyond U+FFFF) from fontconfig's fallbacks, at the row size only.
TEST(LogsTab, CharactersOfVisibleRowsJoinTheAtlas) {
  const std::vector<std::string_view> items = {
      "\xE6\x9D\xB1\xE4\xBA\xAC", "\xD0\x9F\xD1\x80\xD0\xB8", "\xF0\x9F\x9A\x80 launch", ""};
  HeadlessWindow window;
  LogsTabState state;
  auto draw = [&](const Ui& ui) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("test");
    renderLogsTab(ui, ImVec2(700, 500), items, state, "/logs");
    ImGui::End();
  };
  ImFont* before = window.ui().Font(12);
  EXPECT_EQ(GlyphInk(before, "\xE6\x9D\xB1"), -1);  // not baked until drawn
  window.Frame(draw);
  window.Frame(draw);
  ImFont* row = window.ui().Font(12);
  for (const char* c : {"\xE6\x9D\xB1", "\xE4\xBA\xAC", "\xD0\x9F", "\xF0\x9F\x9A\x80"}) {
    EXPECT_GT(GlyphInk(row, c), 0) << c;
  }
  // Other sizes stay as they were: the atlas holds what is shown, where it is shown.
  EXPECT_EQ(GlyphInk(window.ui().Font(22), "\xE6\x9D\xB1"), -1);
}

}  // namespace
}  // namespace display
