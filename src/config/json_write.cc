/*
 * Turns a ConfigMap into the config file's text. marshalConfigWithOrder fixes the top-level key
 * order with buildOrder, orderedConfig::MarshalJSON writes compact JSON through the mutually
 * recursive AppendValue and AppendObject, and IndentJSON re-lays that text with two-space
 * indentation. IndentJSON only adds white space around structural characters outside strings, so
 * it must be given compact text. Numbers and strings at any depth go through AppendJSONNumber and
 * AppendJSONString. A NaN or infinity anywhere stops the write, and the recursion hands its
 * message back up.
 */
#include "config/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <system_error>

#include "utils/base/utf8.h"

namespace config {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Declared ahead because AppendObject and AppendValue call each other for nested values.
bool AppendValue(std::string& out, const ConfigValue& v, std::string& error);

// Appends one object. On the first value that fails it returns false at once with `error` set,
// leaving `out` partly written; MarshalJSON then drops it.
bool AppendObject(std::string& out, const ConfigObject& object, std::string& error) {
  // std::map compares keys with char_traits<char>, i.e. as unsigned bytes: the byte-wise order
  // the file wants for nested objects.
  out += '{';
  // Puts a comma before every member but the first.
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, key);
    out += ':';
    if (!AppendValue(out, value, error)) return false;
  }
  out += '}';
  return true;
}

// Appends a value of any ConfigValue kind. It returns false only when a number somewhere inside is
// NaN or infinite, with `error` naming which.
bool AppendValue(std::string& out, const ConfigValue& v, std::string& error) {
  if (v.is<std::nullptr_t>()) {
    out += "null";
  } else if (const bool* b = v.get_if<bool>()) {
    out += *b ? "true" : "false";
  } else if (const double* d = v.get_if<double>()) {
    if (!AppendJSONNumber(out, *d)) {
      // NaN is tested first because NaN > 0 is false and would otherwise be named -Inf. A positive
      // infinity gives "+Inf" and a negative one gives "-Inf".
      error = std::string("unsupported value: ") +
              (std::isnan(*d) ? "NaN" : (*d > 0 ? "+Inf" : "-Inf"));
      return false;
    }
  } else if (const std::int64_t* i = v.get_if<std::int64_t>()) {
    // std::to_string prints the full 64-bit range exactly, e.g. -9223372036854775808.
    out += std::to_string(*i);
  } else if (const std::string* s = v.get_if<std::string>()) {
    AppendJSONString(out, *s);
  } else if (const ConfigList* list = v.get_if<ConfigList>()) {
    out += '[';
    for (std::size_t n = 0; n < list->size(); ++n) {
      if (n > 0) out += ',';
      if (!AppendValue(out, (*list)[n], error)) return false;
    }
    out += ']';
  } else if (const ConfigObject* object = v.get_if<ConfigObject>()) {
    return AppendObject(out, *object, error);
  } else if (const PathTranslatorList* rows = v.get_if<PathTranslatorList>()) {
    // Records keep "server" before "node", unlike nested objects.
    out += '[';
    for (std::size_t n = 0; n < rows->size(); ++n) {
      if (n > 0) out += ',';
      // Each record writes only its two string fields, so a record can never fail the write.
      out += "{\"server\":";
      AppendJSONString(out, (*rows)[n].Server);
      out += ",\"node\":";
      AppendJSONString(out, (*rows)[n].Node);
      out += '}';
    }
    out += ']';
  }
  return true;
}

// Starts a new line indented two spaces per level; level 2 gives a line break and four spaces.
void AppendIndent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

}  // namespace

// taken holds views into existingOrder and into config's keys, both of which outlive the call. The
// first loop keeps file order, dropping keys config no longer holds and repeats, because
// insert(...).second is false the second time. For example, existing {"b","a","b"} with keys {a,b}
// gives {"b","a"}.
std::vector<std::string> buildOrder(const std::vector<std::string>& existingOrder,
                                    const ConfigMap& config) {
  std::vector<std::string> order;
  order.reserve(config.size());
  std::set<std::string_view> taken;
  for (const std::string& key : existingOrder) {
    if (config.contains(key) && taken.insert(key).second) order.push_back(key);
  }
  // The map iterates in byte-wise order already.
  for (const auto& entry : config) {
    if (!taken.contains(entry.first)) order.push_back(entry.first);
  }
  return order;
}

// Keys of order that data lacks are skipped, so `first` follows written members rather than
// positions in order. An error from any depth returns at once as utils::Error.
utils::Result<std::string> orderedConfig::MarshalJSON() const {
  std::string out = "{";
  std::string error;
  bool first = true;
  for (const std::string& key : order) {
    const auto it = data.find(key);
    if (it == data.end()) continue;
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, key);
    out += ':';
    if (!AppendValue(out, it->second, error)) return utils::Error{error};
  }
  out += '}';
  return out;
}

utils::Result<std::string> marshalConfigWithOrder(const ConfigMap& config,
                                                  const std::vector<std::string>& existingOrder) {
  const std::vector<std::string> order = buildOrder(existingOrder, config);
  utils::Result<std::string> compact = orderedConfig{order, config}.MarshalJSON();
  // An encoding error returns before indenting, so IndentJSON only ever sees complete compact
  // text.
  if (!compact) return compact.error();
  return IndentJSON(*compact);
}

// Walks the compact text once, tracking whether it is inside a string so that braces, commas and
// colons in text (as in "a: b, {c}") are copied untouched. Outside strings, an opening bracket
// raises the level and breaks the line, a closing one lowers it and breaks before itself, a comma
// breaks at the same level, and a colon gains a space. Nothing follows the last closing bracket,
// so the text has no trailing line break.
std::string IndentJSON(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int level = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      // A backslash copies the next byte too, so an escaped quote does not end the string.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // Only a close that immediately follows keeps the pair together; {"a":1} is indented.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];  // an empty object or list stays on one line
        } else {
          AppendIndent(out, ++level);
        }
        break;
      case '}':
      case ']':
        AppendIndent(out, --level);
        out += c;
        break;
      case ',':
        out += c;
        AppendIndent(out, level);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool AppendJSONNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  // Zero is handled apart, and signbit keeps -0.0 as "-0" rather than "0".
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return true;
  }
  // The sign is written here and the value made positive, so the digit extraction below sees
  // unsigned text only.
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // Scientific form gives the shortest round-trip digits d.ddd and the exponent on their own;
  // ECMAScript's layout rules are applied to them below.
  char buf[64];
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits(1, sci[0]);
  // e_pos > 1 means a point follows the first digit, and the fraction digits up to 'e' are
  // appended. "1e-06" has no point, so digits is "1".
  if (e_pos > 1) digits.append(sci.substr(2, e_pos - 2));
  int exponent = 0;
  // to_chars writes a sign after 'e', so the exponent's digits start one byte later and the sign
  // is applied by hand.
  const char* exp_begin = sci.data() + e_pos + 1;
  const bool negative_exp = *exp_begin == '-';
  std::from_chars(exp_begin + 1, sci.data() + sci.size(), exponent);
  if (negative_exp) exponent = -exponent;

  // value = 0.digits * 10^n, k digits.
  const int k = static_cast<int>(digits.size());
  // For example, 8266 prints as 8.266e+03: digits "8266", exponent 3, so k = 4 and n = 4, and the
  // first branch writes 8266. 1.5e-7 gives digits "15" and n = -6, which passes every branch to
  // the last and gives "1.5e-7".
  const int n = exponent + 1;
  // Whole numbers of up to 21 digits get trailing zeros: 1e20 gives digits "1", n = 21, then 20
  // zeros.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int e = n - 1;
    out += e >= 0 ? "e+" : "e-";
    out += std::to_string(std::abs(e));
  }
  return true;
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t len = utils::Utf8SequenceLength(s, i);
      if (len == 0) {
        out += "\\ufffd";
        ++i;
      } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end lines in JavaScript source.
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Escaped so the text can sit inside HTML without opening a tag or an entity.
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace config
