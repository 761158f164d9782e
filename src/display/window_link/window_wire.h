#pragma once
// What the tray program and its window's process say to each other over their socket pair. The
// tray process keeps the worker, the log and the tray icon; the window's process draws. Every
// message is one frame: its length (4 bytes, little-endian, counting the type byte and the body),
// its type (1 byte), its body. Numbers are little-endian; a text is its length (4 bytes) and its
// bytes, any bytes.
//
//   tray -> window  kHello    once, first: the wire version, the settings the window shows, the
//                             tab to open on
//                   kState    the module state and what the header says about the tray icon
//                   kLogLines log lines in order, numbered as the tray's window log numbers them
//                   kShow     bring the window to the front on a tab, with the panel's token
//                   kClose    close the window
//   window -> tray  kWindowHello once, first: the wire version the window speaks
//                   kLog      lines the window logs (the tray logs them as its own)
//                   kExit     the Exit button
//                   kRestart  Save & Restart saved the config: take up its ports, restart
//                   kNotify   a desktop notification (a failed save)
//                   kTab      the tab now shown, for the next window
//                   kClosing  the window is closing; a kShow it gets from now on is sent back
//                   kReopen   ... as this: open a new window on this tab once this one is gone
//
// Both hellos open with the wire version, and each side checks the other's: a package upgrade
// can replace the window program beside a running tray, and the two must then say so rather
// than misread each other.
//
// Threads: the functions are pure; a FrameReader belongs to one reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/base/result.h"
#include "utils/runtime/app_events.h"
#include "utils/runtime/settings.h"
#include "utils/supervision/module_state.h"

namespace display {

// The descriptor the window's process gets its end of the pair on is named by this variable in
// its environment (the tray sets it; a program started by hand has none).
inline constexpr const char* kWindowFdVariable = "KELDO_WINDOW_FD";

// How the window's process ends, for the tray's log line about it.
inline constexpr int kWindowExitClosed = 0;       // closed by the user or the tray
inline constexpr int kWindowExitNotStarted = 2;   // run without the tray
inline constexpr int kWindowExitDisplayLost = 3;  // the display went away
inline constexpr int kWindowExitOpenFailed = 4;   // could not open; it logged why
inline constexpr int kWindowExitWireMismatch = 5; // the tray speaks another wire version

// The wire's version: "KW" and a number raised by every change of a frame's layout. As the first
// four bytes of a hello it never matches a hello from before versions (whose first four bytes
// are the length of a path).
inline constexpr std::uint32_t kWireVersion = 0x4B570002;

// The window's tabs, as the wire and the view name them.
enum class WindowTab : std::uint32_t { kConfiguration = 0, kLogs = 1 };

enum class WireType : std::uint8_t {
  kHello = 1,
  kState = 2,
  kLogLines = 3,
  kShow = 4,
  kClose = 5,
  kLog = 10,
  kExit = 11,
  kRestart = 12,
  kNotify = 13,
  kTab = 14,
  kClosing = 15,
  kReopen = 16,
  kWindowHello = 17,
};

// A frame longer than this is refused (the reader stops): log lines travel in batches far
// smaller, and a single line is bounded by the log's own line limit.
inline constexpr std::size_t kMaxFrameBytes = 64u << 20;
// Log lines are batched into frames of about this size (a longer line makes a frame of its own).
inline constexpr std::size_t kLogBatchBytes = 256u << 10;

struct WindowHello {
  utils::RuntimeSettings settings;
  std::int64_t web_ui_port = 0;
  std::int64_t node_log_port = 0;
  WindowTab tab = WindowTab::kConfiguration;
};

struct WindowState {
  utils::ModuleState module;
  bool config_ready = false;
  bool tray_icon_shown = true;
  bool operator==(const WindowState&) const = default;
};

struct LogLines {
  bool reset = false;          // drop every line held before these
  std::uint64_t first = 0;     // the number of the first line (0 = the first line ever logged)
  std::string_view text;       // whole lines, each followed by "\n"
};

struct ShowRequest {
  WindowTab tab = WindowTab::kConfiguration;
  std::string activation_token;  // empty: none
};

// Encoders: each returns one whole frame.
std::string EncodeHello(const WindowHello& hello);  // with kWireVersion
std::string EncodeWindowHello();                     // kWireVersion
std::string EncodeState(const WindowState& state);
std::string EncodeLogLines(const LogLines& lines);
std::string EncodeShow(const ShowRequest& show);
std::string EncodeTab(WireType type, WindowTab tab);  // kTab, kReopen
std::string EncodeText(WireType type, std::string_view text);  // kLog
std::string EncodeEmpty(WireType type);  // kClose, kExit, kRestart, kClosing
std::string EncodeNotify(const utils::AppEvent& event);

// The version either hello's body opens with; nullopt when it is too short to hold one.
std::optional<std::uint32_t> HelloVersion(std::string_view body);
// The one line either side logs when the other speaks another version: cause and remedy.
std::string WireMismatchMessage();

// Decoders of a frame's body (the bytes after the type). An error names what was malformed; a
// hello of another version is an error too (check HelloVersion first to tell the two apart).
utils::Result<WindowHello> DecodeHello(std::string_view body);
utils::Result<WindowState> DecodeState(std::string_view body);
utils::Result<LogLines> DecodeLogLines(std::string_view body);  // text points into body
utils::Result<ShowRequest> DecodeShow(std::string_view body);
utils::Result<WindowTab> DecodeTab(std::string_view body);  // an unknown tab is an error
utils::Result<utils::AppEvent> DecodeNotify(std::string_view body);

// Cuts frames out of a byte stream read in arbitrary pieces.
class FrameReader {
 public:
  struct Frame {
    WireType type;
    std::string_view body;  // valid until the next Feed or Next
  };

  void Feed(std::string_view bytes);
  // The next whole frame, nullopt when more bytes are needed; an error for a frame over
  // kMaxFrameBytes or without a type (the stream cannot be trusted after that).
  utils::Result<std::optional<Frame>> Next();

 private:
  std::string buffer_;
  std::size_t consumed_ = 0;  // bytes of buffer_ already returned as frames
};

}  // namespace display
