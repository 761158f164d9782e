// The window's life: one window at a time, opened on the task that calls showWindow, replaced
// by the next call, redrawn at least once a second, closed from any task.
//
// Where SDL lives: SDL (video, GL context, event queue) and the ImGui context are set up and
// torn down on the window task itself, once per window, and only while a window exists. The main
// thread belongs to the tray's D-Bus loop, SDL with no window would poll, and ImGui's context is
// a process-wide global: so a process-wide session lock makes sure that a new window starts its
// SDL and ImGui only after the window it replaced has shut them down, even when that one's end
// comes later than the 150 ms pause.

#include "display/window/window.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "display/actions/show_on_start.h"
#include "display/tray/activation_token.h"
#include "display/window/window_control.h"
#include "display/window/window_fonts.h"
#include "display/window/window_frame.h"
#include "display/window/window_icon.h"
#include "display/window/window_ui.h"
#include "utils/log.h"
#include "utils/settings.h"

namespace display {

namespace {

// [SECTION] Window record

enum : Sint32 { kRedrawCode = 1, kCloseCode = 2 };

// One window. Other tasks reach its toolkit only through Post, which pushes an SDL event while
// the window's SDL session is up and does nothing otherwise, so no push races SDL_Quit.
class WindowHandle {
 public:
  explicit WindowHandle(std::uint64_t generation) : generation_(generation) {}

  std::uint64_t generation() const { return generation_; }

  void RequestClose() {
    close_requested_.store(true);
    Post(kCloseCode);
  }
  bool CloseRequested() const { return close_requested_.load(); }
  void RequestRedraw() { Post(kRedrawCode); }

  void SetSessionUp(bool up) {
    std::lock_guard lock(mutex_);
    session_up_ = up;
  }
  bool SessionUp() const {
    std::lock_guard lock(mutex_);
    return session_up_;
  }

 private:
  void Post(Sint32 code) {
    std::lock_guard lock(mutex_);
    if (!session_up_) return;
    SDL_Event event{};
    event.type = SDL_USEREVENT;
    event.user.code = code;
    SDL_PushEvent(&event);
  }

  const std::uint64_t generation_;
  std::atomic<bool> close_requested_{false};
  mutable std::mutex mutex_;
  bool session_up_ = false;
};

struct WindowRegistry {
  std::mutex mutex;                        // guards current and generation
  std::shared_ptr<WindowHandle> current;   // `Window`
  std::uint64_t generation = 0;
  std::mutex open_mutex;     // serialises showWindow's open step
  std::mutex session_mutex;  // one SDL + ImGui session at a time
  std::jthread start_window;  // the window CreateWindow opens at start

  // The programs end through _exit and never get here; a test process closes its window first.
  ~WindowRegistry() {
    std::shared_ptr<WindowHandle> open;
    {
      std::lock_guard lock(mutex);
      open = current;
    }
    if (open) open->RequestClose();
  }
};

WindowRegistry& Registry() {
  static WindowRegistry registry;
  return registry;
}

std::shared_ptr<WindowHandle> CurrentWindow() {
  std::lock_guard lock(Registry().mutex);
  return Registry().current;
}

// Clears `Window` only while it still names `w`: a replaced window's end leaves its successor.
void ClearWindowIf(const std::shared_ptr<WindowHandle>& w) {
  std::lock_guard lock(Registry().mutex);
  if (Registry().current == w) Registry().current.reset();
}

// [SECTION] Redraw task

void updateWindow(const std::shared_ptr<WindowHandle>& w, std::stop_token stop) {
  if (!w) return;
  std::mutex mutex;
  std::condition_variable_any tick;
  std::unique_lock lock(mutex);
  while (!tick.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; })) {
    if (CurrentWindow() != w) return;
    w->RequestRedraw();
  }
}

// [SECTION] Event loop

// Pixels per dp: the display's DPI against 96, in quarter steps, and never below 1.
float DisplayScale() {
  float ddpi = 0;
  if (SDL_GetDisplayDPI(0, &ddpi, nullptr, nullptr) != 0 || !(ddpi > 0)) return 1;
  const float scale = std::round(ddpi / 96.f * 4) / 4;
  return std::clamp(scale, 1.f, 4.f);
}

void ApplyTheme(float scale) {
  ImGuiStyle& style = ImGui::GetStyle();
  ImGui::StyleColorsDark(&style);
  style.Colors[ImGuiCol_Text] = ToVec4(TextColor);
  style.Colors[ImGuiCol_WindowBg] = ToVec4(BgColor);
  style.Colors[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  style.Colors[ImGuiCol_FrameBg] = ToVec4(kInputBg);
  style.Colors[ImGuiCol_FrameBgHovered] = ToVec4(kBorderColor);
  style.Colors[ImGuiCol_FrameBgActive] = ToVec4(kBorderColor);
  style.Colors[ImGuiCol_CheckMark] = ToVec4(PrimaryColor);
  style.Colors[ImGuiCol_TextSelectedBg] = ToVec4(Hex(0x3F51B5));
  style.Colors[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  style.Colors[ImGuiCol_ScrollbarGrab] = ToVec4(Hex(0x4B5263));
  style.Colors[ImGuiCol_ScrollbarGrabHovered] = ToVec4(Hex(0x5C6370));
  style.Colors[ImGuiCol_ScrollbarGrabActive] = ToVec4(Hex(0x6B7280));
  style.ScrollbarRounding = 4;
  style.FrameRounding = 3;
  style.ScaleAllSizes(scale);
}

struct SdlSession {
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  bool imgui = false;
  bool sdl_backend = false;
  bool gl_backend = false;
  WindowHandle* handle = nullptr;

  ~SdlSession() {
    if (handle) handle->SetSessionUp(false);  // no push from now on
    if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
    if (sdl_backend) ImGui_ImplSDL2_Shutdown();
    if (imgui) ImGui::DestroyContext();
    if (gl) SDL_GL_DeleteContext(gl);
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
  }
};

utils::Error SdlError(const std::string& what) {
  return utils::Error{"Error opening window: " + what + ": " + SDL_GetError()};
}

// A fingerprint of a frame's drawing: vertices, indices and commands of every list. Two frames
// with the same fingerprint put the same pixels on screen.
std::uint64_t DrawFingerprint(const ImDrawData* data) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const void* bytes, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      h = (h ^ word) * 1099511628211ull;
      h ^= h >> 29;
    }
    for (; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(&data->DisplaySize, sizeof data->DisplaySize);
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    mix(list->VtxBuffer.Data, list->VtxBuffer.size_in_bytes());
    mix(list->IdxBuffer.Data, list->IdxBuffer.size_in_bytes());
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      mix(&cmd.ClipRect, sizeof cmd.ClipRect);
      mix(&cmd.TextureId, sizeof cmd.TextureId);
      mix(&cmd.VtxOffset, sizeof cmd.VtxOffset);
      mix(&cmd.IdxOffset, sizeof cmd.IdxOffset);
      mix(&cmd.ElemCount, sizeof cmd.ElemCount);
    }
  }
  return h;
}

// `Run`: the event loop of window w. Returns the error its end carries, none on a normal close.
utils::Status Run(const std::shared_ptr<WindowHandle>& w) {
  std::lock_guard session_lock(Registry().session_mutex);
  if (w->CloseRequested()) return utils::Status::Ok();

  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  // Only a desktop's display: without one SDL would fall back to its invisible offscreen
  // driver, and the window would seem open while nobody can see it.
  if (getenv("SDL_VIDEODRIVER") == nullptr) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    utils::Error error = SdlError("SDL_Init");
    SDL_Quit();
    return error;
  }
  SdlSession session;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);

  float scale = DisplayScale();
  ExportActivationTokenForWindow();  // the panel's activation token, for SDL's Wayland driver
  session.window = SDL_CreateWindow(
      utils::Settings().ModuleName.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
      static_cast<int>(800 * scale), static_cast<int>(600 * scale),
      SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (session.window == nullptr) return SdlError("SDL_CreateWindow");
  SetWindowIconFromTray(session.window);
  // Where the desktop scales windows itself (drawable larger than the window), window units are
  // already dp: draw in them and rasterise text at the drawable's density.
  int win_w = 0, win_h = 0, draw_w = 0, draw_h = 0;
  SDL_GetWindowSize(session.window, &win_w, &win_h);
  SDL_GL_GetDrawableSize(session.window, &draw_w, &draw_h);
  float density = 1;
  if (win_w > 0 && draw_w > win_w) {
    density = static_cast<float>(draw_w) / static_cast<float>(win_w);
    scale = 1;
    SDL_SetWindowSize(session.window, 800, 600);
    SDL_SetWindowPosition(session.window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
  }
  session.gl = SDL_GL_CreateContext(session.window);
  if (session.gl == nullptr) return SdlError("SDL_GL_CreateContext");
  SDL_GL_MakeCurrent(session.window, session.gl);
  // Frames come from events, a few a second at most: no vsync wait (some drivers spin in it).
  SDL_GL_SetSwapInterval(0);
  SDL_RaiseWindow(session.window);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  session.imgui = true;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ApplyTheme(scale);
  WindowFonts fonts;
  fonts.Load(io.Fonts, scale * density);
  io.FontGlobalScale = 1 / density;
  io.FontDefault = fonts.Get(16, Weight::kRegular);
  session.sdl_backend = ImGui_ImplSDL2_InitForOpenGL(session.window, session.gl);
  session.gl_backend = session.sdl_backend && ImGui_ImplOpenGL3_Init("#version 150");
  if (!session.gl_backend) return utils::Error{"Error opening window: OpenGL 3.2 is unavailable"};

  session.handle = w.get();
  w->SetSessionUp(true);
  const Uint32 window_id = SDL_GetWindowID(session.window);
  WindowFrameState state;  // per-window: fresh tabs' widgets, Auto-scroll ticked
  Ui ui{scale, &fonts, nullptr};
  int frames_due = 2;  // ImGui settles sizes over the first two frames
  bool closing = false;
  // The once-a-second redraw mostly finds nothing changed; then the GPU work and the swap are
  // skipped, which is most of an idle window's cost under a software renderer. Any other event
  // (input, expose, resize) always presents.
  bool must_present = true;
  std::uint64_t presented = 0;
  auto handle = [&](const SDL_Event& event) {
    ImGui_ImplSDL2_ProcessEvent(&event);
    if (event.type == SDL_QUIT) closing = true;
    if (event.type == SDL_WINDOWEVENT && event.window.windowID == window_id &&
        event.window.event == SDL_WINDOWEVENT_CLOSE) {
      closing = true;
    }
    if (event.type == SDL_USEREVENT) {
      if (event.user.code == kCloseCode) closing = true;
      frames_due = std::max(frames_due, 1);
    } else {
      frames_due = 2;  // input changes hover and press states; a second frame shows them settled
      must_present = true;
    }
  };
  while (!closing && !w->CloseRequested()) {
    SDL_Event event;
    if (frames_due == 0) {
      // A text editor in use gets frames for its caret; otherwise sleep until an event (the
      // redraw task sends one each second; the timeout is only a safety net).
      const int timeout = io.WantTextInput ? 500 : 2000;
      if (SDL_WaitEventTimeout(&event, timeout) != 0) handle(event);
      frames_due = std::max(frames_due, 1);
    }
    while (SDL_PollEvent(&event)) handle(event);
    if (closing) break;

    // Fonts: characters first drawn in the last frame join the atlas before this frame; the
    // renderer's texture is made again from the new atlas.
    if (fonts.NeedsRebuild()) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      fonts.Rebuild();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    // This backend reads the pointer only while the window has keyboard focus; a pointer over an
    // unfocused window (just opened from the tray, or a desktop without focus-on-map) still
    // hovers and clicks.
    if (io.MousePos.x == -FLT_MAX && SDL_GetMouseFocus() == session.window) {
      int mx = 0, my = 0;
      SDL_GetMouseState(&mx, &my);
      io.MousePos = ImVec2(static_cast<float>(mx), static_cast<float>(my));
    }
    ImGui::NewFrame();
    DrawWindowFrame(ui, state, WindowFrameDeps{});
    ImGui::Render();
    --frames_due;
    if (fonts.NeedsRebuild()) frames_due = std::max(frames_due, 1);  // fonts: draw them at once
    const std::uint64_t fingerprint = DrawFingerprint(ImGui::GetDrawData());
    if (!must_present && fingerprint == presented) continue;
    presented = fingerprint;
    must_present = false;
    glViewport(0, 0, static_cast<int>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
               static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
    const ImVec4 bg = ToVec4(BgColor);
    glClearColor(bg.x, bg.y, bg.z, bg.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(session.window);
  }
  return utils::Status::Ok();
}

}  // namespace

// [SECTION] Opening

void showWindow() {
  WindowRegistry& registry = Registry();
  std::shared_ptr<WindowHandle> w;
  {
    std::lock_guard open(registry.open_mutex);
    std::shared_ptr<WindowHandle> old;
    {
      std::lock_guard lock(registry.mutex);
      old = std::move(registry.current);
    }
    if (old) {
      old->RequestClose();
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    std::lock_guard lock(registry.mutex);
    w = std::make_shared<WindowHandle>(++registry.generation);
    registry.current = w;
  }
  std::jthread redraw([w](std::stop_token stop) { updateWindow(w, stop); });
  const utils::Status ended = Run(w);
  ClearWindowIf(w);
  redraw.request_stop();
  if (!ended) utils::Log(ended.error().message);
}

void showConfigWindow() {
  currentTab.store(0);
  showWindow();
}

void showLogsWindow() {
  currentTab.store(1);
  showWindow();
}

void CreateWindow() {
  if (isHiddenOnStart()) return;
  WindowRegistry& registry = Registry();
  std::lock_guard open(registry.open_mutex);
  if (registry.start_window.joinable()) return;  // the start window opens once
  registry.start_window = std::jthread([] { showWindow(); });
}

void CloseWindow() {
  if (auto w = CurrentWindow()) w->RequestClose();
}

bool IsWindowShowing() {
  auto w = CurrentWindow();
  return w && w->SessionUp();
}

std::uint64_t WindowsOpened() {
  std::lock_guard lock(Registry().mutex);
  return Registry().generation;
}

}  // namespace display
