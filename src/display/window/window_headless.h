#pragma once
// A headless ImGui session for tests and benchmarks: a context with the window's fonts baked,
// a dummy texture, a fixed display size and no SDL or GPU. It drives the real window code and
// injects pointer and keyboard input, and keeps the item rectangles the code records so a test can click a
// widget by name.
//
// Threads: one HeadlessWindow at a time in a process (ImGui's context is a global), used from
// the thread that made it.

#include <functional>
#include <string>

#include <imgui.h>

#include "display/window/window_fonts.h"
#include "display/window/window_ui.h"

namespace display {

class HeadlessWindow {
 public:
  explicit HeadlessWindow(ImVec2 size = ImVec2(800, 600), float scale = 1);
  ~HeadlessWindow();
  HeadlessWindow(const HeadlessWindow&) = delete;
  HeadlessWindow& operator=(const HeadlessWindow&) = delete;

  using DrawFn = std::function<void(const Ui&)>;

  // One frame: NewFrame, draw, Render. Rectangles recorded by this frame replace the last ones.
  void Frame(const DrawFn& draw);
  // Moves the pointer onto the widget recorded as `name`, presses and releases it over three
  // frames, then draws one more frame so the queued click is acted on. False when no such
  // widget was drawn in the last frame.
  bool Click(const std::string& name, const DrawFn& draw);
  // Presses and releases the key of SDL scancode `scancode` with `modifiers` held (kCtrl,
  // kShift), a frame each, then draws one more frame with the modifiers up.
  enum Modifier { kCtrl = 1, kShift = 2 };
  void Key(int scancode, int modifiers, const DrawFn& draw);
  // Turns the mouse wheel over the widget `name` (positive: up) for one frame.
  bool Wheel(const std::string& name, float amount, const DrawFn& draw);

  const ItemRects& rects() const { return rects_; }
  bool Has(const std::string& name) const { return rects_.count(name) > 0; }
  const Ui& ui() const { return ui_; }

 private:
  WindowFonts fonts_;
  ItemRects rects_;
  Ui ui_;
};

}  // namespace display
