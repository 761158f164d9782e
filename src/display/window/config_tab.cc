// The Configuration tab.
//
// Index of this file:
// - [SECTION] Clicks: the last frame's clicks as intents and the form's own edits
// - [SECTION] Layout pieces: waiting screen, notices, buttons, status line, boxes and icons
// - [SECTION] Field rows: one row per catalogue field, with its notes
// - RenderConfigTabContent

#include "display/window/config_tab.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <string>

#include "display/window/text_editor.h"
#include "display/window/widget_text.h"
#include "utils/supervision/config_watch.h"
#include "utils/runtime/log.h"

namespace display {

using config::FieldKind;

namespace {

// [SECTION] Clicks

// The clicks of the last frame: saving and opening become intents for the caller; the form's
// own edits (rows, a secret shown) happen here.
void HandleClicks(ConfigFormState& form, WindowIntents& intents) {
  // Clicks were recorded by Click() while the previous frame was drawn. Saving and opening the
  // folder only set intents here; the caller does the work.
  if (form.saveButton.Clicked()) intents.save = true;
  if (form.openConfigFolderButton.Clicked()) intents.open_configs_folder = true;
  if (form.saveRestartButton.Clicked()) intents.save_and_restart = true;
  if (form.addPathTranslatorBtn.Clicked()) form.AddPathTranslatorRow();
  // Every row whose X was clicked is removed here, between frames. Removing during drawing would
  // invalidate the row being iterated.
  std::erase_if(form.pathTranslators,
                [](PathTranslatorState& row) { return row.RemoveBtn.Clicked(); });
  // Visibility is flipped even for a key with no editor or stored secret; only the text swap needs
  // both.
  for (auto& [key, button] : form.toggleButtons) {
    if (!button.Clicked()) continue;
    const bool visible = !form.secretVisible[key];
    form.secretVisible[key] = visible;
    auto editor = form.fields.find(key);
    auto secret = form.secretValues.find(key);
    if (editor == form.fields.end() || secret == form.secretValues.end()) continue;
    // Shown means the editor gets the real value. Hidden means it gets the mask, for example eight
    // bullets plus "89" for "0123456789". An empty secret leaves the editor text unchanged.
    if (visible) {
      editor->second.text = secret->second;
    } else if (!secret->second.empty()) {
      editor->second.text = maskSecret(secret->second);
    }
  }
}

// The stored secret follows what the editor holds: typed text while shown; while hidden a text
// that is not the mask (it can only come from outside the editor) without its bullets.
void SyncSecret(ConfigFormState& form, const std::string& key, TextEditor& editor) {
  // Only keys that have a stored secret are synced.
  auto secret = form.secretValues.find(key);
  if (secret == form.secretValues.end()) return;
  const std::string& t = editor.text;
  if (form.secretVisible[key]) {
    // An emptied editor does not change the stored value while it is shown.
    if (t != secret->second && !t.empty()) secret->second = t;
  } else if (t != maskSecret(secret->second)) {
    std::string cleaned;
    for (std::size_t i = 0; i < t.size();) {
      // A three-byte match with kBullet is skipped whole; every other byte is copied one at a
      // time.
      if (t.compare(i, 3, kBullet) == 0) {
        i += 3;
      } else {
        cleaned += t[i++];
      }
    }
    secret->second = std::move(cleaned);
  }
}

// [SECTION] Layout pieces

void WaitingScreen(const Ui& ui, ImVec2 origin, ImVec2 size) {
  const char* title = "Loading configuration...";
  // ConfigPollMaxAttempts is shown as a number of seconds.
  const std::string detail = "Waiting for config file to be created (up to " +
                             std::to_string(utils::ConfigPollMaxAttempts) + " seconds)";
  const ImVec2 title_size = TextSize(ui.Font(16, Weight::kBold), title);
  const ImVec2 detail_size = TextSize(ui.Font(12), detail);
  const float height = title_size.y + ui.Dp(10) + detail_size.y;
  // The two lines are centred as one block. The clamp keeps the block from starting above the
  // origin when the area is shorter than the text.
  const float top = origin.y + std::max(0.f, (size.y - height) / 2);
  DrawText(ui, ImVec2(origin.x + (size.x - title_size.x) / 2, top), 16, Weight::kBold, TextColor,
           title);
  DrawText(ui, ImVec2(origin.x + (size.x - detail_size.x) / 2, top + title_size.y + ui.Dp(10)),
           12, Weight::kRegular, kSecondaryText, detail);
}

// Returns the height used.
float MissingFileNotice(const Ui& ui, ImVec2 origin) {
  const char* title = "Config file not found";
  const char* body = "Using default values. Check the Logs tab for any startup errors.";
  const ImVec2 title_size = TextSize(ui.Font(13, Weight::kBold), title);
  const ImVec2 body_size = TextSize(ui.Font(11), body);
  // The notice is inset 12 dp, and its background spans the wider of the two texts.
  const ImVec2 min(origin.x + ui.Dp(12), origin.y + ui.Dp(12));
  const ImVec2 max(min.x + std::max(title_size.x, body_size.x),
                   min.y + title_size.y + ui.Dp(5) + body_size.y);
  ImGui::GetWindowDrawList()->AddRectFilled(min, max, ToU32(kNoticeBg));
  DrawText(ui, min, 13, Weight::kBold, kNoticeTitle, title);
  DrawText(ui, ImVec2(min.x, min.y + title_size.y + ui.Dp(5)), 11, Weight::kRegular, kNoticeBody,
           body);
  // Returns the box's bottom relative to the origin, plus the 12 dp inset below and a 15 dp gap.
  // For example, with 1 dp = 1 px, a title 15 high and a body 13 high, the box bottom is
  // 12+15+5+13 = 45, so 72 is returned.
  return (max.y - origin.y) + ui.Dp(12) + ui.Dp(15);
}

// Said in place of silently showing defaults: the file is there, but what it holds is unknown
// to the form. Returns the height used.
float UnreadableFileNotice(const Ui& ui, ImVec2 origin, float width, const std::string& error) {
  const char* title = "Config file could not be read";
  ImFont* title_font = ui.Font(13, Weight::kBold);
  ImFont* body_font = ui.Font(11);
  const std::string shown = UnreadableNoticeBody(error);
  // The shown text is passed to the font set, when there is one, before it is measured.
  if (ui.fonts != nullptr) ui.fonts->Need(body_font, shown);
  // The wrap width is the panel width less 12 dp on each side, kept at least 1.
  const float wrap = std::max(1.f, width - ui.Dp(24));
  const ImVec2 title_size = TextSize(title_font, title);
  // The body is measured with the same wrap width it is drawn with, so the background covers every
  // wrapped line.
  const ImVec2 body_size = body_font->CalcTextSizeA(body_font->FontSize, FLT_MAX, wrap,
                                                    shown.data(), shown.data() + shown.size());
  const ImVec2 min(origin.x + ui.Dp(12), origin.y + ui.Dp(12));
  const ImVec2 max(min.x + std::max(title_size.x, body_size.x),
                   min.y + title_size.y + ui.Dp(5) + body_size.y);
  ImGui::GetWindowDrawList()->AddRectFilled(min, max, ToU32(kNoticeBg));
  DrawText(ui, min, 13, Weight::kBold, kNoticeTitle, title);
  ImGui::GetWindowDrawList()->AddText(body_font, body_font->FontSize,
                                      ImVec2(min.x, min.y + title_size.y + ui.Dp(5)),
                                      ToU32(kNoticeBody), shown.data(),
                                      shown.data() + shown.size(), wrap);
  // Text drawn straight onto the draw list creates no ImGui item. The Dummy adds one over the box
  // so it can be recorded.
  ImGui::SetCursorScreenPos(min);
  ImGui::Dummy(ImVec2(max.x - min.x, max.y - min.y));
  ui.Record("unreadable_notice");
  return (max.y - origin.y) + ui.Dp(12) + ui.Dp(15);
}

const ButtonStyle kSaveStyle{12, Weight::kBold, kWhite, PrimaryColor, 6, 8};
const ButtonStyle kSaveRestartStyle{12, Weight::kBold, kWhite, kSaveRestartBg, 6, 8};
const ButtonStyle kOpenFolderStyle{12, Weight::kRegular, TextColor, kQuietButtonBg, 6, 8};
const ButtonStyle kToggleStyle{10, Weight::kRegular, kWhite, PrimaryColor, 4, 4};
const ButtonStyle kRemoveStyle{10, Weight::kRegular, kWhite, DangerColor, 4, 4};
const ButtonStyle kAddStyle{12, Weight::kRegular, kWhite, PrimaryColor, 4, 4};

// Right-aligns the three buttons and returns the tallest one's height.
float ButtonRow(const Ui& ui, ImVec2 origin, float width, ConfigFormState& form) {
  struct Entry {
    const char* label;
    const ButtonStyle* style;
    Clickable* click;
  } entries[] = {{"Save", &kSaveStyle, &form.saveButton},
                 {"Save & Restart", &kSaveRestartStyle, &form.saveRestartButton},
                 {"Open Configs Folder", &kOpenFolderStyle, &form.openConfigFolderButton}};
  // Each button's width plus 10 dp is summed, the last one included, which leaves a 10 dp gap at
  // the right edge. When the buttons are wider than the panel, they start at the origin.
  float total = 0;
  float height = 0;
  for (const Entry& e : entries) {
    const ImVec2 s = ButtonSize(ui, e.label, *e.style);
    total += s.x + ui.Dp(10);
    height = std::max(height, s.y);
  }
  float x = origin.x + std::max(0.f, width - total);
  for (const Entry& e : entries) {
    // A click only marks the form's Clickable. HandleClicks acts on it at the start of the next
    // frame.
    if (DrawButton(ui, e.label, e.label, ImVec2(x, origin.y), *e.style)) e.click->Click();
    x += ButtonSize(ui, e.label, *e.style).x + ui.Dp(10);
  }
  return height;
}

// A message that fits sits at the end of the row, under the buttons; a longer one (an error
// naming two paths) wraps within the panel rather than running off its edge.
float StatusLineRow(const Ui& ui, ImVec2 origin, float width, const StatusLine& status) {
  // An empty status still reserves 10 dp, so the field list does not jump up.
  if (status.msg.empty()) return ui.Dp(10);
  ImFont* font = ui.Font(11);
  const std::string shown = ui.Shown(font, status.msg);
  const float wrap = std::max(1.f, width);
  const ImVec2 s = font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap, shown.data(),
                                       shown.data() + shown.size());
  // The text is right-aligned when it fits on one line. Once it wraps, the clamp starts it at the
  // left edge.
  ImGui::GetWindowDrawList()->AddText(
      font, font->FontSize, ImVec2(origin.x + std::max(0.f, width - s.x), origin.y + ui.Dp(10)),
      ToU32(status.color), shown.data(), shown.data() + shown.size(), wrap);
  ImGui::SetCursorScreenPos(ImVec2(origin.x + std::max(0.f, width - s.x), origin.y + ui.Dp(10)));
  ImGui::Dummy(s);
  ui.Record("status");
  // Returns 10 dp above, the wrapped text height and 10 dp below.
  return ui.Dp(10) + s.y + ui.Dp(10);
}

// Style of the window's single-line editors: the frame is the input box itself (1 dp border,
// 8 dp inside it), so a click anywhere in the box focuses the editor.
struct EditorStyle {
  // Pushes one font, three style vars and six colours, and the destructor pops exactly those
  // counts, so any added push needs a matching pop. The 9 dp padding is the 1 dp border plus 8 dp
  // inside. Unframed, the editor has no padding, border or background, for drawing inside a
  // DrawBox.
  explicit EditorStyle(const Ui& ui, bool framed = true) {
    ImGui::PushFont(ui.Font(16));
    const float pad = framed ? ui.Dp(9) : 0;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(pad, pad));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, framed ? ui.Dp(1) : 0);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0);
    const ImVec4 bg = framed ? ToVec4(kInputBg) : ImVec4(0, 0, 0, 0);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, bg);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, bg);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, bg);
    ImGui::PushStyleColor(ImGuiCol_Border, ToVec4(kBorderColor));
    ImGui::PushStyleColor(ImGuiCol_Text, ToVec4(TextColor));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, ToVec4(kHintText));
  }
  ~EditorStyle() {
    ImGui::PopStyleColor(6);
    ImGui::PopStyleVar(3);
    ImGui::PopFont();
  }
  // Copying is deleted so no second destructor pops the same stack twice.
  EditorStyle(const EditorStyle&) = delete;
  EditorStyle& operator=(const EditorStyle&) = delete;
};

// The font height, plus 9 dp frame padding above and below, plus the 2 dp margin above and below.
// At 16 px and 1 dp = 1 px, that is 38.
float EditorBoxHeight(const Ui& ui) { return ui.Font(16)->FontSize + ui.Dp(18) + ui.Dp(4); }

// An editor in its input box at `pos` (the box's 2 dp margin included).
void BoxedEditor(const Ui& ui, std::string_view name, ImVec2 pos, float width, const char* hint,
                 TextEditor& editor) {
  EditorStyle style(ui);
  // The editor sits inside the 2 dp margin, and its width loses 2 dp on each side.
  ImGui::SetCursorScreenPos(ImVec2(pos.x + ui.Dp(2), pos.y + ui.Dp(2)));
  ImGui::SetNextItemWidth(std::max(1.f, width - ui.Dp(4)));
  // The "##" prefix gives the widget an ID with no visible label.
  const std::string id = "##" + std::string(name);
  ExactInputText(ui, id.c_str(), hint, editor, 0);
  ui.Record(name);
}

// A box (2 dp margin, 1 dp border, input background) whose content starts 8 dp inside.
ImVec2 DrawBox(const Ui& ui, ImVec2 pos, ImVec2 size) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 min(pos.x + ui.Dp(2), pos.y + ui.Dp(2));
  const ImVec2 max(pos.x + size.x - ui.Dp(2), pos.y + size.y - ui.Dp(2));
  draw->AddRectFilled(min, max, ToU32(kInputBg));
  draw->AddRect(min, max, ToU32(kBorderColor), 0, 0, ui.Dp(1));
  // Returns where the content starts: 2 dp margin, then 9 dp for the 1 dp border and 8 dp inside.
  return ImVec2(min.x + ui.Dp(9), min.y + ui.Dp(9));
}

// The same 2+1+8 dp on both sides, so 22 dp in total, matching DrawBox's content offset.
float BoxPadding(const Ui& ui) { return ui.Dp(2 + 1 + 8) * 2; }

// Checkbox and radio icons are 26 dp and follow the material outline icons in the text colour:
// an empty outline, a filled box with a check, a ring with a dot.
struct IconStyle {
  enum Kind { kCheckbox, kRadio };
  // The frame padding makes the icon frame 26 dp square around the font. For example, a 16 px font
  // at 1 dp = 1 px gets 5 px padding on each side. Only a checked checkbox is filled; otherwise
  // the frame is transparent with faint hover and active tints. The push and pop counts must
  // match, as in EditorStyle.
  IconStyle(const Ui& ui, int sp, Kind kind, bool chosen) {
    ImFont* font = ui.Font(sp);
    ImGui::PushFont(font);
    const float pad = std::max(0.f, (ui.Dp(26) - font->FontSize) / 2);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(pad, pad));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, ui.Dp(2));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, ui.Dp(3));
    const bool filled = chosen && kind == kCheckbox;
    const ImVec4 fill = filled ? ToVec4(TextColor) : ImVec4(0, 0, 0, 0);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, fill);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, filled ? fill : ImVec4(1, 1, 1, 0.08f));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, filled ? fill : ImVec4(1, 1, 1, 0.16f));
    ImGui::PushStyleColor(ImGuiCol_Border, ToVec4(TextColor));
    // The check mark is drawn in the input background colour so it shows against the filled box.
    // The radio dot uses the text colour.
    ImGui::PushStyleColor(ImGuiCol_CheckMark, kind == kCheckbox ? ToVec4(kInputBg)
                                                                 : ToVec4(TextColor));
    ImGui::PushStyleColor(ImGuiCol_Text, ToVec4(TextColor));
  }
  ~IconStyle() {
    ImGui::PopStyleColor(6);
    ImGui::PopStyleVar(3);
    ImGui::PopFont();
  }
  IconStyle(const IconStyle&) = delete;
  IconStyle& operator=(const IconStyle&) = delete;
};

// [SECTION] Field rows

float ControlHeight(const Ui& ui, const config::ConfigField& field, const ConfigFormState& form) {
  // Must agree with what Control and PathTranslatorEditor draw, since FieldList sizes each row
  // from this value before drawing it.
  if (field.Type == FieldKind::kPathTranslators) {
    // Each translator row is an editor box plus 5 dp above and 5 dp below. After the rows come 5
    // dp and the "+" button.
    const float row = EditorBoxHeight(ui) + ui.Dp(10);
    return row * static_cast<float>(form.pathTranslators.size()) + ui.Dp(5) +
           ButtonSize(ui, "+", kAddStyle).y;
  }
  if (field.Type == FieldKind::kBool) return BoxPadding(ui) + ui.Dp(26);
  if (field.Type == FieldKind::kEnum) {
    // One 26 dp line per option, with at least one line so an enum with no options still gets a
    // box.
    return BoxPadding(ui) + ui.Dp(26) * static_cast<float>(std::max<std::size_t>(
                                            1, field.Options.size()));
  }
  if (field.Secret) {
    // The secret row is as tall as the larger of the editor font and the toggle button, plus box
    // padding.
    return BoxPadding(ui) +
           std::max(ui.Font(16)->FontSize, ButtonSize(ui, "Show/Edit", kToggleStyle).y);
  }
  return EditorBoxHeight(ui);
}

void PathTranslatorEditor(const Ui& ui, ImVec2 pos, float width, ConfigFormState& form) {
  const float x_width = ButtonSize(ui, "X", kRemoveStyle).x;
  // Two equal cells share what is left after a 5 dp gap between them, 5 dp before the X button,
  // the X button itself and 15 dp at the right. The width is kept at least 1.
  const float cell = std::max(1.f, (width - ui.Dp(5) - ui.Dp(5) - x_width - ui.Dp(15)) / 2);
  const float box_h = EditorBoxHeight(ui);
  float y = pos.y;
  for (std::size_t i = 0; i < form.pathTranslators.size(); ++i) {
    PathTranslatorState& row = form.pathTranslators[i];
    const std::string index = std::to_string(i);
    // Widget IDs are scoped by the row's own id and not its position, so editor state stays with
    // its row when an earlier row is removed.
    ImGui::PushID(static_cast<int>(row.id));
    y += ui.Dp(5);
    BoxedEditor(ui, "server##" + index, ImVec2(pos.x, y), cell, "Server Path", row.ServerEditor);
    BoxedEditor(ui, "node##" + index, ImVec2(pos.x + cell + ui.Dp(5), y), cell, "Node Path",
                row.NodeEditor);
    const ImVec2 x_size = ButtonSize(ui, "X", kRemoveStyle);
    // The X button is centred vertically on the editor box.
    if (DrawButton(ui, "X##" + index, "X",
                   ImVec2(pos.x + 2 * cell + ui.Dp(10), y + (box_h - x_size.y) / 2),
                   kRemoveStyle)) {
      // Removal is deferred to HandleClicks, because erasing here would invalidate the row being
      // drawn.
      row.RemoveBtn.Click();
    }
    ImGui::PopID();
    y += box_h + ui.Dp(5);
  }
  y += ui.Dp(5);
  const ImVec2 plus = ButtonSize(ui, "+", kAddStyle);
  // The "+" button is right-aligned 15 dp in from the edge, below the last row.
  if (DrawButton(ui, "+", "+", ImVec2(pos.x + width - ui.Dp(15) - plus.x, y), kAddStyle)) {
    form.addPathTranslatorBtn.Click();
  }
}

void Control(const Ui& ui, const config::ConfigField& field, ImVec2 pos, float width,
             ConfigFormState& form) {
  const std::string& key = field.Key;
  // The path-translator editor draws the whole control area itself.
  if (field.Type == FieldKind::kPathTranslators) {
    PathTranslatorEditor(ui, pos, width, form);
    return;
  }
  const float height = ControlHeight(ui, field, form);
  if (field.Type == FieldKind::kBool) {
    auto it = form.boolFields.find(key);
    // A key missing from the form's maps draws nothing.
    if (it == form.boolFields.end()) return;
    const ImVec2 inner = DrawBox(ui, pos, ImVec2(width, height));
    ImGui::SetCursorScreenPos(inner);
    // The style lives until the return, so it pops after the checkbox is drawn. The checkbox
    // writes the stored value directly.
    IconStyle style(ui, 16, IconStyle::kCheckbox, it->second.value);
    ImGui::Checkbox(("##check_" + key).c_str(), &it->second.value);
    ui.Record("check##" + key);
    return;
  }
  if (field.Type == FieldKind::kEnum) {
    auto it = form.enumFields.find(key);
    if (it == form.enumFields.end()) return;
    const ImVec2 inner = DrawBox(ui, pos, ImVec2(width, height));
    float y = inner.y;
    // A stored value that is none of the options, such as "weird", selects no radio button and is
    // kept until one is clicked.
    for (const std::string& option : field.Options) {
      const bool chosen = it->second.value == option;
      ImGui::SetCursorScreenPos(ImVec2(inner.x, y));
      // The style is built inside the loop so it is pushed and popped once per option.
      IconStyle style(ui, 14, IconStyle::kRadio, chosen);
      if (ImGui::RadioButton((option + "##" + key).c_str(), chosen)) it->second.value = option;
      ui.Record("radio##" + key + "##" + option);
      y += ui.Dp(26);
    }
    return;
  }
  auto it = form.fields.find(key);
  if (it == form.fields.end()) return;
  TextEditor& editor = it->second;
  if (!field.Secret) {
    BoxedEditor(ui, "edit##" + key, pos, width, field.Hint.empty() ? nullptr : field.Hint.c_str(),
                editor);
    return;
  }
  // Runs before drawing, so the stored secret takes in whatever the editor holds from the last
  // frame.
  SyncSecret(form, key, editor);
  const bool visible = form.secretVisible[key];
  const ImVec2 inner = DrawBox(ui, pos, ImVec2(width, height));
  const char* label = visible ? "Hide" : "Show/Edit";
  const ImVec2 button = ButtonSize(ui, label, kToggleStyle);
  const float inner_w = width - BoxPadding(ui);
  const float inner_h = height - BoxPadding(ui);
  {
    EditorStyle style(ui, /*framed=*/false);
    // GetFrameHeight is read under the pushed style, so the editor is centred in the box's inner
    // height.
    ImGui::SetCursorScreenPos(
        ImVec2(inner.x, inner.y + (inner_h - ImGui::GetFrameHeight()) / 2));
    // The editor width leaves room for a 5 dp gap and the toggle button.
    ImGui::SetNextItemWidth(std::max(1.f, inner_w - ui.Dp(5) - button.x));
    // A hidden value is its mask: typing into it would mix bullets into the secret.
    ExactInputText(ui, ("##secret_" + key).c_str(), nullptr, editor,
                   visible ? 0 : ImGuiInputTextFlags_ReadOnly);
    ui.Record("edit##" + key);
  }
  if (DrawButton(ui, "toggle##" + key, label,
                 ImVec2(inner.x + inner_w - button.x, inner.y + (inner_h - button.y) / 2),
                 kToggleStyle)) {
    // operator[] creates the key's Clickable on its first click.
    form.toggleButtons[key].Click();
  }
}

// A value the editor shows without its NUL bytes says so beside its label.
bool HoldsNul(const config::ConfigField& field, const ConfigFormState& form) {
  const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  // Either path of any row counts.
  if (field.Type == FieldKind::kPathTranslators) {
    return std::any_of(form.pathTranslators.begin(), form.pathTranslators.end(), [&](auto& row) {
      return has_nul(row.ServerEditor.text) || has_nul(row.NodeEditor.text);
    });
  }
  // The editor text is checked first. The stored secret is checked too, because a masked editor
  // does not hold the real value.
  if (auto it = form.fields.find(field.Key); it != form.fields.end() && has_nul(it->second.text)) {
    return true;
  }
  auto secret = form.secretValues.find(field.Key);
  return secret != form.secretValues.end() && has_nul(secret->second);
}

constexpr const char* kNulNote =
    "This value holds a NUL character (\\u0000), which the editor cannot show. It is saved "
    "unchanged unless you edit this field, which drops it.";

constexpr const char* kNotAsStoredNote =
    "The file holds this value with bytes that are not UTF-8 text, shown here as \xEF\xBF\xBD. "
    "Saving writes it as shown; the file as it was is kept beside it.";

void FieldList(const Ui& ui, ImVec2 size, const std::vector<config::ConfigField>& catalogue,
               ConfigFormState& form, ConfigTabView& view) {
  // The saved offset is applied once per view. The x value of -1 leaves horizontal scroll as it
  // is.
  if (!view.scroll_restored) {
    ImGui::SetNextWindowScroll(ImVec2(-1, form.scrollList.offset));
    view.scroll_restored = true;
  }
  // A transparent background with no padding or spacing means row positions come only from each
  // row's Dummy. The matching pops follow EndChild.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::BeginChild("##fields", ImVec2(size.x, std::max(1.f, size.y)), false,
                    ImGuiWindowFlags_NoMove);
  const float width = ImGui::GetContentRegionAvail().x;
  // Labels take 40% of the width and controls 60%. For example, at a width of 500, labels get 200,
  // the label text wraps at 190 dp and controls get 300.
  const float left_w = width * 0.4f;
  const float right_w = width - left_w;
  const float wrap = std::max(1.f, left_w - ui.Dp(10));
  ImFont* label_font = ui.Font(12, Weight::kBold);
  ImFont* desc_font = ui.Font(10);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  for (const config::ConfigField& field : catalogue) {
    // Scoping IDs by the field key keeps same-named widgets in different rows apart.
    ImGui::PushID(field.Key.c_str());
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const std::string label = ui.Shown(label_font, field.Label);
    const std::string desc = ui.Shown(desc_font, field.Description);
    const ImVec2 label_size = label_font->CalcTextSizeA(label_font->FontSize, FLT_MAX, wrap,
                                                        label.data(), label.data() + label.size());
    ImVec2 desc_size(0, 0);
    if (!desc.empty()) {
      desc_size = desc_font->CalcTextSizeA(desc_font->FontSize, FLT_MAX, wrap, desc.data(),
                                           desc.data() + desc.size());
    }
    // Both notes can apply, and they are joined on separate lines.
    std::string note = HoldsNul(field, form) ? ui.Shown(desc_font, kNulNote) : "";
    if (form.notAsStored.count(field.Key) > 0) {
      note += (note.empty() ? "" : "\n") + ui.Shown(desc_font, kNotAsStoredNote);
    }
    ImVec2 note_size(0, 0);
    if (!note.empty()) {
      note_size = desc_font->CalcTextSizeA(desc_font->FontSize, FLT_MAX, wrap, note.data(),
                                           note.data() + note.size());
    }
    const float left_h = label_size.y + (desc.empty() ? 0 : ui.Dp(2) + desc_size.y) +
                         (note.empty() ? 0 : ui.Dp(2) + note_size.y);
    const float right_h = ControlHeight(ui, field, form);
    // The row is as tall as its taller column, and the shorter column is centred in it.
    const float row_h = std::max(left_h, right_h);
    const float y = top.y + ui.Dp(5);
    const float left_y = y + (row_h - left_h) / 2;
    draw->AddText(label_font, label_font->FontSize, ImVec2(top.x, left_y), ToU32(TextColor),
                  label.data(), label.data() + label.size(), wrap);
    if (!desc.empty()) {
      draw->AddText(desc_font, desc_font->FontSize,
                    ImVec2(top.x, left_y + label_size.y + ui.Dp(2)), ToU32(kSecondaryText),
                    desc.data(), desc.data() + desc.size(), wrap);
    }
    if (!note.empty()) {
      const float note_y =
          left_y + label_size.y + (desc.empty() ? 0 : ui.Dp(2) + desc_size.y) + ui.Dp(2);
      draw->AddText(desc_font, desc_font->FontSize, ImVec2(top.x, note_y), ToU32(kStatusOrange),
                    note.data(), note.data() + note.size(), wrap);
      ImGui::SetCursorScreenPos(ImVec2(top.x, note_y));
      ImGui::Dummy(note_size);
      ui.Record("text_note##" + field.Key);
    }
    Control(ui, field, ImVec2(top.x + left_w, y + (row_h - right_h) / 2), right_w, form);
    // Rewinding the cursor to the row's top and reserving the row height plus 10 dp advances the
    // layout to the next row. Adding 5 dp to y splits that gap above and below the row.
    ImGui::SetCursorScreenPos(top);
    ImGui::Dummy(ImVec2(width, row_h + ui.Dp(10)));
    ImGui::PopID();
  }
  // The scroll offset is read each frame before EndChild, so reopening the view restores it.
  form.scrollList.offset = ImGui::GetScrollY();
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

}  // namespace

std::string UnreadableNoticeBody(std::string_view error) {
  // The break is drawn as one; control characters of the error itself still show as boxes.
  return ShownText(error) +
         "\nShowing default values. Save keeps the unreadable file beside the new one "
         "(.unreadable-<time>) and writes these values.";
}

void RenderConfigTabContent(const Ui& ui, ImVec2 size, const WindowFrameInputs& inputs,
                            ConfigFormState& form, ConfigTabView& view, WindowIntents& intents) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // Nothing is drawn or handled until the config is ready and the form is filled.
  if (!inputs.config_ready || !form.initialized) {
    WaitingScreen(ui, origin, size);
    return;
  }
  // The previous frame's clicks are handled before drawing, so removed rows are not drawn and
  // added rows appear in this frame.
  HandleClicks(form, intents);

  float y = origin.y;
  // A missing file takes precedence over a load error.
  if (!inputs.config_present) {
    y += MissingFileNotice(ui, ImVec2(origin.x, y));
  } else if (!form.loadError.empty()) {
    y += UnreadableFileNotice(ui, ImVec2(origin.x, y), size.x, form.loadError);
  }
  y += ButtonRow(ui, ImVec2(origin.x, y), size.x, form);
  y += StatusLineRow(ui, ImVec2(origin.x, y), size.x, form.Status());
  ImGui::SetCursorScreenPos(ImVec2(origin.x, y));
  // The field list gets the height left below the status line. FieldList keeps that height at
  // least 1.
  FieldList(ui, ImVec2(size.x, origin.y + size.y - y), inputs.config.catalogue, form, view);
}

}  // namespace display
