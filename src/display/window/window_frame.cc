/*
 * Draws one frame of the window's ImGui content and returns what the user asked for in it as
 * intents, which the window source's act carries out. Clicks and shortcuts are turned into intents
 * first. Then the header, status block, tab bar and the active tab's panel are laid out top to
 * bottom, each step returning the y where the next starts. Buttons record their clicks in the
 * Clickables of `state` while they are drawn. Because HandleClicks runs before drawing, a click
 * recorded in one call becomes an intent in the next call.
 */
#include "display/window/window_frame.h"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "utils/supervision/module_state.h"

namespace display {

namespace {

// Later checks overwrite earlier ones. If both tab buttons report a click, Logs wins, and
// HandleShortcuts, which runs afterwards, can overwrite `tab` again.
void HandleClicks(WindowFrameState& state, WindowIntents& intents) {
  if (state.configTabButton.Clicked()) intents.tab = WindowTab::kConfiguration;
  if (state.logsTabButton.Clicked()) intents.tab = WindowTab::kLogs;
  if (state.logs.button.Clicked()) intents.open_logs_folder = true;
  if (state.exitButton.Clicked()) intents.exit = true;
}

// Letter keys by their place on the keyboard: SDL's scancodes (USB usage ids), which is how the
// toolkit's platform backend fills io.KeysDown.
constexpr int kKeyF = 9;
constexpr int kKeyS = 22;

// The window's keyboard shortcuts become intents, as the buttons' clicks do: Ctrl+S saves,
// Ctrl+Shift+S saves and restarts, Ctrl+Page Up / Page Down and Ctrl+(Shift+)Tab switch tabs,
// Ctrl+F goes to the Logs filter.
void HandleShortcuts(WindowFrameState& state, const WindowFrameInputs& inputs,
                     const ConfigFormState& form, WindowIntents& intents) {
  const ImGuiIO& io = ImGui::GetIO();
  // Only Ctrl chords count. If Alt or Super is also held, no shortcut fires; Shift only chooses
  // between save and save-and-restart.
  if (!io.KeyCtrl || io.KeyAlt || io.KeySuper) return;
  // A negative key index counts as not pressed. Passing false for repeat makes a held chord fire
  // once instead of on every key repeat.
  auto pressed = [](int key) { return key >= 0 && ImGui::IsKeyPressed(key, false); };
  // Saving needs the form the Configuration tab shows, as its buttons do.
  if (pressed(kKeyS) && inputs.tab == WindowTab::kConfiguration && inputs.config_ready &&
      form.initialized) {
    (io.KeyShift ? intents.save_and_restart : intents.save) = true;
  }
  // Two tabs: the next one either way is the other one.
  if (pressed(ImGui::GetKeyIndex(ImGuiKey_PageUp)) ||
      pressed(ImGui::GetKeyIndex(ImGuiKey_PageDown)) || pressed(ImGui::GetKeyIndex(ImGuiKey_Tab))) {
    // Because the target is computed from the current tab, Page Up, Page Down and Tab all toggle.
    // From Logs each of them leads to Configuration, and from Configuration each leads to Logs.
    intents.tab = inputs.tab == WindowTab::kLogs ? WindowTab::kConfiguration : WindowTab::kLogs;
  }
  // Ctrl+F is checked last, so it overrides any tab switch in the same frame.
  if (pressed(kKeyF)) {
    intents.tab = WindowTab::kLogs;
    state.logs.focus_filter = true;  // taken by the Logs tab once it is drawn
  }
}

// Returns the bottom of the header.
float Header(const Ui& ui, WindowFrameState& state, const WindowFrameInputs& inputs,
             float width) {
  const std::string& title = inputs.title;
  const std::string& version = inputs.version;
  ImFont* title_font = ui.Font(22, Weight::kBold);
  ImFont* version_font = ui.Font(11);
  const ImVec2 title_size = TextSize(title_font, title);
  const ButtonStyle exit_style{12, Weight::kRegular, kWhite, DangerColor, 8, 8};
  const ImVec2 exit_size = ButtonSize(ui, "Exit", exit_style);

  // The version sits on the title's baseline.
  const float version_dy = title_font->Ascent - version_font->Ascent;
  // version_dy is the version's offset from the title's top that puts both on one baseline.
  // left_top is negative only when the version would rise above the title, and left_bottom is
  // whichever of the two texts reaches lower.
  const float left_top = std::min(0.f, version_dy);
  const float left_bottom =
      std::max(title_size.y, version.empty() ? 0.f : version_dy + version_font->FontSize);
  const float left_h = left_bottom - left_top;
  const float row_h = std::max(left_h, exit_size.y);
  const float top = ui.Dp(20);
  // The title and version block is centred vertically in a row as high as the taller of that block
  // and the Exit button. For example, with row_h 40 and left_h 30, the title starts 5 px below
  // `top`.
  const float title_y = top + (row_h - left_h) / 2 - left_top;
  DrawText(ui, ImVec2(ui.Dp(20), title_y), 22, Weight::kBold, TextColor, title);
  if (!version.empty()) {
    DrawText(ui, ImVec2(ui.Dp(20) + title_size.x + ui.Dp(8), title_y + version_dy), 11,
             Weight::kRegular, kMutedText, version);
  }
  if (DrawButton(ui, "Exit", "Exit",
                 ImVec2(width - ui.Dp(20) - exit_size.x, top + (row_h - exit_size.y) / 2),
                 exit_style)) {
    state.exitButton.Click();
  }
  // The returned value includes a 10 dp gap before the status block.
  return top + row_h + ui.Dp(10);
}

// Draws a 5 dp dot and a 12 sp label in a row at least 10 dp high, and returns that row height so
// callers can stack rows.
float Badge(const Ui& ui, float y, bool good, const char* good_text, const char* bad_text) {
  const char* label = good ? good_text : bad_text;
  const ImVec2 text = TextSize(ui.Font(12), label);
  const float h = std::max(ui.Dp(10), text.y);
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(ui.Dp(20) + ui.Dp(5), y + h / 2), ui.Dp(5),
                                              ToU32(good ? kBadgeGreen : kBadgeOrange), 24);
  DrawText(ui, ImVec2(ui.Dp(20) + ui.Dp(18), y + (h - text.y) / 2), 12, Weight::kRegular,
           TextColor, label);
  return h;
}

float StatusBlock(const Ui& ui, const utils::ModuleState& module, bool tray_icon_shown,
                  float y) {
  const char* note =
      tray_icon_shown
          ? "App runs in background. Use tray icon or Exit button to close."
          : "No system tray found. Closing this window minimizes it; use the Exit button to quit.";
  DrawText(ui, ImVec2(ui.Dp(20), y), 11, Weight::kRegular, kMutedText, note);
  y += TextSize(ui.Font(11), note).y + ui.Dp(5);
  y += Badge(ui, y, module.running, "Running", "Stopped");
  // The connection badge and the gap above it appear only for modules that report a connection, so
  // the status block is shorter for the others.
  if (module.shows_connection) {
    y += ui.Dp(5);
    y += Badge(ui, y, module.connected, "Connected", "Disconnected");
  }
  return y + ui.Dp(15);
}

// Returns the drawn width so TabBar can place the next tab 10 dp to its right.
float drawTab(const Ui& ui, Clickable& clickable, const char* label, bool active, ImVec2 pos) {
  const ButtonStyle style{13, active ? Weight::kBold : Weight::kRegular,
                          active ? kWhite : kTabIdleText, active ? PrimaryColor : SurfaceColor,
                          8, 10};
  if (DrawButton(ui, label, label, pos, style)) clickable.Click();
  return ButtonSize(ui, label, style).x;
}

float TabBar(const Ui& ui, WindowFrameState& state, WindowTab tab, float y) {
  const float config_w = drawTab(ui, state.configTabButton, "Configuration",
                                 tab == WindowTab::kConfiguration, ImVec2(ui.Dp(20), y));
  drawTab(ui, state.logsTabButton, "Logs", tab == WindowTab::kLogs,
          ImVec2(ui.Dp(20) + config_w + ui.Dp(10), y));
  // The bar height always uses the bold style, so it does not change with the active tab.
  return y + ButtonSize(ui, "Logs", ButtonStyle{13, Weight::kBold}).y + ui.Dp(10);
}

}  // namespace

WindowIntents DrawWindowFrame(const Ui& ui, WindowFrameState& state,
                              const WindowFrameInputs& inputs, ConfigFormState& form) {
  WindowIntents intents;
  // The log items are fetched before any drawing. When auto-scroll is on, every frame with items
  // asks the log view to scroll to its end.
  const std::vector<std::string_view>& items = LogTabItems(state.logs, inputs.log);
  if (state.logs.autoScrollCheckbox && !items.empty()) state.logs.ml.scroll_to_end = true;
  HandleClicks(state, intents);
  HandleShortcuts(state, inputs, form, intents);

  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // The window is a borderless, unpadded ImGui window pinned at the origin and covering the whole
  // display.
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(display);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin("##keldo_window", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground);
  // The whole area is painted BgColor by the window's clear before drawing (window.cc), which
  // saves a full-window blend per frame under a software renderer.
  ImGui::PopStyleVar(3);

  float y = Header(ui, state, inputs, display.x);
  y = StatusBlock(ui, inputs.module, inputs.tray_icon_shown, y);
  y = TabBar(ui, state, inputs.tab, y);

  const ImVec2 panel_min(ui.Dp(20), y);
  // The max calls keep the panel from inverting when the display is smaller than the header. They
  // also keep the body at least 1 px in each direction.
  const ImVec2 panel_max(std::max(panel_min.x, display.x - ui.Dp(20)),
                         std::max(panel_min.y, display.y - ui.Dp(20)));
  ImGui::GetWindowDrawList()->AddRectFilled(panel_min, panel_max, ToU32(SurfaceColor));
  const ImVec2 body_min(panel_min.x + ui.Dp(15), panel_min.y + ui.Dp(15));
  const ImVec2 body_size(std::max(1.f, panel_max.x - panel_min.x - ui.Dp(30)),
                         std::max(1.f, panel_max.y - panel_min.y - ui.Dp(30)));
  ImGui::SetCursorScreenPos(body_min);
  if (inputs.tab == WindowTab::kLogs) {
    // Only the active tab is drawn. The Configuration tab also receives `intents`, so its buttons
    // can add to them during this call.
    renderLogsTab(ui, body_size, items, state.logs, inputs.log_location);
  } else {
    RenderConfigTabContent(ui, body_size, inputs, form, state.config_view, intents);
  }
  ImGui::End();
  return intents;
}

}  // namespace display
