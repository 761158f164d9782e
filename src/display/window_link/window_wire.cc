/*
 * Builds and cuts the frames the tray and window exchange. Writer appends little-endian fields
 * behind a 4-byte length slot that Finish fills in. Reader walks one body, and its first short
 * read makes every later read fail and return zeros, so each decoder reads all its fields first
 * and then checks Done once. Done rejects both short bodies and leftover bytes. FrameReader
 * gathers stream pieces and hands out bodies as views into its own buffer, which it only compacts
 * on the next Feed.
 */
#include "display/window_link/window_wire.h"

#include <cstring>

namespace display {

namespace {

// Builds one frame: room for the length is kept in front and filled in by Finish.
class Writer {
 public:
  // Four zero bytes hold the length until Finish. The type byte follows and is counted in the
  // length, so EncodeEmpty(kClose) is 01 00 00 00 05.
  explicit Writer(WireType type) {
    out_.resize(4);
    out_.push_back(static_cast<char>(type));
  }
  Writer& U8(std::uint8_t v) {
    out_.push_back(static_cast<char>(v));
    return *this;
  }
  Writer& U32(std::uint32_t v) {
    // Least significant byte first: 0x4B570002 goes out as 02 00 57 4B.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  Writer& U64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  Writer& I64(std::int64_t v) { return U64(static_cast<std::uint64_t>(v)); }
  Writer& Text(std::string_view s) {
    U32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
    return *this;
  }
  Writer& Raw(std::string_view s) {
    out_.append(s);
    return *this;
  }
  std::string Finish() {
    // The length covers everything after the 4-byte slot: the type byte plus the body.
    const auto size = static_cast<std::uint32_t>(out_.size() - 4);
    for (std::size_t i = 0; i < 4; ++i) out_[i] = static_cast<char>((size >> (8 * i)) & 0xff);
    return std::move(out_);
  }

 private:
  std::string out_;
};

std::uint64_t LittleEndian(std::string_view bytes) {
  std::uint64_t v = 0;
  // Walks from the last byte down, so the first byte ends up least significant: 05 00 00 00 gives
  // 5.
  for (std::size_t i = bytes.size(); i-- > 0;) {
    v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return v;
}

// Reads a body; any read past its end makes ok() false and returns zeros.
class Reader {
 public:
  explicit Reader(std::string_view body) : rest_(body) {}
  std::uint8_t U8() { return static_cast<std::uint8_t>(LittleEndian(Take(1))); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(LittleEndian(Take(4))); }
  std::uint64_t U64() { return LittleEndian(Take(8)); }
  std::int64_t I64() { return static_cast<std::int64_t>(U64()); }
  // The length is read first. A length larger than what remains fails the reader instead of
  // reading past the body.
  std::string_view Text() { return Take(U32()); }
  std::string_view Rest() {
    std::string_view all = rest_;
    rest_ = {};
    return all;
  }
  // True when every read was inside the body and nothing is left over.
  bool Done() const { return ok_ && rest_.empty(); }

 private:
  // A failed take also empties rest_, so every later read fails too, and ok_ stays false for Done.
  std::string_view Take(std::size_t n) {
    if (!ok_ || rest_.size() < n) {
      ok_ = false;
      rest_ = {};
      return {};
    }
    std::string_view taken = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return taken;
  }
  std::string_view rest_;
  bool ok_ = true;
};

utils::Error Malformed(const char* what) {
  return utils::Error{std::string("malformed ") + what + " message"};
}

// The settings' text fields, in the order they travel.
template <typename Settings, typename F>
void ForEachText(Settings& s, F&& f) {
  // This list is the field order on the wire for both EncodeHello and DecodeHello. Reordering or
  // extending it changes the hello's layout on both sides at once.
  for (auto* field : {&s.ExePath, &s.ModuleName, &s.LaunchBinaryName, &s.ExeDir, &s.AppsDir,
                      &s.RootDataPath, &s.NodeExePath, &s.IcoPath, &s.MainJsPath, &s.LogLocation,
                      &s.ConfigsFolder, &s.ModuleConfigPath, &s.HideOnStartFile}) {
    f(*field);
  }
}

std::optional<WindowTab> TabOf(std::uint32_t value) {
  // Any value above kLogs is refused. Values 0 and 1 map straight onto the enum.
  if (value > static_cast<std::uint32_t>(WindowTab::kLogs)) return std::nullopt;
  return static_cast<WindowTab>(value);
}

}  // namespace

std::optional<std::uint32_t> HelloVersion(std::string_view body) {
  Reader r(body);
  // The read happens before the size check, but for a body under 4 bytes its zero result is
  // discarded and nullopt returned.
  const std::uint32_t version = r.U32();
  if (body.size() < 4) return std::nullopt;
  return version;
}

std::string WireMismatchMessage() {
  return "Window closed: the window program on disk does not match this running program "
         "(replaced by an upgrade?); restart the program to open its window";
}

std::string EncodeWindowHello() { return Writer(WireType::kWindowHello).U32(kWireVersion).Finish(); }

std::string EncodeHello(const WindowHello& hello) {
  Writer w(WireType::kHello);
  w.U32(kWireVersion);
  ForEachText(hello.settings, [&w](const std::string& field) { w.Text(field); });
  w.U8(hello.settings.IsTray ? 1 : 0).U8(hello.settings.IsProd ? 1 : 0);
  w.I64(hello.web_ui_port).I64(hello.node_log_port).U32(static_cast<std::uint32_t>(hello.tab));
  return w.Finish();
}

utils::Result<WindowHello> DecodeHello(std::string_view body) {
  Reader r(body);
  // The version is checked before any field is read, so a hello laid out differently fails here
  // rather than being misparsed.
  if (r.U32() != kWireVersion) return Malformed("hello (another wire version)");
  WindowHello hello;
  ForEachText(hello.settings, [&r](std::string& field) { field = std::string(r.Text()); });
  hello.settings.IsTray = r.U8() != 0;
  hello.settings.IsProd = r.U8() != 0;
  hello.web_ui_port = r.I64();
  hello.node_log_port = r.I64();
  const std::optional<WindowTab> tab = TabOf(r.U32());
  // A bad tab or any leftover byte makes the whole hello malformed.
  if (!r.Done() || !tab) return Malformed("hello");
  hello.tab = *tab;
  return hello;
}

std::string EncodeState(const WindowState& state) {
  // One bit per flag. For example, running and connected only gives 1 | 2 = 3, and every flag set
  // gives 63.
  const std::uint8_t bits = (state.module.running ? 1 : 0) | (state.module.connected ? 2 : 0) |
                            (state.module.processing ? 4 : 0) |
                            (state.module.shows_connection ? 8 : 0) |
                            (state.config_ready ? 16 : 0) | (state.tray_icon_shown ? 32 : 0);
  return Writer(WireType::kState).U8(bits).Finish();
}

utils::Result<WindowState> DecodeState(std::string_view body) {
  Reader r(body);
  const std::uint8_t bits = r.U8();
  // The body must be exactly one byte. Bits above 32 are ignored on decode.
  if (!r.Done()) return Malformed("state");
  WindowState state;
  state.module.running = (bits & 1) != 0;
  state.module.connected = (bits & 2) != 0;
  state.module.processing = (bits & 4) != 0;
  state.module.shows_connection = (bits & 8) != 0;
  state.config_ready = (bits & 16) != 0;
  state.tray_icon_shown = (bits & 32) != 0;
  return state;
}

std::string EncodeLogLines(const LogLines& lines) {
  return Writer(WireType::kLogLines).U8(lines.reset ? 1 : 0).U64(lines.first).Raw(lines.text).Finish();
}

utils::Result<LogLines> DecodeLogLines(std::string_view body) {
  Reader r(body);
  LogLines lines;
  lines.reset = r.U8() != 0;
  lines.first = r.U64();
  // The text is everything after the 9-byte header and points into body, so it lives only as long
  // as the frame's bytes.
  lines.text = r.Rest();
  // Whole lines only: the mirror counts a line per "\n".
  if (!r.Done() || (!lines.text.empty() && lines.text.back() != '\n')) return Malformed("log");
  return lines;
}

std::string EncodeShow(const ShowRequest& show) {
  return Writer(WireType::kShow)
      .U32(static_cast<std::uint32_t>(show.tab))
      .Text(show.activation_token)
      .Finish();
}

utils::Result<ShowRequest> DecodeShow(std::string_view body) {
  Reader r(body);
  ShowRequest show;
  const std::optional<WindowTab> tab = TabOf(r.U32());
  show.activation_token = std::string(r.Text());
  if (!r.Done() || !tab) return Malformed("show");
  show.tab = *tab;
  return show;
}

std::string EncodeTab(WireType type, WindowTab tab) {
  return Writer(type).U32(static_cast<std::uint32_t>(tab)).Finish();
}

utils::Result<WindowTab> DecodeTab(std::string_view body) {
  Reader r(body);
  const std::optional<WindowTab> tab = TabOf(r.U32());
  if (!r.Done() || !tab) return Malformed("tab");
  return *tab;
}

std::string EncodeText(WireType type, std::string_view text) {
  return Writer(type).Raw(text).Finish();
}

std::string EncodeEmpty(WireType type) { return Writer(type).Finish(); }

std::string EncodeNotify(const utils::AppEvent& event) {
  return Writer(WireType::kNotify)
      .U8(static_cast<std::uint8_t>(event.kind))
      .I64(event.exit_status)
      .Text(event.detail)
      .Finish();
}

utils::Result<utils::AppEvent> DecodeNotify(std::string_view body) {
  Reader r(body);
  const std::uint8_t kind = r.U8();
  const std::int64_t status = r.I64();
  const std::string_view detail = r.Text();
  // Accepted kinds run from 0 to kConfigSaveFailed's value. The 64-bit status is narrowed to int.
  if (!r.Done() || kind > static_cast<std::uint8_t>(utils::AppEventKind::kConfigSaveFailed)) {
    return Malformed("notification");
  }
  return utils::AppEvent{static_cast<utils::AppEventKind>(kind), static_cast<int>(status),
                         std::string(detail)};
}

void FrameReader::Feed(std::string_view bytes) {
  // Consumed bytes are erased here, not in Next, so every Frame body handed out stays valid until
  // more bytes arrive.
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  buffer_.append(bytes);
}

utils::Result<std::optional<FrameReader::Frame>> FrameReader::Next() {
  const std::string_view rest = std::string_view(buffer_).substr(consumed_);
  // Without the full 4-byte length nothing can be judged yet.
  if (rest.size() < 4) return std::optional<Frame>();
  const std::uint64_t size = LittleEndian(rest.substr(0, 4));
  // A length of 0 leaves no room for the type byte.
  if (size == 0) return utils::Error{"a message without a type"};
  if (size > kMaxFrameBytes) {
    return utils::Error{"a message of " + std::to_string(size) + " bytes"};
  }
  if (rest.size() < 4 + size) {
    // Reserves room for the whole pending frame, so the pieces still to come do not force repeated
    // reallocations.
    if (buffer_.capacity() < consumed_ + 4 + size) buffer_.reserve(consumed_ + 4 + size);
    return std::optional<Frame>();
  }
  // A length of 5 means a type byte plus a 4-byte body. The cursor moves past 9 bytes in total,
  // and the body starts at offset 5.
  consumed_ += 4 + size;
  return std::optional<Frame>(
      Frame{static_cast<WireType>(rest[4]), rest.substr(5, static_cast<std::size_t>(size) - 1)});
}

}  // namespace display
