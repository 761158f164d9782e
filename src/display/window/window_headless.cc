#include "display/window/window_headless.h"

namespace display {

HeadlessWindow::HeadlessWindow(ImVec2 size, float scale) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = size;
  io.DeltaTime = 1.f / 60.f;
  fonts_.Load(io.Fonts, scale);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  io.FontDefault = fonts_.Get(16, Weight::kRegular);
  ImGui::GetStyle().ScaleAllSizes(scale);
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
  Frame(draw);
  io.MouseDown[0] = true;
  Frame(draw);
  io.MouseDown[0] = false;
  Frame(draw);
  Frame(draw);
  return true;
}

bool HeadlessWindow::Wheel(const std::string& name, float amount, const DrawFn& draw) {
  auto it = rects_.find(name);
  if (it == rects_.end()) return false;
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = it->second.Center();
  Frame(draw);
  io.MouseWheel = amount;
  Frame(draw);
  return true;
}

}  // namespace display
