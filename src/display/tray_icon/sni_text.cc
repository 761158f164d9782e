/*
 * Makes outside text show literally in tray hosts: EscapeMarkup replaces &, < and > with entities,
 * and DoubleUnderscores writes each underscore twice so none becomes an access key.
 */
#include "display/tray_icon/sni_text.h"

namespace display {

std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string DoubleUnderscores(std::string_view label) {
  std::string out;
  // The extra 4 leaves room for four doubled underscores before the string must grow; "a_b"
  // becomes "a__b".
  out.reserve(label.size() + 4);
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

}  // namespace display
