#include "display/window/logs_tab.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <iterator>

#include "display/window/widget_text.h"
#include "utils/runtime/log.h"

namespace display {

std::vector<std::string_view> SplitLogItems(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      items.push_back(text.substr(start));
      return items;
    }
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

Rgba LogRowColor(std::string_view raw) {
  if (raw.find("ERROR") != std::string_view::npos) return DangerColor;
  if (raw.find("WARN") != std::string_view::npos) return kLogWarn;
  if (raw.find("INFO") != std::string_view::npos) return kLogInfo;
  if (raw.find("FATAL") != std::string_view::npos) return kLogFatal;
  return kLogPlain;
}

std::string StripAnsi(const std::regex& ansi, std::string_view raw) {
  // Most rows hold no escape at all; they skip the regular expression.
  if (raw.find('\x1B') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  std::regex_replace(std::back_inserter(out), raw.begin(), raw.end(), ansi, "");
  return out;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the sequence kAnsiPattern matches at the start of `s`, or 0. The digit groups are
// greedy with backtracking in the pattern, but the final letter is never a digit or ";", so the
// first complete parse is the only one.
std::size_t AnsiSequenceLength(std::string_view s) {
  if (s.size() < 3 || s[0] != '\x1B' || s[1] != '[') return 0;
  auto final_at = [&](std::size_t i) {
    return i < s.size() && (s[i] == 'm' || s[i] == 'G' || s[i] == 'K') ? i + 1 : 0;
  };
  auto digits_at = [&](std::size_t i) {  // 0, 1 or 2 digits, as many as there are
    std::size_t n = 0;
    while (n < 2 && i + n < s.size() && IsDigit(s[i + n])) ++n;
    return n;
  };
  const std::size_t first = digits_at(2);
  if (first == 0) return final_at(2);
  std::size_t i = 2 + first;
  if (i < s.size() && s[i] == ';') {
    const std::size_t second = digits_at(i + 1);
    if (second > 0) {
      if (const std::size_t end = final_at(i + 1 + second)) return end;
    }
  }
  return final_at(i);
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string StripAnsiCodes(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t esc = raw.find('\x1B', i);
    if (esc == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, esc - i));
    const std::size_t n = AnsiSequenceLength(raw.substr(esc));
    if (n == 0) out.push_back('\x1B');
    i = esc + std::max<std::size_t>(n, 1);
  }
  return out;
}

bool ContainsIgnoringCase(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  const char first = LowerAscii(needle[0]);
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (LowerAscii(text[i]) != first) continue;
    std::size_t k = 1;
    while (k < needle.size() && LowerAscii(text[i + k]) == LowerAscii(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

const std::vector<std::string_view>& LogTabItems(LogsTabState& state, const FrameLog& log) {
  const std::string_view needle(state.filter);
  if (state.rows_text == log.text && state.rows_generation == log.generation &&
      state.rows_filter == needle) {
    return state.rows;
  }
  state.rows_text = log.text;
  state.rows_generation = log.generation;
  state.rows_filter = needle;
  std::vector<std::string_view> all = SplitLogItems(*log.text);
  if (needle.empty()) {
    state.matches = 0;
    if (all.size() > kLogTabPieces) {
      all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(kLogTabPieces));
    }
    state.rows = std::move(all);
    return state.rows;
  }
  state.rows.clear();
  for (std::string_view line : all) {
    // Rows without an escape are searched in place; the others once stripped.
    const bool match = line.find('\x1B') == std::string_view::npos
                           ? ContainsIgnoringCase(line, needle)
                           : ContainsIgnoringCase(StripAnsiCodes(line), needle);
    if (match) state.rows.push_back(line);
  }
  state.matches = state.rows.size();
  return state.rows;
}

namespace {

// [SECTION] Toolbar: Auto-scroll, the filter box with its count, "Open Logs Folder"

// The checkbox at the start, vertically centred in a toolbar `toolbar_h` high.
void AutoScrollBox(const Ui& ui, ImVec2 origin, float toolbar_h, LogsTabState& state) {
  ImGui::PushFont(ui.Font(16));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ui.Dp(4), ui.Dp(4)));
  const float checkbox_h = ImGui::GetFrameHeight();
  ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + (toolbar_h - checkbox_h) / 2));
  // The box in the theme's contrast colour, its check mark in the contrast text colour; the
  // label in the text colour.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ToVec4(kContrastBg));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ToVec4(Shade(kContrastBg, 1.12f)));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ToVec4(Shade(kContrastBg, 0.85f)));
  ImGui::PushStyleColor(ImGuiCol_CheckMark, ToVec4(kContrastText));
  ImGui::PushStyleColor(ImGuiCol_Text, ToVec4(TextColor));
  ImGui::Checkbox("Auto-scroll", &state.autoScrollCheckbox);
  ui.Record("Auto-scroll");
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar();
  ImGui::PopFont();
}

// The filter box right of the last item, and its count of matching lines after it.
void FilterBox(const Ui& ui, ImVec2 origin, float toolbar_h, LogsTabState& state) {
  ImFont* filter_font = ui.Font(12);
  ImGui::PushFont(filter_font);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ui.Dp(6), ui.Dp(4)));
  const float filter_h = ImGui::GetFrameHeight();
  const float filter_x = ImGui::GetItemRectMax().x + ui.Dp(16);
  ImGui::SetCursorScreenPos(ImVec2(filter_x, origin.y + (toolbar_h - filter_h) / 2));
  ImGui::SetNextItemWidth(ui.Dp(220));
  if (state.focus_filter) {
    state.focus_filter = false;
    ImGui::SetKeyboardFocusHere();
  }
  ImGui::InputTextWithHint("##log_filter", "Filter", state.filter, sizeof state.filter);
  ui.Record("##log_filter");
  // Escape clears the filter, from the box or anywhere in the window.
  if (state.filter[0] != '\0' && ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows) &&
      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    state.filter[0] = '\0';
    state.matches = 0;
    ImGui::ClearActiveID();
  }
  if (state.filter[0] != '\0') {
    const std::string count = std::to_string(state.matches) +
                              (state.matches == 1 ? " matching line" : " matching lines");
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetItemRectMax().x + ui.Dp(10),
                                     origin.y + (toolbar_h - filter_font->FontSize) / 2));
    ImGui::TextUnformatted(count.c_str());
    ui.Record("##log_filter_count");
  }
  ImGui::PopStyleVar();
  ImGui::PopFont();
}

// Returns the toolbar's height.
float Toolbar(const Ui& ui, ImVec2 origin, float width, LogsTabState& state) {
  const ButtonStyle button_style{11, Weight::kRegular, TextColor, kQuietButtonBg, 6, 8};
  const ImVec2 button_size = ButtonSize(ui, "Open Logs Folder", button_style);
  ImGui::PushFont(ui.Font(16));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ui.Dp(4), ui.Dp(4)));
  const float toolbar_h = std::max(ImGui::GetFrameHeight(), button_size.y);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  AutoScrollBox(ui, origin, toolbar_h, state);
  FilterBox(ui, origin, toolbar_h, state);
  if (DrawButton(ui, "Open Logs Folder", "Open Logs Folder",
                 ImVec2(origin.x + width - button_size.x,
                        origin.y + (toolbar_h - button_size.y) / 2),
                 button_style)) {
    state.button.Click();
  }
  return toolbar_h;
}

// [SECTION] The list

// One row: its text without colour sequences in its level's colour; a right click copies it.
void LogRow(const Ui& ui, ImFont* font, std::string_view raw, LogsTabState& state) {
  const std::string text = StripAnsi(state.ansiRegex, raw);
  const std::string shown = ui.Shown(font, text);
  ImGui::PushStyleColor(ImGuiCol_Text, ToVec4(LogRowColor(raw)));
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  ImGui::PopStyleColor();
  // Text items take no clicks themselves; the row's rectangle does. The clipboard gets the
  // row's own characters, not what stands in for them on screen.
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Right) && ImGui::IsItemHovered()) {
    state.last_copied = ClipboardText(text);
    ImGui::SetClipboardText(state.last_copied.c_str());
  }
}

// The rows inside [list_min, list_max], only the visible ones laid out.
void LogList(const Ui& ui, ImVec2 list_min, ImVec2 list_max,
             const std::vector<std::string_view>& items, LogsTabState& state) {
  ImGui::GetWindowDrawList()->AddRectFilled(list_min, list_max, ToU32(kLogListBg));
  ImFont* row_font = ui.Font(12);
  const float row_h = row_font->FontSize + ui.Dp(2);
  const ImVec2 inner_min(list_min.x + ui.Dp(10), list_min.y + ui.Dp(5));
  const ImVec2 inner_size(std::max(1.f, list_max.x - list_min.x - ui.Dp(20)),
                          std::max(1.f, list_max.y - list_min.y - ui.Dp(10)));
  // The content height is known before the rows are drawn, so resting at the end is exact
  // in this very frame, new lines included.
  const float content_h = row_h * static_cast<float>(items.size());
  ImGui::SetNextWindowContentSize(ImVec2(0, content_h));
  if (state.ml.scroll_to_end) ImGui::SetNextWindowScroll(ImVec2(-1, content_h));
  state.ml.scroll_to_end = false;
  ImGui::SetCursorScreenPos(inner_min);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ui.Dp(2)));
  ImGui::BeginChild("##log_list", inner_size, false, ImGuiWindowFlags_NoMove);
  ui.Record("##log_list");
  ImGui::PushFont(row_font);
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(items.size()), row_h);
  state.ml.first_row_drawn = -1;
  state.ml.rows_drawn = 0;
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      if (state.ml.first_row_drawn < 0) state.ml.first_row_drawn = i;
      ++state.ml.rows_drawn;
      LogRow(ui, row_font, items[static_cast<std::size_t>(i)], state);
    }
  }
  clipper.End();
  state.ml.scroll_y = ImGui::GetScrollY();
  state.ml.scroll_max = ImGui::GetScrollMaxY();
  ImGui::PopFont();
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

}  // namespace

void renderLogsTab(const Ui& ui, ImVec2 size, const std::vector<std::string_view>& items,
                   LogsTabState& state, const std::string& log_location) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float toolbar_h = Toolbar(ui, origin, size.x, state);

  // Footer at the bottom, the list filling what lies between.
  const float footer_h = ui.Font(10)->FontSize;
  const float list_top = origin.y + toolbar_h + ui.Dp(10);
  const float list_bottom = origin.y + size.y - footer_h - ui.Dp(5);
  const ImVec2 list_min(origin.x, list_top);
  const ImVec2 list_max(origin.x + size.x, std::max(list_top, list_bottom));
  DrawText(ui, ImVec2(origin.x, list_max.y + ui.Dp(5)), 10, Weight::kRegular, kFooterText,
           "Location: " + log_location);
  LogList(ui, list_min, list_max, items, state);
}

}  // namespace display
