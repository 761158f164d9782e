#include "tray/web_log_page.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <random>
#include <string>

#include "display/window/window_theme.h"
#include "utils/base/mutex.h"
#include "utils/base/text.h"
#include "utils/runtime/log.h"

namespace tray {
namespace web_log_assets {
extern const std::string_view kHtml;
extern const std::string_view kScript;
extern const std::string_view kStyle;
}  // namespace web_log_assets

namespace {

using display::Rgba;

// The 16 terminal colours, normal then bright, drawn from the window's palette where it has the
// colour (the Logs tab's level colours, its text and accent) so that a coloured level word looks
// the same in both.
constexpr std::array<Rgba, 16> kTerminalColors = {
    display::Hex(0x3F4451),    display::DangerColor, display::kLogInfo,   display::kLogWarn,
    display::PrimaryColor,     display::Hex(0xC678DD), display::Hex(0x56B6C2), display::TextColor,
    display::kMutedText,       display::Hex(0xFF7B86), display::Hex(0xB5E890), display::Hex(0xFFD68A),
    display::Hex(0x7CC4FF),    display::Hex(0xDE9BF0), display::Hex(0x6FD3E0), display::kWhite,
};

std::string Css(Rgba c) {
  char out[8];
  std::snprintf(out, sizeof out, "#%02x%02x%02x", c.r, c.g, c.b);
  return out;
}

// The style sheet: the palette as rules, then the layout file.
std::string BuildStyle() {
  std::string css = ":root{--bg:" + Css(display::BgColor) + ";--surface:" +
                    Css(display::SurfaceColor) + ";--text:" + Css(display::TextColor) +
                    ";--accent:" + Css(display::PrimaryColor) + ";--danger:" +
                    Css(display::DangerColor) + ";--ok:" + Css(display::kStatusGreen) +
                    ";--muted:" + Css(display::kMutedText) + ";--border:" +
                    Css(display::kBorderColor) + ";--input:" + Css(display::kInputBg) +
                    ";--list:" + Css(display::kLogListBg) + ";--plain:" +
                    Css(display::kLogPlain) + ";--hover:" + Css(display::SurfaceColor) +
                    ";--notice:" + Css(display::kNoticeTitle) + ";--notice-bg:" +
                    Css(display::kNoticeBg) + "}\n";
  // Two classes, so a level beats the plain row colour of the layout file that follows.
  css += ".row.lv-error{color:" + Css(display::DangerColor) + "}.row.lv-warn{color:" +
         Css(display::kLogWarn) + "}.row.lv-info{color:" + Css(display::kLogInfo) +
         "}.row.lv-fatal{color:" + Css(display::kLogFatal) + "}\n";
  for (std::size_t i = 0; i < kTerminalColors.size(); ++i) {
    const std::string color = Css(kTerminalColors[i]);
    css += ".f" + std::to_string(i) + "{color:" + color + "}.g" + std::to_string(i) +
           "{background:" + color + "}\n";
  }
  css += web_log_assets::kStyle;
  return css;
}

std::string BuildPage() {
  std::string html(web_log_assets::kHtml);
  const std::string_view slot = "@MAX_LINES@";
  html.replace(html.find(slot), slot.size(), std::to_string(utils::kWindowLogLimit - 1));
  return html;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The quality of one media range's parameters ("q=0.5"), in thousandths; 1000 without one and
// 0 for a malformed one.
int Quality(std::string_view params) {
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    const std::string_view param = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() < 2 || utils::AsciiLower(param[0]) != 'q' || param[1] != '=') continue;
    const std::string_view value = param.substr(2);
    int thousandths = 0;
    if (value.empty() || (value[0] != '0' && value[0] != '1')) return 0;
    thousandths = (value[0] - '0') * 1000;
    if (value.size() > 1) {
      if (value[1] != '.' || value.size() > 5) return 0;
      int scale = 100;
      for (char c : value.substr(2)) {
        if (c < '0' || c > '9') return 0;
        thousandths += (c - '0') * scale;
        scale /= 10;
      }
    }
    return thousandths > 1000 ? 0 : thousandths;
  }
  return 1000;
}

// The window log's snapshot, taken again only after the log changed: the readers of one
// generation share one snapshot instead of each copying its line table.
utils::Mutex shared_snapshot_mu;
// Never destroyed: a serving thread may still read it while the process exits.
utils::LogSnapshot* const shared_snapshot PT_GUARDED_BY(shared_snapshot_mu) =
    new utils::LogSnapshot();

utils::LogSnapshot SharedSnapshot() {
  const std::uint64_t generation = utils::WindowLogGeneration();
  utils::MutexLock lock(&shared_snapshot_mu);
  if (shared_snapshot->generation() != generation || generation == 0) {
    *shared_snapshot = utils::WindowLogSnapshot();
  }
  return *shared_snapshot;
}

}  // namespace

bool AcceptsHtml(std::string_view accept) {
  int html = 0;
  int plain = 0;
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    const std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const std::size_t semi = range.find(';');
    const std::string_view type = Trim(range.substr(0, semi));
    const int q = Quality(semi == std::string_view::npos ? std::string_view() : range.substr(semi));
    if (utils::EqualsIgnoringAsciiCase(type, "text/html") ||
        utils::EqualsIgnoringAsciiCase(type, "application/xhtml+xml")) {
      html = std::max(html, q);
    } else if (utils::EqualsIgnoringAsciiCase(type, "text/plain")) {
      plain = std::max(plain, q);
    }
  }
  // A tie goes to plain text: a client that names text/plain at all is probably a script.
  return html > plain;
}

WebLogView ChooseWebLogView(std::string_view path, const char* accept) {
  if (path == "/.keldo/page.js") return WebLogView::kScript;
  if (path == "/.keldo/page.css") return WebLogView::kStyle;
  if (path == "/.keldo/live") return WebLogView::kLive;
  if (path == "/.keldo/plain") return WebLogView::kPlainText;
  return accept != nullptr && AcceptsHtml(accept) ? WebLogView::kPage : WebLogView::kPlainText;
}

WebLogAsset WebLogPageAsset(WebLogView view) {
  static const std::string page = BuildPage();
  static const std::string style = BuildStyle();
  switch (view) {
    case WebLogView::kScript:
      return {web_log_assets::kScript, "text/javascript; charset=utf-8"};
    case WebLogView::kStyle:
      return {style, "text/css; charset=utf-8"};
    default:
      return {page, "text/html; charset=utf-8"};
  }
}

std::string_view WebLogInstance() {
  static const std::string instance = [] {
    std::random_device random;
    const std::uint64_t value = (std::uint64_t{random()} << 32) ^ random();
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(value));
    return std::string(out);
  }();
  return instance;
}

WebLogLiveReply FollowWebLog(std::string_view at) {
  // A cursor is "<instance>.<line number>"; anything else reads from the oldest line.
  const std::size_t dot = at.find('.');
  const bool ours = dot != std::string_view::npos && at.substr(0, dot) == WebLogInstance();
  std::uint64_t line = 0;
  bool parsed = false;
  if (ours) {
    const std::string_view digits = at.substr(dot + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), line);
    parsed = error == std::errc() && end == digits.data() + digits.size() && !digits.empty();
  }
  WebLogLiveReply reply;
  reply.start = at.empty() ? "new" : parsed ? "continued" : "restart";
  // A page that has every line is answered from the generation alone, with no snapshot: that is
  // what nearly every request of a page left open asks.
  if (parsed && line == utils::WindowLogGeneration()) {
    reply.next = std::string(at);
    return reply;
  }
  utils::LogSnapshot snapshot = SharedSnapshot();
  // A new or foreign cursor reads from the oldest line; one whose lines left the log before the
  // page asked for them is told so.
  const utils::LogSnapshot::Batch batch =
      snapshot.After(parsed ? line : snapshot.first_line(), kWebLogLiveMaxBytes);
  if (batch.gap) reply.start = "gap";
  reply.pieces = snapshot.Pieces(batch.from, batch.to);
  reply.more = batch.more;
  reply.next = std::string(WebLogInstance()) + "." + std::to_string(batch.next());
  reply.snapshot = std::move(snapshot);
  return reply;
}

std::string WebLogLiveReply::Text() const {
  std::string text;
  for (std::string_view piece : pieces) text += piece;
  return text;
}

}  // namespace tray
