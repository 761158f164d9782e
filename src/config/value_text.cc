/*
 * Gives the text an editor shows for a config value and the whole number a value stands for.
 * Scalars become text directly, with whole doubles below 1e15 printed as integers. Lists, objects
 * and path translator records are turned into an nlohmann::json tree by the JsonVisitor and ToJson
 * pair, then dumped compactly.
 */
#include "config/value_text.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "utils/base/text.h"

namespace config {

namespace {

nlohmann::json ToJson(const ConfigValue& value);

struct JsonVisitor {
  nlohmann::json operator()(std::nullptr_t) const { return nullptr; }
  nlohmann::json operator()(bool b) const { return b; }
  nlohmann::json operator()(double d) const {
    // As in the file: whole numbers without a fraction.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) {
      return static_cast<std::int64_t>(d);
    }
    return d;
  }
  nlohmann::json operator()(std::int64_t i) const { return i; }
  nlohmann::json operator()(const std::string& s) const { return s; }
  nlohmann::json operator()(const ConfigList& list) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : list) out.push_back(ToJson(v));
    return out;
  }
  nlohmann::json operator()(const ConfigObject& object) const {
    nlohmann::json out = nlohmann::json::object();
    // nlohmann's default object keeps its keys sorted, so members come out in key order.
    for (const auto& [k, v] : object) out[k] = ToJson(v);
    return out;
  }
  nlohmann::json operator()(const PathTranslatorList& list) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : list) {
      out.push_back({{"server", p.Server}, {"node", p.Node}});
    }
    return out;
  }
};

nlohmann::json ToJson(const ConfigValue& value) { return std::visit(JsonVisitor{}, value.value); }

std::string NumberText(double d) {
  // Whole numbers print as plain digits while a double still holds every digit of them.
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(d));
  }
  char buf[64];
  // With no format given, to_chars writes the shortest text that reads back as d: 2.5 gives "2.5"
  // and 1e15 gives "1e+15". A failure gives the empty text.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

}  // namespace

std::string ValueText(const ConfigValue& value) {
  if (const auto* s = value.get_if<std::string>()) return *s;
  if (const auto* b = value.get_if<bool>()) return *b ? "true" : "false";
  if (const auto* i = value.get_if<std::int64_t>()) return std::to_string(*i);
  if (const auto* d = value.get_if<double>()) return NumberText(*d);
  if (value.is<std::nullptr_t>()) return {};
  // Only lists, objects and path translator records reach here. The replace handler turns invalid
  // UTF-8 into U+FFFD instead of throwing.
  return ToJson(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::int64_t> IntegerValue(const ConfigValue& value) {
  if (const auto* i = value.get_if<std::int64_t>()) return *i;
  if (const auto* d = value.get_if<double>()) {
    // Truncating a double outside the 64-bit range is undefined; such a value has no integer.
    const double t = std::trunc(*d);
    // For example, -2.7 truncates to -2, while a NaN or infinity stays non-finite after trunc and
    // is refused. The bounds bracket the 64-bit range, and the upper one is excluded because a
    // double at it already lies past the largest int64.
    if (!std::isfinite(t) || t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(t);
  }
  if (const auto* s = value.get_if<std::string>()) return utils::ParseInt64(utils::TrimSpace(*s));
  return std::nullopt;
}

}  // namespace config
