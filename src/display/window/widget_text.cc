#include "display/window/widget_text.h"

#include <map>
#include <mutex>
#include <vector>

#include "utils/base/utf8.h"

namespace display {

namespace {

constexpr char32_t kFirstStandIn = 0xE000;
constexpr char32_t kLastStandIn = 0xF8FF;
constexpr char32_t kReplacement = 0xFFFD;

struct StandIns {
  std::mutex mutex;
  std::vector<std::string> units;  // units[n] is what kFirstStandIn + n stands for
  std::vector<char32_t> glyphs;    // and what is drawn for it
  std::map<std::string, char32_t, std::less<>> by_unit;
};

StandIns& Table() {
  static StandIns* table = new StandIns;  // never destroyed: drawing may run during exit
  return *table;
}

char32_t Decode(std::string_view s, std::size_t i, std::size_t length) {
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  switch (length) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The stand-in for `unit`, made on first use; 0 when the table is full.
char32_t StandInFor(StandIns& table, std::string_view unit, char32_t glyph) {
  auto it = table.by_unit.find(unit);
  if (it != table.by_unit.end()) return it->second;
  if (table.units.size() > kLastStandIn - kFirstStandIn) return 0;
  const char32_t code = kFirstStandIn + static_cast<char32_t>(table.units.size());
  table.units.emplace_back(unit);
  table.glyphs.push_back(glyph);
  table.by_unit.emplace(std::string(unit), code);
  return code;
}

}  // namespace

char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  const std::size_t length = utils::Utf8SequenceLength(s, i);
  if (length == 0) {
    ++i;
    return kReplacement;
  }
  const char32_t c = Decode(s, i, length);
  i += length;
  return c;
}

WidgetText ToWidgetText(std::string_view exact) {
  WidgetText out;
  out.text.reserve(exact.size());
  // Most texts are plain printable ASCII: nothing to swap, no lock taken.
  bool plain = true;
  for (char ch : exact) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b < 0x20 && b != '\t' && b != '\r') || b >= 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.text.assign(exact);
    return out;
  }
  StandIns& table = Table();
  std::lock_guard lock(table.mutex);
  for (std::size_t i = 0; i < exact.size();) {
    const auto lead = static_cast<unsigned char>(exact[i]);
    std::size_t length = 1;
    char32_t c = lead;
    bool swap = false;
    char32_t glyph = kReplacement;
    if ((lead < 0x20 && lead != '\t' && lead != '\r') || lead == 0x7F) {
      swap = true;
    } else if (lead >= 0x80) {
      length = utils::Utf8SequenceLength(exact, i);
      if (length == 0) {
        length = 1;
        swap = true;
      } else {
        c = Decode(exact, i, length);
        if (c > 0xFFFF || (c >= kFirstStandIn && c <= kLastStandIn)) {
          swap = true;
          glyph = c;
        }
      }
    }
    if (!swap) {
      out.text.append(exact.substr(i, length));
    } else if (char32_t code = StandInFor(table, exact.substr(i, length), glyph); code != 0) {
      utils::AppendUtf8(out.text, code);
    } else {
      out.complete = false;
      utils::AppendUtf8(out.text, kReplacement);
    }
    i += length;
  }
  return out;
}

std::string FromWidgetText(std::string_view widget) {
  std::string out;
  out.reserve(widget.size());
  StandIns& table = Table();
  std::lock_guard lock(table.mutex);
  for (std::size_t i = 0; i < widget.size();) {
    const std::size_t start = i;
    const char32_t c = NextCodePoint(widget, i);
    if (c == 0) continue;
    if (c >= kFirstStandIn && c - kFirstStandIn < table.units.size()) {
      out += table.units[c - kFirstStandIn];
    } else {
      out.append(widget.substr(start, i - start));
    }
  }
  return out;
}

char32_t GlyphFor(char32_t code_point) {
  if (code_point < kFirstStandIn || code_point > kLastStandIn) return code_point;
  StandIns& table = Table();
  std::lock_guard lock(table.mutex);
  const std::size_t n = code_point - kFirstStandIn;
  return n < table.glyphs.size() ? table.glyphs[n] : code_point;
}

}  // namespace display
