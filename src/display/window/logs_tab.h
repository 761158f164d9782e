#pragma once
// The Logs tab: the last lines of the window log as a scrolling list, each row coloured by the
// level word it holds and shown without terminal colour sequences, under an Auto-scroll checkbox,
// a filter box with its count of matching lines and an "Open Logs Folder" button, above a footer
// naming the logs folder. While the filter holds text the list shows every line of the whole
// window log that contains it; a right click on a row copies the row's text to the clipboard.
//
// State lives per window (LogsTabState, made afresh with each window). Threads: the window's
// frame loop only.

#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "display/window/config_form.h"
#include "display/window/frame_inputs.h"
#include "display/window/window_theme.h"
#include "display/window/window_ui.h"

namespace display {

// Rows of the window log taken for one frame: 500 pieces, so 499 lines and the empty piece.
inline constexpr std::size_t kLogTabPieces = 500;

// Escape, "[", optionally one or two digits with optionally ";" and one or two more, then m, G or K.
inline constexpr const char* kAnsiPattern = "\x1B\\[([0-9]{1,2}(;[0-9]{1,2})?)?[mGK]";

// The list's state (`ml`): ImGui keeps the scroll offset itself; these carry the frame's wish
// to rest at the end and what the list showed, for the window's tests.
struct listStruct {
  bool scroll_to_end = false;
  float scroll_y = 0;      // after the last frame that drew the list
  float scroll_max = 0;
  int first_row_drawn = -1;  // first row laid out in the last frame
  int rows_drawn = 0;        // rows coloured and laid out in the last frame
};

struct LogsTabState {
  bool autoScrollCheckbox = true;
  // The filter box's text (ASCII letters match in either case); empty shows the log's tail.
  char filter[256] = {};
  bool focus_filter = false;  // Ctrl+F: the filter takes the keyboard when next drawn
  std::size_t matches = 0;       // lines the filter matched in the last frame
  std::string last_copied;       // the text the last right click put on the clipboard
  Clickable button;  // "Open Logs Folder"
  listStruct ml;
  std::regex ansiRegex{kAnsiPattern};
  // The rows of the last frame (views into `rows_text`), made again only when the log's
  // generation or the filter changed: an idle window splits and searches nothing.
  std::vector<std::string_view> rows;
  std::shared_ptr<const std::string> rows_text;
  std::uint64_t rows_generation = 0;
  std::string rows_filter;
};

// Splits at every "\n": k line feeds give k + 1 pieces, the empty text one empty piece.
std::vector<std::string_view> SplitLogItems(std::string_view text);
// First match of ERROR, WARN, INFO, FATAL (case-sensitive) on the raw row decides the colour.
Rgba LogRowColor(std::string_view raw);
// The row without the sequences `ansi` matches.
std::string StripAnsi(const std::regex& ansi, std::string_view raw);
// The same as StripAnsi with kAnsiPattern, without a regular expression: the filter runs it on
// every line of the log in one frame.
std::string StripAnsiCodes(std::string_view raw);
// Whether `text` contains `needle`, ASCII letters compared without case.
bool ContainsIgnoringCase(std::string_view text, std::string_view needle);

// The rows the tab shows this frame: with no filter, the last kLogTabPieces pieces of `log`;
// with one, every line of it whose text without colour sequences contains the filter (also
// counted in state.matches). Kept in `state` (state.rows) and reused while neither the log's
// generation nor the filter changed.
const std::vector<std::string_view>& LogTabItems(LogsTabState& state, const FrameLog& log);

// Lays the tab out in the current ImGui window at the cursor, `size` pixels large, the footer
// naming `log_location`. Clicks on the button are queued in state.button for the frame loop.
void renderLogsTab(const Ui& ui, ImVec2 size, const std::vector<std::string_view>& items,
                   LogsTabState& state, const std::string& log_location);

}  // namespace display
