#include "display/window/logs_tab.h"

#include <gtest/gtest.h>

#include <string>

#include "display/window/window_headless.h"
#include "utils/log.h"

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
    renderLogsTab(ui, ImVec2(700, 500), items, state);
    ImGui::End();
  };
  window.Frame(draw);
  window.Frame(draw);
  EXPECT_GT(state.ml.rows_drawn, 10);
  EXPECT_LT(state.ml.rows_drawn, 60);
  EXPECT_EQ(state.ml.first_row_drawn + state.ml.rows_drawn, 500);  // resting at the end
  EXPECT_FLOAT_EQ(state.ml.scroll_y, state.ml.scroll_max);
}

}  // namespace
}  // namespace display
