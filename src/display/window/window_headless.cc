/*
 * Sets up an ImGui context with no ini or log file, a fixed display size and a 60 fps frame time,
 * bakes the fonts into the atlas, and then runs frames of a caller's draw function. Click, Key and
 * Wheel change ImGuiIO input fields between Frame calls, so ImGui sees each press and each release
 * on separate frames. Click and Wheel find their targets in rects_, which each Frame empties and
 * the draw function fills again through ui_. ImGui's context is global, so the destructor tears
 * down the context for the whole process.
 */
#include "display/window/window_headless.h"

namespace display {

HeadlessWindow::HeadlessWindow(ImVec2 size, float scale) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = size;
  io.DeltaTime = 1.f / 60.f;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // The keyboard map of the window's platform backend: keys are SDL's scancodes.
  const struct {
    ImGuiKey key;
    int scancode;
  } keys[] = {{ImGuiKey_Tab, 43},      {ImGuiKey_LeftArrow, 80}, {ImGuiKey_RightArrow, 79},
              {ImGuiKey_UpArrow, 82},  {ImGuiKey_DownArrow, 81}, {ImGuiKey_PageUp, 75},
              {ImGuiKey_PageDown, 78}, {ImGuiKey_Home, 74},      {ImGuiKey_End, 77},
              {ImGuiKey_Delete, 76},   {ImGuiKey_Backspace, 42}, {ImGuiKey_Space, 44},
              {ImGuiKey_Enter, 40},    {ImGuiKey_Escape, 41},    {ImGuiKey_KeyPadEnter, 88},
              {ImGuiKey_A, 4},         {ImGuiKey_C, 6},          {ImGuiKey_V, 25},
              {ImGuiKey_X, 27},        {ImGuiKey_Y, 28},         {ImGuiKey_Z, 29}};
  // KeyMap is indexed by ImGuiKey and holds the scancode, so the KeysDown[scancode] entries that
  // Key sets are what ImGui reads for each key.
  for (const auto& k : keys) io.KeyMap[k.key] = k.scancode;
  fonts_.Load(io.Fonts, scale);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // Building the atlas is what NewFrame needs; the pixels are never uploaded.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  // No texture exists. Any non-null id does, because the draw data from Render is never drawn.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  io.FontDefault = fonts_.Get(16, Weight::kRegular);
  ImGui::GetStyle().ScaleAllSizes(scale);
  // ui_ points at this object's own members, which stay put because the class cannot be copied.
  ui_ = Ui{scale, &fonts_, &rects_};
}

HeadlessWindow::~HeadlessWindow() { ImGui::DestroyContext(); }

void HeadlessWindow::Frame(const DrawFn& draw) {
  // As the window does: characters first drawn in the last frame join the atlas before this one.
  if (fonts_.NeedsRebuild()) {
    fonts_.Rebuild();
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  }
  // Only widgets drawn by this frame remain, so a Click on a widget that the last draw skipped
  // returns false.
  rects_.clear();
  ImGui::NewFrame();
  draw(ui_);
  ImGui::Render();
  // Wheel input lasts one frame.
  ImGui::GetIO().MouseWheel = 0;
}

bool HeadlessWindow::Click(const std::string& name, const DrawFn& draw) {
  auto it = rects_.find(name);
  if (it == rects_.end()) return false;
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = it->second.Center();
  // This frame hovers the widget first, because ImGui only makes an item active when the press
  // lands on an item that is already hovered.
  Frame(draw);
  io.MouseDown[0] = true;
  Frame(draw);
  io.MouseDown[0] = false;
  // This is the frame in which the button sees the release, so DrawButton returns true here.
  Frame(draw);
  Frame(draw);
  return true;
}

void HeadlessWindow::Key(int scancode, int modifiers, const DrawFn& draw) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeyCtrl = (modifiers & kCtrl) != 0;
  io.KeyShift = (modifiers & kShift) != 0;
  io.KeysDown[scancode] = true;
  Frame(draw);
  io.KeysDown[scancode] = false;
  Frame(draw);
  // The modifiers are released only after the frame with the key up, so that frame still sees them
  // held.
  io.KeyCtrl = io.KeyShift = false;
  Frame(draw);
}

bool HeadlessWindow::Wheel(const std::string& name, float amount, const DrawFn& draw) {
  auto it = rects_.find(name);
  if (it == rects_.end()) return false;
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = it->second.Center();
  Frame(draw);
  // Frame sets MouseWheel back to 0 after Render, so the wheel turn reaches exactly one frame.
  io.MouseWheel = amount;
  Frame(draw);
  return true;
}

}  // namespace display
