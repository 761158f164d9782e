#include "config/json_read.h"

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "utils/base/json_text.h"
#include "utils/base/utf8.h"

namespace config {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool StartsWithByteOrderMark(std::string_view text) { return text.starts_with(kByteOrderMark); }

// nlohmann's what() starts with "[json.exception.parse_error.101] "; the rest is the useful part.
std::string WithoutExceptionId(const char* what) {
  std::string_view text(what);
  if (text.starts_with("[json.exception.")) {
    const std::size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Builds the value tree from the parser's events. The top of `stack_` is the open list or object
// that the next value goes into.
class ValueBuilder final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return Add(nullptr); }
  bool boolean(bool v) override { return Add(v); }
  bool number_integer(std::int64_t v) override { return Add(static_cast<double>(v)); }
  bool number_unsigned(std::uint64_t v) override { return Add(static_cast<double>(v)); }
  bool number_float(double v, const std::string& /*text*/) override { return Add(v); }
  bool string(std::string& v) override { return Add(std::move(v)); }
  bool binary(binary_t& /*v*/) override { return false; }  // JSON text never yields binary
  bool start_object(std::size_t /*elements*/) override { return Open(ConfigObject{}); }
  bool key(std::string& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t /*elements*/) override { return Open(ConfigList{}); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& e) override {
    error_ = WithoutExceptionId(e.what());
    return false;
  }

  const std::string& error() const { return error_; }
  ConfigValue TakeRoot() { return std::move(root_); }

 private:
  struct Frame {
    ConfigValue container;
    std::string key;  // the key whose value comes next, inside an object
  };

  bool Add(ConfigValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (auto* list = std::get_if<ConfigList>(&top.container.value)) {
      list->push_back(std::move(v));
    } else {
      // Assignment, not insert: a repeated key keeps its last value.
      std::get<ConfigObject>(top.container.value)[top.key] = std::move(v);
    }
    return true;
  }

  bool Open(ConfigValue container) {
    if (stack_.size() >= kMaxNestingDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels";
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool Close() {
    ConfigValue done = std::move(stack_.back().container);
    stack_.pop_back();
    return Add(std::move(done));
  }

  std::vector<Frame> stack_;
  ConfigValue root_;
  std::string error_;
};

// Collects the keys of the top-level object. Returning false stops the parser, which is how
// reading ends at the first fault, at a top level that is not an object, and after the object's
// closing brace. Values below the top level are skipped by counting depth, which is all that
// skipJSONValue would do over a pull reader.
class KeyOrderReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return Scalar(); }
  bool boolean(bool /*v*/) override { return Scalar(); }
  bool number_integer(std::int64_t /*v*/) override { return Scalar(); }
  bool number_unsigned(std::uint64_t /*v*/) override { return Scalar(); }
  bool number_float(double /*v*/, const std::string& /*text*/) override { return Scalar(); }
  bool string(std::string& /*v*/) override { return Scalar(); }
  bool binary(binary_t& /*v*/) override { return false; }
  bool start_object(std::size_t /*elements*/) override {
    ++depth_;
    return true;
  }
  bool key(std::string& k) override {
    if (depth_ == 1) keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return --depth_ > 0; }
  bool start_array(std::size_t /*elements*/) override {
    if (depth_ == 0) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*e*/) override {
    return false;
  }

  std::vector<std::string> TakeKeys() { return std::move(keys_); }

 private:
  bool Scalar() const { return depth_ > 0; }

  std::size_t depth_ = 0;
  std::vector<std::string> keys_;
};

const char* KindName(const ConfigValue& v) {
  if (v.is<bool>()) return "a boolean";
  if (v.is<double>()) return "a number";
  if (v.is<std::string>()) return "a string";
  if (v.is<ConfigList>()) return "an array";
  return "not an object";
}

// A cleaned text (utils::CleanJSONText) as one ConfigMap.
utils::Result<ConfigMap> ParseCleanText(const std::string& clean) {
  ValueBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(clean.begin(), clean.end(), &builder, Json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception& e) {
    return utils::Error{e.what()};
  }
  if (!ok) return utils::Error{builder.error()};
  ConfigValue root = builder.TakeRoot();
  if (root.is<std::nullptr_t>()) return ConfigMap{};
  if (auto* object = std::get_if<ConfigObject>(&root.value)) return std::move(*object);
  return utils::Error{std::string("the top-level value is ") + KindName(root) + ", not an object"};
}

}  // namespace

utils::Result<ConfigMap> ParseConfigJSON(std::string_view text) {
  utils::Result<std::string> clean = utils::PrepareConfigJSON(text);
  if (!clean) return clean.error();
  return ParseCleanText(*clean);
}

std::vector<std::string> KeysNotAsStored(std::string_view text) {
  bool changed = false;
  (void)utils::CleanJSONText(text, utils::kReplacementUtf8, &changed);
  if (!changed) return {};
  utils::Result<std::string> clean = utils::PrepareConfigJSON(text);
  if (!clean) return {};
  // The same text cleaned with another stand-in (a noncharacter, which no config value has any
  // business holding): exactly the values that held a replaced byte or escape differ.
  utils::Result<ConfigMap> usual = ParseCleanText(*clean);
  utils::Result<ConfigMap> marked =
      ParseCleanText(utils::CleanJSONText(text, "\xEF\xB7\x90", nullptr));  // U+FDD0
  if (!usual || !marked) return {};
  std::vector<std::string> keys;
  for (const auto& [key, value] : *usual) {
    const auto other = marked->find(key);
    if (other == marked->end() || !(other->second == value)) keys.push_back(key);
  }
  return keys;
}

std::vector<std::string> extractJSONKeyOrder(std::string_view data) {
  // A byte-order mark is not JSON; nlohmann would skip it silently.
  if (data.empty() || StartsWithByteOrderMark(data)) return {};
  const std::string clean = utils::CleanJSONText(data);
  KeyOrderReader reader;
  try {
    (void)Json::sax_parse(clean.begin(), clean.end(), &reader, Json::input_format_t::json,
                          /*strict=*/false);  // false: the keys gathered so far are the answer
  } catch (const std::exception&) {
    // Out of memory or a parser fault: the keys gathered so far are still the answer.
  }
  return reader.TakeKeys();
}

}  // namespace config
