// The window's life: SDL (video, renderer, event queue) and the ImGui context are set up and
// torn down on the thread that runs the window, once per window. Other threads reach it only
// through CloseWindow and RedrawWindow, which push an SDL event while its session is up.
//
// Index of this file:
// - [SECTION] Window record: one window, reached from other threads through SDL events
// - [SECTION] Event loop: scale, theme, a frame's fingerprint
// - [SECTION] Session: SDL, the renderer, ImGui and the frames
// - [SECTION] Opening: RunWindow, CloseWindow, RedrawWindow

#include "display/window/window.h"
#include "display/window/window_theme.h"

#include <SDL.h>
#include <backends/imgui_impl_sdl.h>
#include <backends/imgui_impl_sdlrenderer.h>
#include <imgui.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstring>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

#include "display/actions/activation_token.h"
#include "display/window/desktop_scale.h"
#include "display/window/display_loss.h"
#include "display/window/input_method.h"
#include "display/window/raise.h"
#include "display/window/window_control.h"
#include "display/window/window_fonts.h"
#include "display/window/window_frame.h"
#include "display/window/window_icon.h"
#include "display/window/window_ui.h"
#include "utils/base/mutex.h"
#include "utils/runtime/log.h"

namespace display {

namespace {

// [SECTION] Window record

enum : Sint32 { kRedrawCode = 1, kCloseCode = 2 };

// One window. Other tasks reach its toolkit only through Post, which pushes an SDL event while
// the window's SDL session is up and does nothing otherwise, so no push races SDL_Quit.
class WindowHandle {
 public:
  void RequestClose() {
    close_requested_.store(true);
    Post(kCloseCode);
  }
  bool CloseRequested() const { return close_requested_.load(); }
  void RequestRedraw() { Post(kRedrawCode); }

  void SetSessionUp(bool up) {
    utils::MutexLock lock(&mu_);
    session_up_ = up;
  }
  bool SessionUp() const {
    utils::MutexLock lock(&mu_);
    return session_up_;
  }

 private:
  void Post(Sint32 code) {
    utils::MutexLock lock(&mu_);
    if (!session_up_) return;
    SDL_Event event{};
    event.type = SDL_USEREVENT;
    event.user.code = code;
    SDL_PushEvent(&event);
  }

  std::atomic<bool> close_requested_{false};
  mutable utils::Mutex mu_;
  bool session_up_ GUARDED_BY(mu_) = false;
};

utils::Mutex current_mu;
std::shared_ptr<WindowHandle> current GUARDED_BY(current_mu);
utils::Mutex session_mu;  // one SDL + ImGui session at a time

std::shared_ptr<WindowHandle> CurrentWindow() {
  utils::MutexLock lock(&current_mu);
  return current;
}

// [SECTION] Event loop

// Pixels per dp: on X11 the scale the user chose (Xft.dpi), else the display's DPI against 96
// in quarter steps; never below 1.
float DisplayScale() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver != nullptr && std::strcmp(driver, "x11") == 0) {
    if (const std::optional<float> dpi = XftDpiOfDisplay()) return ScaleForXftDpi(*dpi);
  }
  float ddpi = 0;
  if (SDL_GetDisplayDPI(0, &ddpi, nullptr, nullptr) != 0) return 1;
  return ScaleForDpi(ddpi);
}

// The window's first size: 800x600 dp, but no larger than the screen's work area (panels
// excluded), so a large scale on a small screen still shows the whole window.
SDL_Point FirstSize(float scale) {
  SDL_Point size{static_cast<int>(std::lround(800 * scale)),
                 static_cast<int>(std::lround(600 * scale))};
  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
    size.x = std::min(size.x, usable.w);
    size.y = std::min(size.y, usable.h);
  }
  return size;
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
  style.Colors[ImGuiCol_NavHighlight] = ToVec4(PrimaryColor);  // keyboard focus
  style.Colors[ImGuiCol_TextSelectedBg] = ToVec4(Hex(0x3F51B5));
  style.Colors[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  style.Colors[ImGuiCol_ScrollbarGrab] = ToVec4(Hex(0x4B5263));
  style.Colors[ImGuiCol_ScrollbarGrabHovered] = ToVec4(Hex(0x5C6370));
  style.Colors[ImGuiCol_ScrollbarGrabActive] = ToVec4(Hex(0x6B7280));
  style.ScrollbarRounding = 4;
  style.FrameRounding = 3;
  style.ScaleAllSizes(scale);
}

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

// [SECTION] Session
//
// One window's toolkit, set up by Open and torn down by the destructor in reverse order: SDL's
// video, the window, its SDL_Renderer (SDL's software renderer unless SDL_RENDER_DRIVER names
// another; see OpenRenderer), the ImGui context with its fonts and both ImGui backends.
class Session {
 public:
  Session(WindowHandle& w, const WindowSource& source) : handle_(w), source_(source) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Everything up to the first frame; an error names the step that failed.
  utils::Status Open();
  // Frames until the window is closed or asked to close.
  utils::Status RunFrames();

 private:
  void OpenRenderer();
  void ReloadFontTexture();
  void Present();

  WindowHandle& handle_;
  const WindowSource& source_;
  bool sdl_ = false;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  bool imgui_ = false;
  bool platform_backend_ = false;
  bool renderer_backend_ = false;
  float scale_ = 1;  // pixels per dp
  WindowFonts fonts_;
};

Session::~Session() {
  handle_.SetSessionUp(false);  // no push from now on
  if (renderer_backend_) ImGui_ImplSDLRenderer_Shutdown();
  if (platform_backend_) ImGui_ImplSDL2_Shutdown();
  if (imgui_) ImGui::DestroyContext();
  if (renderer_) SDL_DestroyRenderer(renderer_);
  if (window_) SDL_DestroyWindow(window_);
  if (sdl_) SDL_Quit();
}

void Session::OpenRenderer() {
  // SDL's software renderer draws this mostly static window without loading a GPU driver (under
  // a software GL that driver alone maps about 75 MB and starts a thread per core; see the
  // window bench). SDL_RENDER_DRIVER in the environment still picks another of SDL's renderers
  // ("opengl", "opengles2"), since a hint set at default priority yields to it.
  SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, "software", SDL_HINT_DEFAULT);
  // The software renderer draws into the window's framebuffer, which SDL would otherwise make
  // as a texture of a GPU renderer (loading the GL driver after all); on X11 it is then a
  // shared-memory image.
  SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
  // Frames come from events, a few a second at most: no vsync wait (some drivers spin in it).
  SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
  renderer_ = SDL_CreateRenderer(window_, -1, 0);
}

utils::Status Session::Open() {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  // Only a desktop's display: without one SDL would fall back to its invisible offscreen
  // driver, and the window would seem open while nobody can see it.
  if (getenv("SDL_VIDEODRIVER") == nullptr) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
  CatchDisplayLoss();
  // SDL_Quit is due even after a failed SDL_Init, which may have started some subsystems.
  sdl_ = true;
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return SdlError("SDL_Init");

  scale_ = DisplayScale();
  ExportActivationTokenForWindow();  // the panel's activation token, for SDL's Wayland driver
  const SDL_Point first = FirstSize(scale_);
  window_ = SDL_CreateWindow(source_.title.c_str(), SDL_WINDOWPOS_CENTERED,
                             SDL_WINDOWPOS_CENTERED, first.x, first.y,
                             SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (window_ == nullptr) return SdlError("SDL_CreateWindow");
  SetWindowIconFromTray(window_, source_.ico_path);
  OpenRenderer();
  if (renderer_ == nullptr) return SdlError("SDL_CreateRenderer");
  // Where the desktop scales windows itself (output larger than the window), window units are
  // already dp: draw in them and rasterise text at the output's density.
  int win_w = 0, win_h = 0, out_w = 0, out_h = 0;
  SDL_GetWindowSize(window_, &win_w, &win_h);
  SDL_GetRendererOutputSize(renderer_, &out_w, &out_h);
  float density = 1;
  if (win_w > 0 && out_w > win_w) {
    density = static_cast<float>(out_w) / static_cast<float>(win_w);
    scale_ = 1;
    SDL_SetWindowSize(window_, 800, 600);
    SDL_SetWindowPosition(window_, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
  }
  RaiseWindow(window_);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  imgui_ = true;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  ApplyTheme(scale_);
  fonts_.Load(io.Fonts, scale_ * density);
  io.FontGlobalScale = 1 / density;
  io.FontDefault = fonts_.Get(16, Weight::kRegular);
  platform_backend_ = ImGui_ImplSDL2_InitForSDLRenderer(window_);
  if (!platform_backend_) return utils::Error{"Error opening window: ImGui's SDL backend failed"};
  renderer_backend_ = ImGui_ImplSDLRenderer_Init(renderer_);
  if (!renderer_backend_) {
    return utils::Error{"Error opening window: ImGui's renderer backend failed"};
  }
  handle_.SetSessionUp(true);
  return utils::Status::Ok();
}

// The one place the renderer's font texture is replaced after set-up: before a frame, when the
// atlas has been built since its upload (a build clears the atlas's texture id, which the
// backend sets on upload). Fonts may rebuild the atlas between frames; the frame loop calls this
// before NewFrame. Only this function knows which backend holds the texture.
void Session::ReloadFontTexture() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  if (atlas->TexID != nullptr) return;
  ImGui_ImplSDLRenderer_DestroyFontsTexture();
  if (!ImGui_ImplSDLRenderer_CreateFontsTexture()) return;  // the frame draws without text
  // The renderer keeps its own copy. The atlas keeps its one-byte coverage, which new glyphs are
  // written into between frames; its four-byte copy (about 4 MB) is made again from that.
  IM_FREE(atlas->TexPixelsRGBA32);
  atlas->TexPixelsRGBA32 = nullptr;
}

void Session::Present() {
  const Rgba bg = BgColor;
  SDL_SetRenderDrawColor(renderer_, bg.r, bg.g, bg.b, bg.a);
  SDL_RenderClear(renderer_);
  ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
  SDL_RenderPresent(renderer_);
}

utils::Status Session::RunFrames() {
  ImGuiIO& io = ImGui::GetIO();
  const Uint32 window_id = SDL_GetWindowID(window_);
  WindowFrameState state;  // per-window: fresh tabs' widgets, Auto-scroll ticked
  WindowFrameInputs inputs;
  Ui ui{scale_, &fonts_, nullptr};
  int frames_due = 2;  // ImGui settles sizes over the first two frames
  bool closing = false;
  // A redraw for news mostly finds nothing on screen changed; then the drawing and the present
  // are skipped, which is most of an idle window's cost under a software renderer. Any other
  // event (input, expose, resize) always presents.
  bool must_present = true;
  std::uint64_t presented = 0;
  std::optional<CaretRect> handed_caret;  // the caret last handed to SDL
  auto handle = [&](const SDL_Event& event) {
    ImGui_ImplSDL2_ProcessEvent(&event);
    const bool close_asked =
        event.type == SDL_QUIT ||
        (event.type == SDL_WINDOWEVENT && event.window.windowID == window_id &&
         event.window.event == SDL_WINDOWEVENT_CLOSE);
    if (close_asked) {
      // With no tray icon a hidden window could never be brought back: it only minimizes.
      if (inputs.tray_icon_shown) {
        closing = true;
      } else {
        SDL_MinimizeWindow(window_);
      }
    }
    if (event.type == SDL_USEREVENT) {
      if (event.user.code == kCloseCode) closing = true;
      frames_due = std::max(frames_due, 1);
    } else {
      frames_due = 2;  // input changes hover and press states; a second frame shows them settled
      must_present = true;
    }
  };
  while (!closing && !handle_.CloseRequested()) {
    SDL_Event event;
    if (frames_due == 0) {
      // A text editor in use gets frames for its caret; otherwise sleep until an event (input,
      // or the source's news through RedrawWindow).
      const int timeout = io.WantTextInput ? 500 : -1;
      if (SDL_WaitEventTimeout(&event, timeout) != 0) handle(event);
      frames_due = std::max(frames_due, 1);
    }
    while (SDL_PollEvent(&event)) handle(event);
    if (closing) break;

    // Fonts: characters first drawn in the last frame join the atlas before this frame; its
    // pixels changed, so the renderer's texture is made again from them.
    if (fonts_.NeedsRebuild()) {
      fonts_.Rebuild();
      ImGui::GetIO().Fonts->SetTexID(nullptr);
    }
    ReloadFontTexture();
    ImGui_ImplSDLRenderer_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    // This backend reads the pointer only while the window has keyboard focus; a pointer over an
    // unfocused window (just opened from the tray, or a desktop without focus-on-map) still
    // hovers and clicks.
    if (io.MousePos.x == -FLT_MAX && SDL_GetMouseFocus() == window_) {
      int mx = 0, my = 0;
      SDL_GetMouseState(&mx, &my);
      io.MousePos = ImVec2(static_cast<float>(mx), static_cast<float>(my));
    }
    source_.refresh(inputs);
    if (inputs.raise) {
      // A show request for the open window: back from the taskbar, to the front.
      inputs.raise = false;
      SDL_RestoreWindow(window_);
      RaiseWindow(window_);
      must_present = true;
    }
    ImGui::NewFrame();
    const WindowIntents intents = DrawWindowFrame(ui, state, inputs, *source_.form);
    ImGui::Render();
    // An input method's candidates go under the caret of the field being edited.
    if (const std::optional<CaretRect> caret = InputMethodCaret(); caret != handed_caret) {
      handed_caret = caret;
      if (caret) {
        SDL_Rect rect{caret->x, caret->y, caret->w, caret->h};
        SDL_SetTextInputRect(&rect);
      }
    }
    if (intents != WindowIntents{}) {
      source_.act(intents, inputs);
      frames_due = std::max(frames_due, 1);  // show what acting changed
    }
    --frames_due;
    if (fonts_.NeedsRebuild()) frames_due = std::max(frames_due, 1);  // fonts: draw them at once
    const std::uint64_t fingerprint = DrawFingerprint(ImGui::GetDrawData());
    if (!must_present && fingerprint == presented) continue;
    presented = fingerprint;
    must_present = false;
    Present();
  }
  return utils::Status::Ok();
}

// `Run`: the event loop of window w. Returns the error its end carries, none on a normal close.
utils::Status Run(const std::shared_ptr<WindowHandle>& w, const WindowSource& source) {
  utils::MutexLock session_lock(&session_mu);
  if (w->CloseRequested()) return utils::Status::Ok();
  utils::Status ended;
  {
    Session session(*w, source);
    ended = session.Open();
    if (ended) ended = session.RunFrames();
  }
  // The window's allocations (atlas, renderer surfaces, SDL's and Xlib's buffers) are free now;
  // hand the pages back so a closed window costs what a never-opened one does.
  malloc_trim(0);
  return ended;
}

}  // namespace

// [SECTION] Opening

utils::Status RunWindow(const WindowSource& source) {
  auto w = std::make_shared<WindowHandle>();
  {
    utils::MutexLock lock(&current_mu);
    current = w;
  }
  const utils::Status ended = Run(w, source);
  utils::MutexLock lock(&current_mu);
  if (current == w) current.reset();
  return ended;
}

void CloseWindow() {
  if (auto w = CurrentWindow()) w->RequestClose();
}

void RedrawWindow() {
  if (auto w = CurrentWindow()) w->RequestRedraw();
}

bool IsWindowShowing() {
  auto w = CurrentWindow();
  return w && w->SessionUp();
}

}  // namespace display
